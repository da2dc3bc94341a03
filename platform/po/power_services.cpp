// PoCallDriver and PoStartNextPowerIrp: the entry checks, then the power manager.
#include "platform/machine/machine.h"
#include "platform/io/io_manager.h"
#include "platform/io/io_rules.h"
#include "platform/io/irp_ownership.h"
#include "platform/ke/trace.h"
#include "platform/po/power_manager.h"
#include "platform/verifier/verifier.h"

extern "C" NTSTATUS NTAPI PoCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  tk::EnterService("PoCallDriver");
  tk::IoManager& io = tk::CurrentIoManager();
  // Comes before the device check, whose report already names the request.
  tk::RequireLiveRequest(io.Irps(), Irp, "PoCallDriver");
  // The lookup must precede the read of Flags below, which is meaningful only in a real device
  // object.
  if (io.Devices().Find(DeviceObject) == nullptr) {
    tk::IoViolation(tk::io_violation::kUnknownDevice, reinterpret_cast<std::uintptr_t>(DeviceObject),
                    reinterpret_cast<std::uintptr_t>(Irp), 0,
                    "PoCallDriver to memory that is no device object");
  }
  // A pageable driver may touch paged code and data in its power handling.
  bool pageable = (DeviceObject->Flags & DO_POWER_PAGABLE) != 0;
  // This check can't move up to the entry, because its limit depends on the device object:
  // PASSIVE_LEVEL with DO_POWER_PAGABLE set, DISPATCH_LEVEL without it.
  tk::RequireIrqlAtMost("PoCallDriver", pageable ? tk::kPassiveLevel : tk::kDispatchLevel);
  return tk::CurrentMachine().Component<tk::PowerManager>().CallDriver(DeviceObject, Irp);
}

extern "C" VOID NTAPI PoStartNextPowerIrp(PIRP Irp) {
  tk::EnterService("PoStartNextPowerIrp");
  // Unlike in PoCallDriver the limit is fixed, so it can be checked before the request is looked
  // at.
  tk::RequireIrqlAtMost("PoStartNextPowerIrp", tk::kDispatchLevel);
  tk::RequireLiveRequest(tk::CurrentIoManager().Irps(), Irp, "PoStartNextPowerIrp");
  tk::CurrentMachine().Component<tk::PowerManager>().StartNext(Irp);
}

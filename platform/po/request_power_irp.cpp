// PoRequestPowerIrp: a power request of the power manager's own for a driver that asks for a
// device power state or for wait-wake, and the completion function it calls back.
#include "platform/machine/machine.h"
#include "platform/ex/fault.h"
#include "platform/io/io_manager.h"
#include "platform/io/io_rules.h"
#include "platform/ke/trace.h"
#include "platform/rtl/status_names.h"
#include "platform/po/power_manager.h"
#include "platform/po/power_rules.h"
#include "platform/verifier/verifier.h"

namespace tk {
namespace {

// Calls the requester's completion function once the request has completed past its top
// location, after every completion routine, with its final status block; then frees it.
class RequestedPowerIrpOwner final : public RequestOwner {
public:
  RequestedPowerIrpOwner(PDEVICE_OBJECT device, UCHAR minor, POWER_STATE state,
                         PREQUEST_POWER_COMPLETE function, PVOID context)
      : device_(device), minor_(minor), state_(state), function_(function), context_(context) {}

  void Finish(IrpRecord& record, PIRP irp) override {
    if (Tracing())
      TraceF("power request #%u done, %s", record.id, NtStatusText(irp->IoStatus.Status).c_str());
    if (function_ != nullptr)
      function_(device_, minor_, state_, context_, &irp->IoStatus);
    CurrentIoManager().Irps().Free(record);
  }

private:
  PDEVICE_OBJECT device_;
  UCHAR minor_;
  POWER_STATE state_;
  PREQUEST_POWER_COMPLETE function_;
  PVOID context_;
};

} // namespace
} // namespace tk

extern "C" NTSTATUS NTAPI PoRequestPowerIrp(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction,
                                            POWER_STATE PowerState,
                                            PREQUEST_POWER_COMPLETE CompletionFunction,
                                            PVOID Context, PIRP* Irp) {
  tk::EnterService("PoRequestPowerIrp");
  tk::RequireIrqlAtMost("PoRequestPowerIrp", tk::kDispatchLevel);
  tk::IoManager& io = tk::CurrentIoManager();
  if (io.Devices().Find(DeviceObject) == nullptr) {
    tk::IoViolation(tk::io_violation::kUnknownDevice, reinterpret_cast<std::uintptr_t>(DeviceObject),
                    0, 0, "PoRequestPowerIrp for memory that is no device object");
  }
  // Only these three may be requested; system power requests are the power manager's alone.
  if (MinorFunction != IRP_MN_SET_POWER && MinorFunction != IRP_MN_QUERY_POWER &&
      MinorFunction != IRP_MN_WAIT_WAKE)
    return STATUS_INVALID_PARAMETER_2;
  auto caller = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  if (tk::CurrentMachine().Faults().ShouldFail(tk::FaultSite::PoRequestPowerIrp, caller)) {
    tk::TraceF("PoRequestPowerIrp fails, as the fault plan says");
    return STATUS_INSUFFICIENT_RESOURCES;
  }

  PIRP irp = io.AllocateRequest(DeviceObject);
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = IRP_MJ_POWER;
  next->MinorFunction = MinorFunction;
  if (MinorFunction == IRP_MN_WAIT_WAKE) {
    next->Parameters.WaitWake.PowerState = PowerState.SystemState;
  } else {
    next->Parameters.Power.Type = DevicePowerState;
    next->Parameters.Power.State = PowerState;
    next->Parameters.Power.ShutdownType = PowerActionNone;
  }
  irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
  irp->IoStatus.Information = 0;
  tk::IrpRecord* record = io.Irps().Find(irp);
  record->owner = io.Irps().MakeOwner<tk::RequestedPowerIrpOwner>(DeviceObject, MinorFunction,
                                                                   PowerState, CompletionFunction,
                                                                   Context);
  tk::TraceF("PoRequestPowerIrp: request #%u, %s", record->id, tk::PowerMinorName(MinorFunction));
  // The requester may be told the request before it reaches any driver.
  if (Irp != nullptr)
    *Irp = irp;
  tk::CurrentMachine().Component<tk::PowerManager>().SendRequested(tk::TopOfStack(DeviceObject), irp);
  return STATUS_PENDING;
}

/*
 * Lets drivers allocate, free and reuse requests of their own, with the request table doing the
 * memory work. Freeing and reusing take the same path: the request must be live, then it must be
 * the driver's own and in nobody else's hands, and only then does the table change it. A breach
 * ends in a bug check, while an allocation that is refused returns null.
 */
#include <cassert>

#include "platform/ex/fault.h"
#include "platform/io/io_exports.h"
#include "platform/io/io_manager.h"
#include "platform/io/io_rules.h"
#include "platform/io/irp_ownership.h"
#include "platform/ke/trace.h"
#include "platform/machine/machine.h"
#include "platform/verifier/verifier.h"

namespace tk {
namespace {

// A driver may free or reuse a request it allocated while nobody else holds it: before it
// sent it, or once completion came back past every location to its own routine.
void RequireFreeToRecycle(const IrpRecord& record, PIRP irp, const char* service,
                          std::uintptr_t violation) {
  auto irpValue = reinterpret_cast<std::uintptr_t>(irp);
  if (record.origin != IrpOrigin::Driver) {
    IoViolation(violation, irpValue, 0, 0,
                "%s of request #%u, which the I/O manager owns (%s)", service, record.id,
                IrpOriginName(record.origin));
  }
  // For a request with 2 locations the top is 3. It may be recycled if it was not sent yet, if a
  // completion routine gave it back with heldAt 3, or while a routine runs with CurrentLocation at
  // 3. With heldAt 2 it belongs to a driver further down and is refused.
  bool atTop = irp->CurrentLocation == irp->StackCount + 1;
  bool idle = record.phase == IrpPhase::Idle;
  bool heldAtTop = record.phase == IrpPhase::Owned && record.heldAt == irp->StackCount + 1;
  bool inTopRoutine = record.phase == IrpPhase::Completing && atTop;
  if (idle || heldAtTop || inTopRoutine)
    return;
  IoViolation(violation, irpValue, 0, 0,
              "%s of request #%u while it is in use at location %d", service, record.id,
              irp->CurrentLocation);
}

} // namespace
} // namespace tk

extern "C" PIRP NTAPI IoAllocateIrp(CCHAR StackSize, BOOLEAN ChargeQuota) {
  (void)ChargeQuota;
  tk::EnterService("IoAllocateIrp");
  tk::RequireIrqlAtMost("IoAllocateIrp", tk::kDispatchLevel);
  // Taken in the export itself, so that it is the address of the driver's call; inside a helper it
  // would point back into this function.
  auto caller = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  if (tk::CurrentMachine().Faults().ShouldFail(tk::FaultSite::IoAllocateIrp, caller))
    return nullptr;
  // Allocate asserts at least one location, so smaller counts have to be turned away before it.
  if (StackSize < 1)
    return nullptr;
  tk::IrpRecord& record = tk::CurrentIoManager().Irps().Allocate(StackSize, tk::IrpOrigin::Driver);
  tk::TraceF("request #%u allocated, %d locations", record.id, StackSize);
  return record.irp;
}

extern "C" VOID NTAPI IoFreeIrp(PIRP Irp) {
  tk::EnterService("IoFreeIrp");
  tk::RequireIrqlAtMost("IoFreeIrp", tk::kDispatchLevel);
  tk::IrpTable& table = tk::CurrentIoManager().Irps();
  tk::IrpRecord& record = tk::RequireLiveRequest(table, Irp, "IoFreeIrp");
  tk::RequireFreeToRecycle(record, Irp, "IoFreeIrp", tk::io_violation::kFreedRequestInUse);
  // Traced before the call to Free, which may destroy the record that holds the id.
  tk::TraceF("request #%u freed", record.id);
  table.Free(record);
}

extern "C" VOID NTAPI IoReuseIrp(PIRP Irp, NTSTATUS Status) {
  tk::EnterService("IoReuseIrp");
  tk::IrpTable& table = tk::CurrentIoManager().Irps();
  tk::IrpRecord& record = tk::RequireLiveRequest(table, Irp, "IoReuseIrp");
  tk::RequireFreeToRecycle(record, Irp, "IoReuseIrp", tk::io_violation::kReusedRequestInUse);
  table.Reset(record);
  // Set after Reset, which zeroes the whole IRP, its status included.
  Irp->IoStatus.Status = Status;
}

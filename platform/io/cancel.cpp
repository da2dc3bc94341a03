#include "platform/io/cancel.h"

#include "platform/io/io_manager.h"
#include "platform/io/io_rules.h"
#include "platform/io/irp_ownership.h"
#include "platform/ke/trace.h"
#include "platform/verifier/verifier.h"

namespace tk {
namespace {

// The cancel routine is taken out of the request under the cancel spin lock and called with
// the lock still held; it releases the lock (with Irp->CancelIrql) and completes the request.
// Without a routine, cancel only sets the flag.
BOOLEAN CancelLocked(IoManager& io, IrpRecord& record, PIRP irp, Irql previous) {
  CancelLock& lock = io.Cancel();
  irp->Cancel = TRUE;
  PDRIVER_CANCEL routine = IoSetCancelRoutine(irp, nullptr);
  if (routine == nullptr) {
    TraceF("request #%u cancelled, no cancel routine", record.id);
    lock.Release(previous, "IoCancelIrp");
    return FALSE;
  }
  TraceF("request #%u cancelled, calling its cancel routine", record.id);
  irp->CancelIrql = previous;
  PDEVICE_OBJECT device = irp->CurrentLocation <= irp->StackCount
                              ? IoGetCurrentIrpStackLocation(irp)->DeviceObject
                              : nullptr;
  routine(device, irp);
  if (lock.HeldByCurrent()) {
    IoViolation(io_violation::kCancelRoutineKeptLock, reinterpret_cast<std::uintptr_t>(routine), 0,
                0, "a cancel routine returned without releasing the cancel spin lock");
  }
  return TRUE;
}

} // namespace

bool CancelIfStillLive(PIRP irp, std::uint32_t id) {
  EnterService("CancelIoEx");
  IoManager& io = CurrentIoManager();
  Irql previous = io.Cancel().Acquire("CancelIoEx");
  IrpRecord* record = io.Irps().Find(irp);
  if (record == nullptr || record->id != id || record->phase == IrpPhase::Finished) {
    io.Cancel().Release(previous, "CancelIoEx");
    return false;
  }
  return CancelLocked(io, *record, irp, previous) != FALSE;
}

} // namespace tk

extern "C" VOID NTAPI IoAcquireCancelSpinLock(PKIRQL Irql) {
  tk::EnterService("IoAcquireCancelSpinLock");
  *Irql = tk::CurrentIoManager().Cancel().Acquire("IoAcquireCancelSpinLock");
}

extern "C" VOID NTAPI IoReleaseCancelSpinLock(KIRQL Irql) {
  tk::EnterService("IoReleaseCancelSpinLock");
  tk::CurrentIoManager().Cancel().Release(Irql, "IoReleaseCancelSpinLock");
}

extern "C" BOOLEAN NTAPI IoCancelIrp(PIRP Irp) {
  tk::EnterService("IoCancelIrp");
  tk::RequireIrqlAtMost("IoCancelIrp", tk::kDispatchLevel);
  tk::IoManager& io = tk::CurrentIoManager();
  tk::Irql previous = io.Cancel().Acquire("IoCancelIrp");
  // Looked up once the lock is held: acquiring it may have waited while the request moved on.
  tk::IrpRecord& record = tk::RequireLiveRequest(io.Irps(), Irp, "IoCancelIrp");
  return tk::CancelLocked(io, record, Irp, previous);
}

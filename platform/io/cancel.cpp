#include "platform/io/io_manager.h"
#include "platform/io/io_rules.h"
#include "platform/io/irp_ownership.h"
#include "platform/ke/trace.h"
#include "platform/verifier/verifier.h"

extern "C" VOID NTAPI IoAcquireCancelSpinLock(PKIRQL Irql) {
  tk::EnterService("IoAcquireCancelSpinLock");
  *Irql = tk::CurrentIoManager().Cancel().Acquire("IoAcquireCancelSpinLock");
}

extern "C" VOID NTAPI IoReleaseCancelSpinLock(KIRQL Irql) {
  tk::EnterService("IoReleaseCancelSpinLock");
  tk::CurrentIoManager().Cancel().Release(Irql, "IoReleaseCancelSpinLock");
}

// The cancel routine is taken out of the request under the cancel spin lock and called with the
// lock still held; it releases the lock (with Irp->CancelIrql) and completes the request.
extern "C" BOOLEAN NTAPI IoCancelIrp(PIRP Irp) {
  tk::EnterService("IoCancelIrp");
  tk::RequireIrqlAtMost("IoCancelIrp", tk::kDispatchLevel);
  tk::IoManager& io = tk::CurrentIoManager();
  tk::IrpRecord& record = tk::RequireLiveRequest(io.Irps(), Irp, "IoCancelIrp");
  tk::CancelLock& lock = io.Cancel();
  tk::Irql previous = lock.Acquire("IoCancelIrp");
  Irp->Cancel = TRUE;
  PDRIVER_CANCEL routine = IoSetCancelRoutine(Irp, nullptr);
  if (routine == nullptr) {
    tk::TraceF("request #%u cancelled, no cancel routine", record.id);
    lock.Release(previous, "IoCancelIrp");
    return FALSE;
  }
  tk::TraceF("request #%u cancelled, calling its cancel routine", record.id);
  Irp->CancelIrql = previous;
  PDEVICE_OBJECT device = Irp->CurrentLocation <= Irp->StackCount
                              ? IoGetCurrentIrpStackLocation(Irp)->DeviceObject
                              : nullptr;
  routine(device, Irp);
  if (lock.HeldByCurrent()) {
    tk::IoViolation(tk::io_violation::kCancelRoutineKeptLock,
                    reinterpret_cast<std::uintptr_t>(routine), 0, 0,
                    "a cancel routine returned without releasing the cancel spin lock");
  }
  return TRUE;
}

/*
 * Carries a request's completion up its stack locations, from the current one to beyond the top,
 * where the request is finished. After the entry checks, each location is reported to its
 * observers, cleared and left, and its completion routine runs if its control flags match the
 * outcome. A routine can stop the walk by keeping the request; a later IofCompleteRequest goes on
 * from the location then current. Activations linked to the record tell the code around a driver
 * call what happened to the request during it.
 */
#include <cassert>
#include <cstring>

#include "platform/rtl/status_names.h"
#include "platform/machine/machine.h"
#include "platform/io/io_manager.h"
#include "platform/io/io_rules.h"
#include "platform/io/irp_ownership.h"
#include "platform/ke/scheduler.h"
#include "platform/ke/timeline.h"
#include "platform/ke/trace.h"
#include "platform/po/power_manager.h"
#include "platform/verifier/bugcheck.h"

namespace tk {
namespace {

// Runs before the request's phase changes, so a violation is reported against the state its
// completer left.
void CheckCompletionEntry(const IrpRecord& record, PIRP irp) {
  Irql irql = CurrentContext().CurrentIrql();
  auto irpValue = reinterpret_cast<std::uintptr_t>(irp);
  if (irql > kDispatchLevel) {
    IoViolation(io_violation::kCompletedAboveDispatchLevel, irql, irpValue, 0,
                "IofCompleteRequest of request #%u at %s", record.id, IrqlName(irql));
  }
  // -1 is no status at all, and counts as a pending one.
  NTSTATUS status = irp->IoStatus.Status;
  if (status == STATUS_PENDING || status == static_cast<NTSTATUS>(0xFFFFFFFF)) {
    IoViolation(io_violation::kCompletedWithStatusPending, irpValue,
                static_cast<std::uint32_t>(status), 0,
                "IofCompleteRequest of request #%u with 0x%08x as its status", record.id,
                static_cast<unsigned>(status));
  }
  // A routine still set could be called by IoCancelIrp for a request that is already completing or
  // gone.
  if (irp->CancelRoutine != nullptr) {
    IoViolation(io_violation::kCompletedWithCancelRoutine,
                reinterpret_cast<std::uintptr_t>(irp->CancelRoutine), irpValue, 0,
                "IofCompleteRequest of request #%u while its cancel routine is still set",
                record.id);
  }
}

// The dispatch routines still running for this location learn how the completion passed it.
void NoteLocationPassed(IrpRecord& record, CHAR location, bool pending, NTSTATUS status) {
  for (Activation* activation = record.dispatches; activation != nullptr;
       activation = activation->nextOfRequest) {
    // An activation already passed keeps its first result, even if the request is sent down again
    // and passes the same location once more.
    if (activation->location != location || activation->passed)
      continue;
    activation->passed = true;
    activation->pendingAtPass = pending;
    activation->statusAtPass = status;
  }
  // The check owed concerns a dispatch routine that returned STATUS_PENDING. It is settled now
  // because the caller is about to clear the location, and the mark with it.
  if (!record.pendingCheckOwed[location])
    return;
  record.pendingCheckOwed[location] = false;
  if (!pending) {
    IoViolation(io_violation::kPendingWithoutMark, reinterpret_cast<std::uintptr_t>(record.irp), 0,
                0, "a dispatch routine returned STATUS_PENDING for request #%u and nothing "
                "marked it pending", record.id);
  }
}

// Reads the status afresh for each location, so a routine that changes it affects which routines
// above are called. Cancel counts whatever the status: a cancelled request that ends in
// STATUS_SUCCESS still reaches a routine set with SL_INVOKE_ON_CANCEL alone.
bool RoutineWanted(UCHAR control, PIRP irp) {
  NTSTATUS status = irp->IoStatus.Status;
  if (NT_SUCCESS(status) && (control & SL_INVOKE_ON_SUCCESS) != 0)
    return true;
  if (!NT_SUCCESS(status) && (control & SL_INVOKE_ON_ERROR) != 0)
    return true;
  return irp->Cancel && (control & SL_INVOKE_ON_CANCEL) != 0;
}

enum class WalkStep { Continue, Stop };

// Runs the completion routine of the location just passed. Stop: the routine kept the request
// (STATUS_MORE_PROCESSING_REQUIRED), and the request may be gone already.
WalkStep RunCompletionRoutine(IrpTable& table, IrpRecord& record, PIRP irp,
                              PIO_COMPLETION_ROUTINE routine, PVOID context) {
  // The current location is already the one above the passed one, that of the driver that set the
  // routine. With StackCount 3, passing location 3 makes 4 current: no location exists there, so
  // the routine gets a null device.
  bool atTop = irp->CurrentLocation > irp->StackCount;
  PDEVICE_OBJECT device = atTop ? nullptr : IoGetCurrentIrpStackLocation(irp)->DeviceObject;
  Activation activation;
  activation.record = &record;
  activation.kind = Activation::Kind::CompletionRoutine;
  activation.location = irp->CurrentLocation;
  activation.device = device;
  // Saved because the routine may complete the request again before it returns, which nests
  // another walk on the same record.
  Activation* outerRoutine = record.runningRoutine;
  record.runningRoutine = &activation;
  // Keeps the record readable after the call, even if the routine frees the request.
  table.Pin(record);
  table.Push(activation);
  NTSTATUS result;
  {
    TimelineCallScope call([&] {
      DeviceRecord* owner = device != nullptr ? CurrentIoManager().Devices().Find(device) : nullptr;
      TimelineCall completion;
      completion.kind = TimelineCallKind::CompletionRoutine;
      completion.irp = record.id;
      completion.device = owner != nullptr ? owner->id : 0;
      completion.location = irp->CurrentLocation;
      return completion;
    });
    result = routine(device, irp, context);
  }
  // The activation is a local, so both links to it must be undone before any return.
  table.Pop(activation);
  record.runningRoutine = outerRoutine;

  auto irpValue = reinterpret_cast<std::uintptr_t>(irp);
  // This branch reads only the record and the activation, never irp, which the routine may have
  // freed.
  if (result == STATUS_MORE_PROCESSING_REQUIRED) {
    // A routine that reused its own request left it idle; anything else it kept is held here.
    if (!activation.disposed && !record.freed && record.phase == IrpPhase::Completing) {
      record.phase = IrpPhase::Owned;
      record.heldAt = activation.location;
    }
    table.Unpin(record);
    return WalkStep::Stop;
  }
  // Going on would walk a request that is freed or in other hands. This must come before the next
  // check, which reads irp.
  if (record.freed || activation.disposed) {
    BugCheckF(bugcheck::kMultipleIrpCompleteRequests, irpValue, record.id, 0, 0,
              "a completion routine %s request #%u and returned 0x%08x, letting its "
              "completion go on", record.freed ? "freed" : "passed on or completed", record.id,
              static_cast<unsigned>(result));
  }
  // The walk does not carry the mark up past a routine that ran, so the routine must call
  // IoMarkIrpPending itself. For example, location 1 was marked and the routine set from location
  // 2 returns STATUS_SUCCESS: location 2 must now have SL_PENDING_RETURNED. At the top there is no
  // location to mark.
  if (irp->PendingReturned && !atTop &&
      (IoGetCurrentIrpStackLocation(irp)->Control & SL_PENDING_RETURNED) == 0) {
    IoViolation(io_violation::kPendingReturnedIgnored, reinterpret_cast<std::uintptr_t>(routine),
                irpValue, 0,
                "a completion routine let request #%u go on with PendingReturned set without "
                "marking it pending", record.id);
  }
  table.Unpin(record);
  return WalkStep::Continue;
}

// The completion reached the top: a request of the I/O manager's own is finished and freed; a
// request a driver allocated must have been kept by its allocator's completion routine.
void CompletePastTop(IoManager& io, IrpRecord& record, PIRP irp) {
  // Set before the finishing work, which may leave the request in the table until an APC runs;
  // CancelIfStillLive turns away a request in this phase.
  record.phase = IrpPhase::Finished;
  if (record.origin == IrpOrigin::Driver) {
    BugCheckF(bugcheck::kMultipleIrpCompleteRequests, reinterpret_cast<std::uintptr_t>(irp),
              record.id, 0, 0,
              "request #%u from IoAllocateIrp completed past its top location: its allocator's "
              "completion routine must return STATUS_MORE_PROCESSING_REQUIRED", record.id);
  }
  // Traced first, since finishing may free the request.
  if (Tracing())
    TraceF("request #%u complete, %s", record.id, NtStatusText(irp->IoStatus.Status).c_str());
  io.FinishOwnRequest(record, irp);
}

} // namespace
} // namespace tk

// With StackCount 2 and the request at location 1, the walk passes 1 and calls its routine with 2
// current, then passes 2 and calls its routine with 3 current. As 3 is beyond StackCount, the loop
// ends and CompletePastTop takes over.
extern "C" VOID FASTCALL IofCompleteRequest(PIRP Irp, CCHAR PriorityBoost) {
  (void)PriorityBoost;
  tk::EnterService("IofCompleteRequest");
  tk::IoManager& io = tk::CurrentIoManager();
  tk::IrpTable& table = io.Irps();
  tk::IrpRecord& record = tk::RequireLiveRequest(table, Irp, "IofCompleteRequest");
  tk::CheckCompletionEntry(record, Irp);
  tk::DisposeOfRequest(table, record, "IofCompleteRequest");
  // StackCount + 1 is let through: a request stands there before it is sent, or after its topmost
  // routine kept it. The loop then does nothing and CompletePastTop decides.
  if (Irp->CurrentLocation > Irp->StackCount + 1) {
    tk::BugCheckF(tk::bugcheck::kMultipleIrpCompleteRequests, reinterpret_cast<std::uintptr_t>(Irp),
                  record.id, 0, 0, "IofCompleteRequest of request #%u past its top location",
                  record.id);
  }
  // RunCompletionRoutine relies on this phase to tell a request its routine merely kept from one
  // that has moved on.
  record.phase = tk::IrpPhase::Completing;
  if (tk::Tracing())
    tk::TraceF("request #%u completes at location %d, %s", record.id, Irp->CurrentLocation,
               tk::NtStatusText(Irp->IoStatus.Status).c_str());

  while (Irp->CurrentLocation <= Irp->StackCount) {
    PIO_STACK_LOCATION passed = IoGetCurrentIrpStackLocation(Irp);
    CHAR location = Irp->CurrentLocation;
    bool pending = (passed->Control & SL_PENDING_RETURNED) != 0;
    // Set anew at each location, so a routine sees the mark of the location just below its own,
    // not an older one.
    Irp->PendingReturned = pending;
    tk::NoteLocationPassed(record, location, pending, Irp->IoStatus.Status);
    if (tk::Timeline* timeline = tk::RecordingTimeline())
      timeline->LocationPassed(record.id, location, Irp->IoStatus.Status,
                               Irp->IoStatus.Information);
    // Copied out because the location is cleared before the routine is called.
    PIO_COMPLETION_ROUTINE routine = passed->CompletionRoutine;
    PVOID context = passed->Context;
    UCHAR control = passed->Control;
    // The power manager checks that the driver of the location let the request go properly.
    if (passed->MajorFunction == IRP_MJ_POWER) {
      if (tk::PowerManager* power = tk::CurrentMachine().FindComponent<tk::PowerManager>())
        power->LocationPassed(Irp, location);
    }
    // The I/O manager clears a location once it has been passed.
    std::memset(passed, 0, sizeof(IO_STACK_LOCATION));
    // Moves CurrentLocation up by one, so that the routine finds its own driver's location
    // current.
    IoSkipCurrentIrpStackLocation(Irp);

    if (routine != nullptr && tk::RoutineWanted(control, Irp)) {
      // After Stop neither Irp nor record may be touched, so the walk returns at once.
      if (tk::RunCompletionRoutine(table, record, Irp, routine, context) == tk::WalkStep::Stop)
        return;
      // Skips the marking below, which is the routine's own duty once it has run.
      continue;
    }
    // Without a routine to decide, the pending mark travels up by itself.
    if (Irp->PendingReturned && Irp->CurrentLocation <= Irp->StackCount)
      IoMarkIrpPending(Irp);
  }
  // Reached only if no routine kept the request.
  tk::CompletePastTop(io, record, Irp);
}

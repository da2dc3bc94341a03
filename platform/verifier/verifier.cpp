/*
 * Checks the running context's IRQL against a service's limit, and looks for timers, DPCs and work
 * items that would outlive the machine or a driver image. A check returns quietly when its rule
 * holds. The first broken rule ends in BugCheckF, which does not return, so a run reports one
 * violation and the order of the checks decides which.
 */
#include "platform/verifier/verifier.h"

#include "platform/ex/work_queue.h"
#include "platform/ke/dpc_queue.h"
#include "platform/ke/scheduler.h"
#include "platform/ke/timer_state.h"
#include "platform/machine/machine.h"
#include "platform/verifier/bugcheck.h"
#include "wdm/wdm.h"

namespace tk {

void Verifier::RequireIrqlAtMost(const char* service, Irql maximum) {
  Irql current = machine_.Scheduler().Current().CurrentIrql();
  if (current <= maximum)
    return;
  BugCheckF(bugcheck::kIrqlNotLessOrEqual, 0, current, maximum, 0, "%s called at %s; it may be called at %s at most",
            service, IrqlName(current), IrqlName(maximum));
}

void Verifier::CheckTimersAtTeardown() {
  objects_.ForEach(ObjectKind::Timer, [](TrackedObject& timer) {
    // The cast relies on objects of kind Timer carrying a TimerState as their state.
    if (static_cast<TimerState&>(*timer.state).Armed())
      BugCheckF(bugcheck::kTimerOrDpcInvalid, 0, reinterpret_cast<std::uintptr_t>(timer.address), 0, 0,
                "timer #%u is still armed when the machine is torn down", timer.id);
  });
}

void Verifier::CheckUnload(std::uintptr_t begin, std::uintptr_t end, const char* driverName) {
  // The image range is half open: `end` is the first address past it.
  auto inside = [&](const void* address) {
    auto value = reinterpret_cast<std::uintptr_t>(address);
    return value >= begin && value < end;
  };
  auto routineOf = [](const KDPC* dpc) { return reinterpret_cast<const void*>(dpc->DeferredRoutine); };
  objects_.ForEach(ObjectKind::Timer, [&](TrackedObject& tracked) {
    auto& timer = static_cast<TimerState&>(*tracked.state);
    if (!timer.Armed())
      return;
    const KDPC* dpc = timer.Timer()->Dpc;
    // A timer matters if its storage or its DPC's routine lies in the image. One stored elsewhere
    // with no DPC may stay armed.
    if (!inside(tracked.address) && (dpc == nullptr || !inside(routineOf(dpc))))
      return;
    BugCheckF(bugcheck::kTimerOrDpcInvalid, 0, reinterpret_cast<std::uintptr_t>(tracked.address), begin, end,
              "%s was unloaded with timer #%u still armed", driverName, tracked.id);
  });
  DpcQueue& dpcs = machine_.Dpcs();
  auto checkDpc = [&](const KDPC* dpc, const char* state) {
    if (dpc == nullptr || !inside(routineOf(dpc)))
      return;
    BugCheckF(bugcheck::kTimerOrDpcInvalid, 2, reinterpret_cast<std::uintptr_t>(dpc->DeferredRoutine), begin, end,
              "%s was unloaded with a DPC of its own still %s", driverName, state);
  };
  // checkDpc accepts null, so the running DPC needs no test of its own here.
  checkDpc(dpcs.Running(), "running");
  for (const KDPC* dpc : dpcs.Queued())
    checkDpc(dpc, "queued");
  // The loop body does not return, so only the first pending item is reported; its text says
  // whether it was running or queued.
  for (const WorkQueue::PendingWork& work : machine_.Workers().PendingIn(begin, end))
    BugCheckF(bugcheck::kDriverUnloadedWithoutCancellingPendingOperations, work.routine, 0, work.routine, 0,
              "%s was unloaded with %s still %s on a system worker thread", driverName, work.what.c_str(),
              work.running ? "running" : "queued");
}

void RequireIrqlAtMost(const char* service, Irql maximum) {
  CurrentMachine().Verifier().RequireIrqlAtMost(service, maximum);
}

} // namespace tk

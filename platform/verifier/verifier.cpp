#include "platform/verifier/verifier.h"

#include "platform/bench/machine.h"
#include "platform/ex/pool.h"
#include "platform/ex/work_queue.h"
#include "platform/ke/scheduler.h"
#include "platform/ke/timer_state.h"
#include "platform/verifier/bugcheck.h"

namespace tk {

void Verifier::RequireIrqlAtMost(const char* service, Irql maximum) {
  Irql current = machine_.Scheduler().Current().CurrentIrql();
  if (current <= maximum)
    return;
  BugCheckF(bugcheck::kIrqlNotLessOrEqual, 0, current, maximum, 0, "%s called at %s; it may be called at %s at most",
            service, IrqlName(current), IrqlName(maximum));
}

void Verifier::CheckCoreAtTeardown() {
  objects_.ForEach(ObjectKind::Timer, [](TrackedObject& timer) {
    if (static_cast<TimerState&>(*timer.state).Armed())
      BugCheckF(bugcheck::kTimerOrDpcInvalid, 0, reinterpret_cast<std::uintptr_t>(timer.address), 0, 0,
                "timer #%u is still armed when the machine is torn down", timer.id);
  });
  WorkQueue& workers = machine_.Workers();
  if (workers.Pending() != 0)
    BugCheckF(bugcheck::kDriverVerifierDetectedViolation, violation::kWorkItemQueuedAtTeardown, workers.Pending(), 0, 0,
              "%zu work items are still queued or running when the machine is torn down, first: %s",
              workers.Pending(), workers.PendingNames().front().c_str());
  machine_.Pool().CheckAtTeardown();
}

void RequireIrqlAtMost(const char* service, Irql maximum) {
  CurrentMachine().Verifier().RequireIrqlAtMost(service, maximum);
}

} // namespace tk

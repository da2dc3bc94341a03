#include "platform/verifier/verifier.h"

#include "platform/ke/scheduler.h"
#include "platform/ke/timer_state.h"
#include "platform/machine/machine.h"
#include "platform/verifier/bugcheck.h"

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
    if (static_cast<TimerState&>(*timer.state).Armed())
      BugCheckF(bugcheck::kTimerOrDpcInvalid, 0, reinterpret_cast<std::uintptr_t>(timer.address), 0, 0,
                "timer #%u is still armed when the machine is torn down", timer.id);
  });
}

void RequireIrqlAtMost(const char* service, Irql maximum) {
  CurrentMachine().Verifier().RequireIrqlAtMost(service, maximum);
}

} // namespace tk

#include "platform/ke/dispatcher_state.h"

#include <algorithm>

#include "wdm/wdm.h"

#include "platform/ke/clock.h"
#include "platform/ke/scheduler.h"
#include "platform/machine/machine.h"
#include "platform/verifier/bugcheck.h"

namespace tk {

bool DispatcherState::IsSynchronization() const {
  return header_->Type == kEventSynchronizationObject || header_->Type == kTimerSynchronizationObject;
}

std::int32_t DispatcherState::Signal() {
  std::int32_t previous = header_->SignalState;
  Scheduler& scheduler = CurrentMachine().Scheduler();
  if (waiters_.empty()) {
    header_->SignalState = 1;
    return previous;
  }
  if (IsSynchronization()) {
    Waiter* first = waiters_.front();
    waiters_.pop_front();
    first->satisfied = true;
    scheduler.Wake(*first->context);
    return previous;
  }
  header_->SignalState = 1;
  for (Waiter* waiter : waiters_) {
    waiter->satisfied = true;
    scheduler.Wake(*waiter->context);
  }
  waiters_.clear();
  return previous;
}

WaitStatus DispatcherState::Wait(WaitKind kind, std::optional<std::int64_t> deadline, BlockReason reason) {
  if (header_->SignalState > 0) {
    if (IsSynchronization())
      header_->SignalState = 0;
    return WaitStatus::Satisfied;
  }
  if (kind == WaitKind::Poll)
    return WaitStatus::TimedOut;
  Machine& machine = CurrentMachine();
  Scheduler& scheduler = machine.Scheduler();
  Waiter waiter{&scheduler.Current(), false, false};
  waiters_.push_back(&waiter);
  Clock::EventId timeout = 0;
  if (deadline) {
    timeout = machine.Clock().Schedule(*deadline, "timeout of " + waiter.context->Name(), [this, &waiter, &scheduler] {
      auto found = std::find(waiters_.begin(), waiters_.end(), &waiter);
      // A signal that got there first wins, even if the waiter has not run since.
      if (found == waiters_.end())
        return;
      waiters_.erase(found);
      waiter.timedOut = true;
      scheduler.Wake(*waiter.context);
    });
  }
  while (!waiter.satisfied && !waiter.timedOut)
    scheduler.Block(reason);
  if (deadline && waiter.satisfied)
    machine.Clock().Cancel(timeout);
  return waiter.satisfied ? WaitStatus::Satisfied : WaitStatus::TimedOut;
}

void DispatcherState::CheckRelease(const TrackedObject& object) {
  if (waiters_.empty())
    return;
  BugCheckF(bugcheck::kDriverVerifierDetectedViolation, violation::kAwaitedObjectFreed,
            reinterpret_cast<std::uintptr_t>(object.address), waiters_.size(), 0,
            "the memory of %s #%u was released or initialised again while %zu contexts wait on it",
            ObjectKindName(object.kind), object.id, waiters_.size());
}

} // namespace tk

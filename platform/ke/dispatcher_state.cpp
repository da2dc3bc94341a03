/*
 * Implements the blocking and releasing side of waitable objects. A context that has to block
 * links a Waiter record from its own stack into the list and loops in the scheduler; Signal or the
 * armed timeout then marks that record, and the context reads the outcome from it. Waiters join at
 * the back and are released from the front, so the longest wait ends first.
 */
#include "platform/ke/dispatcher_state.h"

#include "wdm/wdm.h"

#include "platform/ke/clock.h"
#include "platform/ke/scheduler.h"
#include "platform/ke/wait_timeout.h"
#include "platform/machine/machine.h"
#include "platform/verifier/bugcheck.h"

namespace tk {

bool DispatcherState::IsSynchronization() const {
  return header_->Type == kEventSynchronizationObject || header_->Type == kTimerSynchronizationObject;
}

std::int32_t DispatcherState::Signal() {
  std::int32_t previous = header_->SignalState;
  Scheduler& scheduler = CurrentMachine().Scheduler();
  if (waiters_.Empty()) {
    header_->SignalState = 1;
    return previous;
  }
  if (IsSynchronization()) {
    // SignalState is not raised on this path: the signal is spent on this waiter, so another
    // context polling before it runs still gets TimedOut.
    Waiter& first = waiters_.PopFront();
    first.satisfied = true;
    scheduler.Wake(*first.context);
    return previous;
  }
  header_->SignalState = 1;
  while (!waiters_.Empty()) {
    Waiter& waiter = waiters_.PopFront();
    waiter.satisfied = true;
    scheduler.Wake(*waiter.context);
  }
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
  Waiter waiter{&scheduler.Current()};
  waiters_.PushBack(waiter);
  Clock::EventId timeout = 0;
  if (deadline)
    timeout = ArmWaitTimeout(machine.Clock(), scheduler, waiters_, waiter, *deadline);
  // Block may return with neither flag set, for instance on a wake left pending from earlier, so
  // the record decides and not the return.
  while (!waiter.satisfied && !waiter.timedOut)
    scheduler.Block(reason);
  // The timeout was armed with the Waiter in this stack frame, so it must not fire after the
  // return.
  if (deadline && waiter.satisfied)
    machine.Clock().Cancel(timeout);
  return waiter.satisfied ? WaitStatus::Satisfied : WaitStatus::TimedOut;
}

void DispatcherState::CheckRelease(const TrackedObject& object) {
  if (waiters_.Empty())
    return;
  BugCheckF(bugcheck::kDriverVerifierDetectedViolation, violation::kAwaitedObjectFreed,
            reinterpret_cast<std::uintptr_t>(object.address), waiters_.Size(), 0,
            "the memory of %s #%u was released or initialised again while %zu contexts wait on it",
            ObjectKindName(object.kind), object.id, waiters_.Size());
}

} // namespace tk

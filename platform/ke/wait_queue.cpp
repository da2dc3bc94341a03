/*
 * Blocks and wakes contexts through list entries that live on the waiters' own stacks. A waker or
 * the timeout event takes an entry off the list before waking its context, so exactly one of them
 * ends a given wait.
 */
#include "platform/ke/wait_queue.h"

#include <cassert>

#include "platform/ke/clock.h"
#include "platform/ke/scheduler.h"
#include "platform/ke/wait_timeout.h"
#include "platform/machine/machine.h"

namespace tk {

WaitQueue::~WaitQueue() {
  // Contexts still listed belong to a stopped run and will never be resumed.
}

WaitOutcome WaitQueue::Wait(BlockReason reason, std::optional<std::int64_t> deadline) {
  Machine& machine = CurrentMachine();
  Scheduler& scheduler = machine.Scheduler();
  Waiter waiter{&scheduler.Current()};
  waiters_.PushBack(waiter);
  Clock::EventId timeout = 0;
  if (deadline)
    timeout = ArmWaitTimeout(machine.Clock(), scheduler, waiters_, waiter, *deadline);
  scheduler.Block(reason);
  if (waiter.timedOut)
    return WaitOutcome::TimedOut;
  // The event still refers to the waiter in this stack frame, so it must be cancelled before
  // returning.
  if (deadline)
    machine.Clock().Cancel(timeout);
  return WaitOutcome::Woken;
}

bool WaitQueue::WaitIdle(BlockReason reason) {
  Scheduler& scheduler = CurrentMachine().Scheduler();
  Waiter waiter{&scheduler.Current()};
  waiters_.PushBack(waiter);
  scheduler.BlockIdle(reason);
  if (!scheduler.ShuttingDown())
    return true;
  // Shutdown resumes the context without a waker popping it, so the entry has to leave the list
  // before its frame goes.
  waiters_.Remove(waiter);
  return false;
}

bool WaitQueue::WakeOne() {
  if (waiters_.Empty())
    return false;
  CurrentMachine().Scheduler().Wake(*waiters_.PopFront().context);
  return true;
}

std::size_t WaitQueue::WakeAll() {
  std::size_t count = waiters_.Size();
  Scheduler& scheduler = CurrentMachine().Scheduler();
  while (!waiters_.Empty())
    scheduler.Wake(*waiters_.PopFront().context);
  return count;
}

} // namespace tk

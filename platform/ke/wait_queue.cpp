#include "platform/ke/wait_queue.h"

#include <algorithm>
#include <cassert>

#include "platform/ke/clock.h"
#include "platform/ke/scheduler.h"
#include "platform/machine/machine.h"

namespace tk {

WaitQueue::~WaitQueue() {
  // Contexts still listed belong to a stopped run and will never be resumed.
}

WaitOutcome WaitQueue::Wait(BlockReason reason, std::optional<std::int64_t> deadline) {
  Machine& machine = CurrentMachine();
  Scheduler& scheduler = machine.Scheduler();
  Waiter waiter{&scheduler.Current(), false};
  waiters_.push_back(&waiter);
  Clock::EventId timeout = 0;
  if (deadline) {
    timeout = machine.Clock().Schedule(*deadline, "timeout of " + waiter.context->Name(), [this, &waiter, &scheduler] {
      auto found = std::find(waiters_.begin(), waiters_.end(), &waiter);
      // Woken already, but not yet resumed: the wake wins.
      if (found == waiters_.end())
        return;
      waiters_.erase(found);
      waiter.timedOut = true;
      scheduler.Wake(*waiter.context);
    });
  }
  scheduler.Block(reason);
  if (waiter.timedOut)
    return WaitOutcome::TimedOut;
  if (deadline)
    machine.Clock().Cancel(timeout);
  return WaitOutcome::Woken;
}

bool WaitQueue::WaitIdle(BlockReason reason) {
  Scheduler& scheduler = CurrentMachine().Scheduler();
  Waiter waiter{&scheduler.Current(), false};
  waiters_.push_back(&waiter);
  scheduler.BlockIdle(reason);
  if (!scheduler.ShuttingDown())
    return true;
  auto found = std::find(waiters_.begin(), waiters_.end(), &waiter);
  if (found != waiters_.end())
    waiters_.erase(found);
  return false;
}

bool WaitQueue::WakeOne() {
  if (waiters_.empty())
    return false;
  Waiter* waiter = waiters_.front();
  waiters_.pop_front();
  CurrentMachine().Scheduler().Wake(*waiter->context);
  return true;
}

std::size_t WaitQueue::WakeAll() {
  std::size_t count = waiters_.size();
  Scheduler& scheduler = CurrentMachine().Scheduler();
  while (!waiters_.empty()) {
    scheduler.Wake(*waiters_.front()->context);
    waiters_.pop_front();
  }
  return count;
}

} // namespace tk

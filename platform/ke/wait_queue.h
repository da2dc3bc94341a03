#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/ke/context.h"
#include "platform/ke/waiter_list.h"

namespace tk {

enum class WaitOutcome : std::uint8_t { Woken, TimedOut };

// A first-in first-out list of blocked contexts, the building block of every wait in the
// kernel: a component blocks the running context on its queue and wakes it when the awaited
// condition may hold. A woken context should check its condition again (another context may
// have run first), so the usual shape is `while (!ready) queue.Wait("...");`.
class WaitQueue {
public:
  WaitQueue() = default;
  ~WaitQueue();

  WaitQueue(const WaitQueue&) = delete;
  WaitQueue& operator=(const WaitQueue&) = delete;

  // Blocks the running context until WakeOne or WakeAll reaches it or, with a deadline
  // (absolute virtual time, 100 ns units), until the clock reaches it. `reason` is shown in the
  // deadlock report.
  WaitOutcome Wait(BlockReason reason, std::optional<std::int64_t> deadline = std::nullopt);
  // A service context's wait for work: true when woken, false when the machine is ending, and
  // the context must then return from its body (see Scheduler::BlockIdle).
  bool WaitIdle(BlockReason reason);

  // Wakes the context that waited first; false when none waits.
  bool WakeOne();
  // Wakes every waiting context; returns how many.
  std::size_t WakeAll();

  bool Empty() const { return waiters_.Empty(); }
  std::size_t Size() const { return waiters_.Size(); }

private:
  struct Waiter {
    Context* context;
    bool timedOut = false;
    Waiter* next = nullptr;
  };

  WaiterList<Waiter> waiters_;
};

} // namespace tk

#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>

namespace tk {

class Context;
class Machine;

// Virtual time in 100 ns units since the machine booted. Nothing reads the wall clock: time
// moves only when no context can run, straight to the next due callback.
//
// Platform components schedule callbacks on it ("at T, expire this timer", "at the end of this
// frame, finish that transfer"). Due callbacks run one at a time, in order of due time and
// then of scheduling, on the clock context at DISPATCH_LEVEL, as the kernel's timer expiry
// processing would; a callback that has work to do on another context queues a DPC or wakes
// that context. A callback must not block.
class Clock {
public:
  using EventId = std::uint64_t;

  // 2006-07-14 00:00:00 UTC as a system time (100 ns units since 1601), the system time at
  // boot. Any fixed value does; a fixed one keeps traces identical between runs.
  static constexpr std::int64_t kBootSystemTime = 127'973'088'000'000'000LL;

  explicit Clock(Machine& machine);
  ~Clock();

  Clock(const Clock&) = delete;
  Clock& operator=(const Clock&) = delete;

  std::int64_t Now() const { return now_; }
  std::int64_t SystemTime() const { return kBootSystemTime + now_; }
  // The absolute virtual time of a kernel due time or timeout: negative for an interval from
  // now, positive for an absolute system time (one in the past is now).
  std::int64_t DeadlineOf(std::int64_t kernelTime) const;

  // Runs `callback` when virtual time reaches `dueTime` (at once, on the clock context, when it
  // already has). `what` names the event in the trace. The id can cancel it.
  EventId Schedule(std::int64_t dueTime, std::string what, std::function<void()> callback);
  // Cancels a scheduled callback; false when it already ran or was cancelled.
  bool Cancel(EventId id);
  bool IsScheduled(EventId id) const;

  bool HasPending() const { return !events_.empty(); }
  // The due time of the earliest event; HasPending must hold.
  std::int64_t NextDueTime() const;

  // Scheduler only: moves time forward to `time` (never backwards) and wakes the clock
  // context when something is due.
  void AdvanceTo(std::int64_t time);

private:
  struct Event {
    std::string what;
    std::function<void()> callback;
  };
  using Key = std::pair<std::int64_t, EventId>;

  void ClockMain();
  bool HasDue() const;

  Machine& machine_;
  std::int64_t now_ = 0;
  EventId nextId_ = 1;
  std::map<Key, Event> events_;
  std::map<EventId, std::int64_t> dueTimes_;
  Context* context_ = nullptr;
};

} // namespace tk

#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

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

  bool HasPending() const { return !heap_.empty(); }
  // The due time of the earliest event; HasPending must hold.
  std::int64_t NextDueTime() const;

  // Scheduler only: moves time forward to `time` (never backwards) and wakes the clock
  // context when something is due.
  void AdvanceTo(std::int64_t time);

private:
  // The events live in slots that are reused, ordered by a binary heap of slot numbers on
  // (due time, id); an id carries its slot in its low bits and a sequence number above them,
  // so ids grow in the order events are scheduled and a stale id names no slot. Scheduling and
  // cancelling an event allocates nothing once the slots have grown to the most ever pending.
  static constexpr unsigned kSlotBits = 20;
  static constexpr EventId kSlotMask = (EventId{1} << kSlotBits) - 1;
  static constexpr std::size_t kMaxEvents = 1'000'000;
  static_assert(kMaxEvents <= kSlotMask, "every pending event has a slot of its own");

  struct Slot {
    EventId id = 0; // 0: free
    std::int64_t dueTime = 0;
    std::size_t heapIndex = 0;
    std::string what;
    std::function<void()> callback;
  };

  void ClockMain();
  bool HasDue() const;
  const Slot* Find(EventId id) const;
  Slot* Find(EventId id);
  bool Earlier(std::uint32_t a, std::uint32_t b) const;
  void Place(std::size_t index, std::uint32_t slot);
  void SiftUp(std::size_t index);
  void SiftDown(std::size_t index);
  void RemoveAt(std::size_t index);
  void Release(Slot& event);

  Machine& machine_;
  std::int64_t now_ = 0;
  EventId nextSequence_ = 1;
  std::vector<Slot> slots_;
  std::vector<std::uint32_t> freeSlots_;
  std::vector<std::uint32_t> heap_;
  Context* context_ = nullptr;
};

} // namespace tk

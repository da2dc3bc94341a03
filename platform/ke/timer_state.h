#pragma once

#include <cstdint>

#include "platform/ke/clock.h"
#include "platform/ke/dispatcher_state.h"

struct _KTIMER;
struct _KDPC;

namespace tk {

// A kernel timer: its wait list, and the clock event of its next expiry while it is armed.
// DueTime, Period, Dpc and Header.Inserted are kept in the driver's KTIMER as the kernel keeps
// them. At each expiry the timer is signalled, its DPC (if any) is queued unless it already is,
// and a periodic timer is armed again one period later.
class TimerState : public DispatcherState {
public:
  explicit TimerState(_KTIMER* timer);

  bool Armed() const { return armed_; }
  const _KTIMER* Timer() const { return timer_; }
  // Arms the timer to expire at `dueTime` (absolute virtual time), cancelling an earlier
  // arming; returns whether it was armed before. `periodMs` 0 means once.
  bool Set(std::uint32_t id, std::int64_t dueTime, std::int32_t periodMs, _KDPC* dpc);
  // Disarms; returns whether it was armed. A DPC already queued by an expiry stays queued.
  bool Cancel();

  void CheckRelease(const TrackedObject& object) override;

private:
  void Arm(std::uint32_t id, std::int64_t dueTime);
  void Expire(std::uint32_t id);

  _KTIMER* timer_;
  Clock::EventId event_ = 0;
  bool armed_ = false;
};

} // namespace tk

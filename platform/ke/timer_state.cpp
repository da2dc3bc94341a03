/*
 * Runs a timer's cycle of arming, expiry and cancelling as events on the virtual clock. Set drops
 * any earlier arming, stores the new settings in the KTIMER and calls Arm, whose event calls
 * Expire, which arms a periodic timer again. `armed_` and Header.Inserted change together, and
 * `event_` means something only while `armed_` is true.
 */
#include "platform/ke/timer_state.h"

#include <string>

#include "wdm/wdm.h"

#include "platform/ke/dpc_queue.h"
#include "platform/ke/trace.h"
#include "platform/ke/virtual_time.h"
#include "platform/machine/machine.h"
#include "platform/verifier/bugcheck.h"

namespace tk {

TimerState::TimerState(_KTIMER* timer) : DispatcherState(&timer->Header), timer_(timer) {}

bool TimerState::Set(std::uint32_t id, std::int64_t dueTime, std::int32_t periodMs, _KDPC* dpc) {
  // First, so the old event cannot fire with the new period and DPC.
  bool wasArmed = Cancel();
  timer_->Header.SignalState = 0;
  timer_->Period = periodMs;
  timer_->Dpc = dpc;
  Arm(id, dueTime);
  return wasArmed;
}

void TimerState::Arm(std::uint32_t id, std::int64_t dueTime) {
  timer_->DueTime.QuadPart = static_cast<ULONGLONG>(dueTime);
  timer_->Header.Inserted = TRUE;
  armed_ = true;
  // The event holds `this`, so the state has to outlive it. That is why CheckRelease stops the run
  // for an armed timer.
  event_ = CurrentMachine().Clock().Schedule(dueTime, "timer #" + std::to_string(id), [this, id] { Expire(id); });
}

bool TimerState::Cancel() {
  if (!armed_)
    return false;
  CurrentMachine().Clock().Cancel(event_);
  armed_ = false;
  timer_->Header.Inserted = FALSE;
  return true;
}

void TimerState::Expire(std::uint32_t id) {
  Machine& machine = CurrentMachine();
  armed_ = false;
  timer_->Header.Inserted = FALSE;
  Signal();
  // Counted from the last due time, not from the clock, so periods do not drift: due at 100000
  // with a 10 ms period, the next expiries are 200000 and 300000.
  if (timer_->Period > 0)
    Arm(id, static_cast<std::int64_t>(timer_->DueTime.QuadPart) + std::int64_t{timer_->Period} * kMillisecond);
  KDPC* dpc = timer_->Dpc;
  if (dpc == nullptr)
    return;
  // The DPC's two system arguments carry the expiry's system time, low half and high half. The
  // cast through ULONG keeps the high half from being sign-extended in a 64-bit pointer.
  LARGE_INTEGER systemTime;
  systemTime.QuadPart = machine.Clock().SystemTime();
  auto low = reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(systemTime.LowPart));
  auto high = reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(static_cast<ULONG>(systemTime.HighPart)));
  if (!machine.Dpcs().Insert(dpc, low, high))
    TraceF("dpc of timer #%u already queued", id);
}

void TimerState::CheckRelease(const TrackedObject& object) {
  if (armed_)
    BugCheckF(bugcheck::kTimerOrDpcInvalid, 0, reinterpret_cast<std::uintptr_t>(object.address), 0, 0,
              "the memory of timer #%u was released or initialised again while it was armed", object.id);
  DispatcherState::CheckRelease(object);
}

} // namespace tk

#pragma once

#include <cstdint>

#include "platform/ke/clock.h"
#include "platform/ke/scheduler.h"
#include "platform/ke/waiter_list.h"

namespace tk {

// Arms the timeout of a wait that has just listed its waiter: at the deadline a waiter still on
// the list is taken off and woken as timed out. A wake or a signal that took it off first wins,
// even if the waiter has not run since.
template <class Waiter>
Clock::EventId ArmWaitTimeout(Clock& clock, Scheduler& scheduler, WaiterList<Waiter>& waiters,
                              Waiter& waiter, std::int64_t deadline) {
  return clock.Schedule(deadline, "timeout of " + waiter.context->Name(), [&waiters, &waiter, &scheduler] {
    if (!waiters.Remove(waiter))
      return;
    waiter.timedOut = true;
    scheduler.Wake(*waiter.context);
  });
}

} // namespace tk

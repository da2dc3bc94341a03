#include "platform/ke/clock.h"

#include <cassert>

#include "platform/ke/context.h"
#include "platform/ke/scheduler.h"
#include "platform/ke/trace.h"
#include "platform/machine/machine.h"
#include "platform/verifier/bugcheck.h"

namespace tk {

Clock::Clock(Machine& machine) : machine_(machine) {
  ContextOptions options;
  options.kind = ContextKind::System;
  options.name = "clock";
  options.lifetime = ContextLifetime::Service;
  options.irql = kDispatchLevel;
  context_ = &machine.Scheduler().Spawn(std::move(options), [this] { ClockMain(); });
}

Clock::~Clock() = default;

Clock::EventId Clock::Schedule(std::int64_t dueTime, std::string what, std::function<void()> callback) {
  assert(callback && "a clock event needs a callback");
  // Events are timers, timeouts and bus frames in flight: a million means a runaway.
  assert(events_.size() < 1'000'000 && "too many clock events");
  EventId id = nextId_++;
  events_.emplace(Key{dueTime, id}, Event{std::move(what), std::move(callback)});
  dueTimes_.emplace(id, dueTime);
  if (dueTime <= now_)
    machine_.Scheduler().Wake(*context_);
  return id;
}

bool Clock::Cancel(EventId id) {
  auto found = dueTimes_.find(id);
  if (found == dueTimes_.end())
    return false;
  events_.erase(Key{found->second, id});
  dueTimes_.erase(found);
  return true;
}

std::int64_t Clock::DeadlineOf(std::int64_t kernelTime) const {
  if (kernelTime < 0)
    return now_ - kernelTime;
  std::int64_t absolute = kernelTime - kBootSystemTime;
  return absolute < now_ ? now_ : absolute;
}

bool Clock::IsScheduled(EventId id) const { return dueTimes_.count(id) != 0; }

std::int64_t Clock::NextDueTime() const {
  assert(HasPending() && "no clock event is pending");
  return events_.begin()->first.first;
}

void Clock::AdvanceTo(std::int64_t time) {
  assert(time >= now_ && "virtual time never goes backwards");
  now_ = time;
  if (HasDue())
    machine_.Scheduler().Wake(*context_);
}

bool Clock::HasDue() const { return !events_.empty() && events_.begin()->first.first <= now_; }

void Clock::ClockMain() {
  Scheduler& scheduler = machine_.Scheduler();
  Context& self = scheduler.Current();
  Trace& trace = machine_.Trace();
  do {
    while (HasDue()) {
      auto first = events_.begin();
      EventId id = first->first.second;
      Event event = std::move(first->second);
      events_.erase(first);
      dueTimes_.erase(id);
      if (trace.Enabled())
        trace.Record(now_, self.Name(), "expiry: " + event.what);
      event.callback();
      if (self.CurrentIrql() != kDispatchLevel || !self.HeldSpinLocks().empty())
        BugCheckF(bugcheck::kIrqlUnexpectedValue, self.CurrentIrql(), kDispatchLevel, self.HeldSpinLocks().size(), 0,
                  "the expiry of %s returned at %s holding %zu spin locks", event.what.c_str(),
                  IrqlName(self.CurrentIrql()), self.HeldSpinLocks().size());
    }
    scheduler.BlockIdle("waiting for the next clock event");
  } while (!scheduler.ShuttingDown());
}

} // namespace tk

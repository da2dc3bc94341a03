/*
 * Keeps virtual time and runs callbacks when it reaches their due time. Schedule puts an event in
 * a slot and its slot number in a binary heap; AdvanceTo moves time and wakes the clock context,
 * whose ClockMain takes due events off the heap and calls them. Each slot also stores its heap
 * position, which lets Cancel remove an event from the middle, so heap changes have to keep both
 * sides in step.
 */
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
  // The context's body captures this, so the Clock must stay at its address for as long as that
  // context can run.
  context_ = &machine.Scheduler().Spawn(std::move(options), [this] { ClockMain(); });
}

Clock::~Clock() = default;

Clock::EventId Clock::Schedule(std::int64_t dueTime, std::string what, std::function<void()> callback) {
  assert(callback && "a clock event needs a callback");
  // Events are timers, timeouts and bus frames in flight: a million means a runaway.
  assert(heap_.size() < kMaxEvents && "too many clock events");
  std::uint32_t slot;
  if (freeSlots_.empty()) {
    slot = static_cast<std::uint32_t>(slots_.size());
    slots_.emplace_back();
  } else {
    slot = freeSlots_.back();
    freeSlots_.pop_back();
  }
  // Sequence 3 in slot 5 gives 3 * 2^20 + 5 = 3145733. Sequences start at 1, so no event gets 0,
  // the mark of a free slot.
  const EventId id = nextSequence_++ << kSlotBits | slot;
  Slot& event = slots_[slot];
  event.id = id;
  event.dueTime = dueTime;
  event.what = std::move(what);
  event.callback = std::move(callback);
  event.heapIndex = heap_.size();
  heap_.push_back(slot);
  SiftUp(event.heapIndex);
  // An event already due cannot wait for time to move, so the clock context is woken now.
  if (dueTime <= now_)
    machine_.Scheduler().Wake(*context_);
  return id;
}

bool Clock::Cancel(EventId id) {
  Slot* event = Find(id);
  if (event == nullptr)
    return false;
  RemoveAt(event->heapIndex);
  Release(*event);
  return true;
}

// At now = 500, -100 gives 600, boot time + 700 gives 700, and boot time + 300 is past and gives
// 500. Zero counts as a past absolute time, hence now.
std::int64_t Clock::DeadlineOf(std::int64_t kernelTime) const {
  if (kernelTime < 0)
    return now_ - kernelTime;
  std::int64_t absolute = kernelTime - kBootSystemTime;
  return absolute < now_ ? now_ : absolute;
}

bool Clock::IsScheduled(EventId id) const { return Find(id) != nullptr; }

std::int64_t Clock::NextDueTime() const {
  assert(HasPending() && "no clock event is pending");
  return slots_[heap_.front()].dueTime;
}

void Clock::AdvanceTo(std::int64_t time) {
  assert(time >= now_ && "virtual time never goes backwards");
  now_ = time;
  if (HasDue())
    machine_.Scheduler().Wake(*context_);
}

bool Clock::HasDue() const { return !heap_.empty() && slots_[heap_.front()].dueTime <= now_; }

const Clock::Slot* Clock::Find(EventId id) const {
  const std::size_t slot = id & kSlotMask;
  // A reused slot holds an id with a newer sequence number, so an old id fails the comparison.
  if (slot >= slots_.size() || slots_[slot].id != id)
    return nullptr;
  return &slots_[slot];
}

Clock::Slot* Clock::Find(EventId id) {
  return const_cast<Slot*>(static_cast<const Clock&>(*this).Find(id));
}

bool Clock::Earlier(std::uint32_t a, std::uint32_t b) const {
  const Slot& first = slots_[a];
  const Slot& second = slots_[b];
  if (first.dueTime != second.dueTime)
    return first.dueTime < second.dueTime;
  // Equal due times fall back to the id, whose high bits are the sequence, so events run in the
  // order they were scheduled.
  return first.id < second.id;
}

void Clock::Place(std::size_t index, std::uint32_t slot) {
  heap_[index] = slot;
  slots_[slot].heapIndex = index;
}

// Parents move down into the gap and the rising slot is written once, at its final place.
void Clock::SiftUp(std::size_t index) {
  const std::uint32_t slot = heap_[index];
  while (index > 0) {
    const std::size_t parent = (index - 1) / 2;
    if (!Earlier(slot, heap_[parent]))
      break;
    Place(index, heap_[parent]);
    index = parent;
  }
  Place(index, slot);
}

void Clock::SiftDown(std::size_t index) {
  const std::uint32_t slot = heap_[index];
  for (;;) {
    std::size_t child = 2 * index + 1;
    if (child >= heap_.size())
      break;
    // Picks the earlier of the two children; moving up the later one would put it above its
    // sibling.
    if (child + 1 < heap_.size() && Earlier(heap_[child + 1], heap_[child]))
      ++child;
    if (!Earlier(heap_[child], slot))
      break;
    Place(index, heap_[child]);
    index = child;
  }
  Place(index, slot);
}

void Clock::RemoveAt(std::size_t index) {
  const std::uint32_t last = heap_.back();
  heap_.pop_back();
  if (index == heap_.size())
    return;
  Place(index, last);
  // The last entry may come from another branch of the heap, so it can belong below or above the
  // gap. At most one of the two sifts moves it, and the second starts from wherever the first left
  // it.
  SiftDown(index);
  SiftUp(slots_[last].heapIndex);
}

// Dropping the callback destroys what it captured right away. The slot number is the distance from
// the start of slots_, so the argument must be an element of that vector.
void Clock::Release(Slot& event) {
  event.id = 0;
  event.callback = nullptr;
  freeSlots_.push_back(static_cast<std::uint32_t>(&event - slots_.data()));
}

void Clock::ClockMain() {
  Scheduler& scheduler = machine_.Scheduler();
  Context& self = scheduler.Current();
  Trace& trace = machine_.Trace();
  do {
    while (HasDue()) {
      Slot& first = slots_[heap_.front()];
      // The callback may schedule: the slot's contents move out before it is reused.
      std::string what = std::move(first.what);
      std::function<void()> callback = std::move(first.callback);
      // The event leaves the heap and its slot before the callback runs. Within the callback its
      // own id is no longer scheduled, and a Schedule that grows slots_ cannot invalidate a
      // reference still in use.
      RemoveAt(0);
      Release(first);
      if (trace.Enabled())
        trace.Record(now_, self.Name(), "expiry: " + what);
      callback();
      // A callback must return at the level it was called at and with no spin lock held, or the
      // next one would inherit that state.
      if (self.CurrentIrql() != kDispatchLevel || !self.HeldSpinLocks().empty())
        BugCheckF(bugcheck::kIrqlUnexpectedValue, self.CurrentIrql(), kDispatchLevel, self.HeldSpinLocks().size(), 0,
                  "the expiry of %s returned at %s holding %zu spin locks", what.c_str(),
                  IrqlName(self.CurrentIrql()), self.HeldSpinLocks().size());
    }
    scheduler.BlockIdle("waiting for the next clock event");
  } while (!scheduler.ShuttingDown());
}

} // namespace tk

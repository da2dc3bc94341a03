// A set of a host controller's endpoint queues kept in the order the controller visits its
// pipes (the order they were opened). The controller keeps in such sets only the pipes that
// have something to do, so that a frame costs what its pipes with work cost, not what every
// pipe of every device would. A walk over the set may change it as it goes: each step asks for
// the queue after the place of the last one visited, so one that joins further on is still met
// in that walk and one that leaves is simply not met again.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace tk::usb {

class EndpointQueue;

class EndpointQueueSet {
 public:
  // Either does nothing when the queue is in already, or not in.
  void Insert(EndpointQueue& queue);
  void Erase(EndpointQueue& queue);

  // The first queue whose place is `order` or later; nullptr when there is none.
  EndpointQueue* AtOrAfter(std::uint64_t order) const { return At(LowerBound(order) - entries_.begin()); }
  // The first queue whose place comes after `order`; nullptr when there is none. A walk asks
  // for the one after the queue it met last, which is where the entry it was given still is
  // unless the set changed there: then the place is searched for again.
  EndpointQueue* After(std::uint64_t order) const {
    if (walked_ < entries_.size() && entries_[walked_].order == order)
      return At(walked_ + 1);
    return AtOrAfter(order + 1);
  }
  EndpointQueue* First() const { return At(0); }
  // The one queue in the set, or nullptr when it holds none or several.
  EndpointQueue* Only() const { return entries_.size() == 1 ? entries_.front().queue : nullptr; }

 private:
  // The place is kept beside each queue, so that a walk reads one array and no queue. A flat
  // array, as a set of a few pipes is walked once per packet and changes once per transfer; a
  // change moves a few entries and, once the array has grown, allocates nothing.
  struct Entry {
    std::uint64_t order;
    EndpointQueue* queue;
  };
  std::vector<Entry>::const_iterator LowerBound(std::uint64_t order) const {
    return std::lower_bound(
        entries_.begin(), entries_.end(), order,
        [](const Entry& entry, std::uint64_t value) { return entry.order < value; });
  }

  // The queue at `index`, which a walk goes on from; nullptr past the end.
  EndpointQueue* At(std::size_t index) const {
    walked_ = index;
    return index < entries_.size() ? entries_[index].queue : nullptr;
  }

  std::vector<Entry> entries_;
  // Where the last queue handed out is (or was): a hint, checked before it is used.
  mutable std::size_t walked_ = 0;
};

} // namespace tk::usb

// A set of a host controller's endpoint queues kept in the order the controller visits its
// pipes (the order they were opened). The controller keeps in such sets only the pipes that
// have something to do, so that a frame costs what its pipes with work cost, not what every
// pipe of every device would. A walk over the set may change it as it goes: each step asks for
// the queue after the place of the last one visited, so one that joins further on is still met
// in that walk and one that leaves is simply not met again.
#pragma once

#include <algorithm>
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
  EndpointQueue* AtOrAfter(std::uint64_t order) const {
    auto at = LowerBound(order);
    return at == entries_.end() ? nullptr : at->queue;
  }
  // The first queue whose place comes after `order`; nullptr when there is none.
  EndpointQueue* After(std::uint64_t order) const { return AtOrAfter(order + 1); }
  EndpointQueue* First() const { return entries_.empty() ? nullptr : entries_.front().queue; }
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

  std::vector<Entry> entries_;
};

} // namespace tk::usb

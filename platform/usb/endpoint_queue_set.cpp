/*
 * Keeps the set sorted by each queue's place through binary search, so both changes are harmless
 * to repeat.
 */
#include "platform/usb/endpoint_queue_set.h"

#include <cassert>

#include "platform/usb/endpoint_queue.h"

namespace tk::usb {

void EndpointQueueSet::Insert(EndpointQueue& queue) {
  auto at = LowerBound(queue.order);
  if (at != entries_.end() && at->order == queue.order) {
    assert(at->queue == &queue && "two queues of one controller never share a place");
    return;
  }
  // Inserting at the lower bound keeps the order; a walk's remembered index may now be stale,
  // which After detects.
  entries_.insert(at, Entry{queue.order, &queue});
}

void EndpointQueueSet::Erase(EndpointQueue& queue) {
  auto at = LowerBound(queue.order);
  if (at == entries_.end() || at->order != queue.order)
    return;
  assert(at->queue == &queue && "two queues of one controller never share a place");
  entries_.erase(at);
}

} // namespace tk::usb

/*
 * Recycles aligned host blocks through one ring per block size. Take removes the oldest entry at a
 * ring's head and Give appends at its tail, both finding the ring through QueueOf, while blocks
 * too large or not to be reused bypass the rings. The size picks the ring and is not stored with
 * the block, so Give must be told the size that Take was asked for. Nothing here locks, so calls
 * must not overlap.
 */
#include "platform/ex/lookaside.h"

#include <algorithm>
#include <cassert>

#include <sanitizer/asan_interface.h>

namespace tk {
namespace {

void* HostBlock(std::size_t size) {
  return ::operator new(size, std::align_val_t(Lookaside::kAlignment));
}

void FreeHostBlock(void* block) { ::operator delete(block, std::align_val_t(Lookaside::kAlignment)); }

} // namespace

static_assert(Lookaside::kHeld > Lookaside::kKeptBack, "a queue holds more than it keeps back");
// A ring's size is a power of two, so that an index wraps with a mask.
static_assert((Lookaside::kHeld & (Lookaside::kHeld - 1)) == 0, "a ring grows by doubling to kHeld");

Lookaside::~Lookaside() {
  for (Queue& queue : queues_) {
    for (std::size_t i = 0; i < queue.count; ++i) {
      void* block = queue.ring[(queue.head + i) & (queue.ring.size() - 1)];
      ASAN_UNPOISON_MEMORY_REGION(block, queue.size);
      FreeHostBlock(block);
    }
  }
}

Lookaside::Queue& Lookaside::QueueOf(std::size_t size) {
  if (last_ < queues_.size() && queues_[last_].size == size)
    return queues_[last_];
  for (last_ = 0; last_ < queues_.size(); ++last_) {
    if (queues_[last_].size == size)
      return queues_[last_];
  }
  // The search ended with last_ equal to the old number of queues, which is the new queue's index,
  // so the next call finds it at once. Growing queues_ may move the queues, so a Queue& is good
  // only until the next QueueOf.
  queues_.push_back(Queue{size, {}, 0, 0});
  return queues_.back();
}

void* Lookaside::Take(std::size_t size) {
  assert(size > 0 && "a lookaside block holds something");
  if (reuse_ == Reuse::Never || size > kLargest)
    return HostBlock(size);
  Queue& queue = QueueOf(size);
  // With kKeptBack at 16, the 17th waiting block is the first that lets the oldest go.
  if (queue.count <= kKeptBack)
    return HostBlock(size);
  void* block = queue.ring[queue.head];
  queue.head = (queue.head + 1) & (queue.ring.size() - 1);
  --queue.count;
  ASAN_UNPOISON_MEMORY_REGION(block, size);
  return block;
}

void Lookaside::Give(void* block, std::size_t size) {
  assert(block != nullptr && "a lookaside takes back blocks it gave");
  if (reuse_ == Reuse::Never || size > kLargest) {
    FreeHostBlock(block);
    return;
  }
  Queue& queue = QueueOf(size);
  if (queue.count == kHeld) {
    // Full: the oldest goes back to the host and this one waits in its place.
    void* oldest = queue.ring[queue.head];
    queue.head = (queue.head + 1) & (queue.ring.size() - 1);
    --queue.count;
    ASAN_UNPOISON_MEMORY_REGION(oldest, size);
    FreeHostBlock(oldest);
  }
  // A new ring has size 0 and count 0, so it grows here before the mask below is used. Later sizes
  // run 64, 128 and so on to 4096, where the step above has already made room.
  if (queue.count == queue.ring.size()) {
    // Grown in order, oldest first, so that the ring's new room follows its newest entry.
    std::vector<void*> grown(std::min(kHeld, std::max<std::size_t>(2 * queue.ring.size(), 64)));
    for (std::size_t i = 0; i < queue.count; ++i)
      grown[i] = queue.ring[(queue.head + i) & (queue.ring.size() - 1)];
    queue.ring = std::move(grown);
    queue.head = 0;
  }
  ASAN_POISON_MEMORY_REGION(block, size);
  queue.ring[(queue.head + queue.count) & (queue.ring.size() - 1)] = block;
  ++queue.count;
}

std::size_t Lookaside::Waiting() const {
  std::size_t waiting = 0;
  for (const Queue& queue : queues_)
    waiting += queue.count;
  return waiting;
}

} // namespace tk

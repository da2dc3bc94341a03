#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "platform/verifier/address_sanitizer.h"

namespace tk {

class Lookaside;

// What gives an object made by Lookaside::Make back: the object's destructor, then its block.
struct LookasideReturn {
  Lookaside* lookaside = nullptr;
  void* block = nullptr;
  std::size_t size = 0;

  template <class T> void operator()(T* object) const;
};

template <class T> using Recycled = std::unique_ptr<T, LookasideReturn>;

// Host blocks a machine keeps for reuse, as the platform keeps its requests and MDLs on
// lookaside lists instead of asking the pool for each: a batch of requests then gives almost
// nothing back to the host's allocator, whose state would otherwise make whatever allocates
// next, on this machine or on another in the process, pay for sorting thousands of freed chunks.
//
// The blocks of one size wait in a queue, oldest first. A block given back is taken again only
// once kKeptBack younger blocks of its size wait behind it, as in a quarantine: a stale pointer to
// a request just freed still meets freed memory, which the kernel's tables no longer know, rather
// than the next request built there. Under the address sanitizer a waiting block is poisoned, so
// that a touch of it is reported at once, and is made addressable again when it is taken. A
// size's queue holds kHeld blocks at most and no block larger than kLargest waits: beyond either,
// the block goes back to the host, so that a burst does not keep its memory for good. Whatever
// waits goes back when the lookaside does.
class Lookaside {
public:
#if defined(TK_ASAN)
  static constexpr std::size_t kKeptBack = 256;
#else
  // Without the sanitizer nothing would report a touch of a waiting block, and a short queue
  // keeps the blocks a run of requests cycles through in the cache.
  static constexpr std::size_t kKeptBack = 16;
#endif
  static constexpr std::size_t kHeld = 4096;
  static constexpr std::size_t kLargest = 4096;
  static constexpr std::size_t kAlignment = 16;

  // Whether a block given back waits for reuse, or goes straight back to the host (for blocks
  // whose reuse would cost a report its truth, such as the sanitizer's record of who allocated
  // a block).
  enum class Reuse : std::uint8_t { Kept, Never };

  explicit Lookaside(Reuse reuse = Reuse::Kept) : reuse_(reuse) {}
  ~Lookaside();

  Lookaside(const Lookaside&) = delete;
  Lookaside& operator=(const Lookaside&) = delete;

  // A block of `size` bytes aligned to kAlignment; what it holds is undefined.
  void* Take(std::size_t size);
  // A block that Take gave for `size` bytes, whatever lived in it destroyed.
  void Give(void* block, std::size_t size);

  // An object in a block of this lookaside, given back when the pointer lets it go.
  template <class T, class... Args> Recycled<T> Make(Args&&... args) {
    static_assert(alignof(T) <= kAlignment, "a lookaside block is aligned to kAlignment");
    void* block = Take(sizeof(T));
    T* object = new (block) T(std::forward<Args>(args)...);
    return Recycled<T>(object, LookasideReturn{this, block, sizeof(T)});
  }

  // The blocks waiting, of every size.
  std::size_t Waiting() const;

private:
  // One size's waiting blocks: a ring, the oldest at `head`, that grows until it holds kHeld.
  struct Queue {
    std::size_t size = 0;
    std::vector<void*> ring;
    std::size_t head = 0;
    std::size_t count = 0;
  };

  Queue& QueueOf(std::size_t size);

  Reuse reuse_;
  std::vector<Queue> queues_;
  // The queue used last: the calls come in runs on one size.
  std::size_t last_ = 0;
};

template <class T> void LookasideReturn::operator()(T* object) const {
  object->~T();
  lookaside->Give(block, size);
}

// An allocator on a lookaside that it keeps alive, for an object its holder may keep after the
// machine that made it has gone (the shared state of an application's overlapped request).
template <class T> class LookasideAllocator {
public:
  using value_type = T;

  explicit LookasideAllocator(std::shared_ptr<Lookaside> lookaside)
      : lookaside_(std::move(lookaside)) {}
  template <class U>
  LookasideAllocator(const LookasideAllocator<U>& other) : lookaside_(other.lookaside_) {}

  T* allocate(std::size_t n) {
    static_assert(alignof(T) <= Lookaside::kAlignment, "a lookaside block is aligned to kAlignment");
    return static_cast<T*>(lookaside_->Take(n * sizeof(T)));
  }
  void deallocate(T* object, std::size_t n) { lookaside_->Give(object, n * sizeof(T)); }

  template <class U> bool operator==(const LookasideAllocator<U>& other) const {
    return lookaside_ == other.lookaside_;
  }

private:
  template <class U> friend class LookasideAllocator;
  std::shared_ptr<Lookaside> lookaside_;
};

} // namespace tk

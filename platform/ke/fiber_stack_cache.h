// Fiber stacks kept for the contexts that come after. Every scheduler keeps the stacks of its
// ended contexts in one, so that a machine starting many contexts does not map, fault in and
// unmap a stack for each. A caller that runs many machines one after another (a sweep of seeds,
// a benchmark of sessions) names one in the machines' configuration, so that each machine's
// contexts take the stacks the machines before it ended with: mapping and unmapping take the
// process's address-space lock and, with a second thread running machines of its own, stop that
// thread for a flush of its address translations. A cache serves one thread at a time and must
// outlive the machines that use it.
#pragma once

#include <cstddef>
#include <vector>

#include "platform/ke/fiber.h"

namespace tk {

class FiberStackCache {
 public:
  FiberStackCache() = default;
  ~FiberStackCache();

  FiberStackCache(const FiberStackCache&) = delete;
  FiberStackCache& operator=(const FiberStackCache&) = delete;

  // A kept stack of `mappingSize` (see Fiber::MappingSize), or none: the fiber then maps its own.
  Fiber::Stack Take(std::size_t mappingSize);
  // A stack no fiber runs on any more: kept while there is room, unmapped otherwise.
  void Give(Fiber::Stack stack);

  // The stacks handed out since the cache was made, and those kept now.
  std::size_t Served() const { return served_; }
  std::size_t Kept() const { return kept_.size(); }

 private:
  // Enough for every context a device session has at once; what a machine had beyond that is
  // unmapped when it ends.
  static constexpr std::size_t kKeptStacks = 16;

  std::vector<Fiber::Stack> kept_;
  std::size_t served_ = 0;
};

} // namespace tk

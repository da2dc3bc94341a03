/*
 * Recycles stacks by exact mapping size: Give adds to the vector, Take removes from it, and the
 * destructor unmaps the rest.
 */
#include "platform/ke/fiber_stack_cache.h"

#include <algorithm>
#include <cassert>

namespace tk {

FiberStackCache::~FiberStackCache() {
  for (Fiber::Stack stack : kept_)
    Fiber::Unmap(stack);
}

Fiber::Stack FiberStackCache::Take(std::size_t mappingSize) {
  auto kept = std::find_if(kept_.begin(), kept_.end(),
                           [&](const Fiber::Stack& stack) { return stack.mappingSize == mappingSize; });
  if (kept == kept_.end())
    return {};
  // Copied first because erase invalidates the iterator; the caller then owns the mapping.
  const Fiber::Stack stack = *kept;
  kept_.erase(kept);
  ++served_;
  return stack;
}

void FiberStackCache::Give(Fiber::Stack stack) {
  assert(stack.mapping != nullptr && "only a mapped stack is given back");
  if (kept_.size() < kKeptStacks)
    kept_.push_back(stack);
  else
    Fiber::Unmap(stack);
}

} // namespace tk

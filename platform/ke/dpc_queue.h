#pragma once

#include <cstddef>
#include <deque>

#include "platform/ke/wait_queue.h"

struct _KDPC;

namespace tk {

class Context;
class Machine;

// The processor's DPC queue and the DPC context that drains it: each queued DPC's routine runs
// at DISPATCH_LEVEL, in queue order, one at a time. A DPC is in the queue at most once.
class DpcQueue {
public:
  explicit DpcQueue(Machine& machine);

  DpcQueue(const DpcQueue&) = delete;
  DpcQueue& operator=(const DpcQueue&) = delete;

  // Queues the DPC with its two system arguments, at the tail or, for a high-importance DPC,
  // at the head; false (and the arguments left as they were) when it is already queued.
  bool Insert(_KDPC* dpc, void* systemArgument1, void* systemArgument2);
  // Takes a queued DPC out; false when it was not queued.
  bool Remove(_KDPC* dpc);
  bool IsQueued(const _KDPC* dpc) const;
  // The same, from the queue itself rather than from the DPC's own memory.
  bool Contains(const _KDPC* dpc) const;
  std::size_t Size() const { return queue_.size(); }
  // The DPCs queued, and the one whose routine runs now (null when none).
  const std::deque<_KDPC*>& Queued() const { return queue_; }
  const _KDPC* Running() const { return running_; }
  Context& DpcContext() { return *context_; }

private:
  void DpcMain();
  void RunOne(_KDPC* dpc);

  Machine& machine_;
  std::deque<_KDPC*> queue_;
  WaitQueue idle_;
  Context* context_ = nullptr;
  _KDPC* running_ = nullptr;
};

} // namespace tk

#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "platform/ke/wait_queue.h"

namespace tk {

class Context;
class Machine;

// The system's worker threads: queued work runs at PASSIVE_LEVEL on one of a few worker
// contexts, first queued first taken. With more than one worker two work items can interleave,
// as they may on the platform. IoQueueWorkItem queues here; so may any platform component that
// needs something done at PASSIVE_LEVEL.
class WorkQueue {
public:
  static constexpr std::size_t kWorkers = 2;

  explicit WorkQueue(Machine& machine);

  WorkQueue(const WorkQueue&) = delete;
  WorkQueue& operator=(const WorkQueue&) = delete;

  // Queues `work`; `what` names it in reports. After `work` returns the worker checks that it
  // left PASSIVE_LEVEL as it found it (0xE1) and holds no spin lock.
  void Queue(std::string what, std::function<void()> work);
  std::size_t Pending() const { return queue_.size(); }
  // What is queued and not yet taken, oldest first.
  std::vector<std::string> PendingNames() const;

private:
  struct Work {
    std::string what;
    std::function<void()> run;
  };

  void WorkerMain();

  Machine& machine_;
  std::deque<Work> queue_;
  WaitQueue idle_;
  std::vector<Context*> workers_;
};

} // namespace tk

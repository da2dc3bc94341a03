#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "platform/ke/wait_queue.h"

namespace tk {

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

  // Queues `work`; `what` names it in reports, `routine` (the driver's routine, if any) goes
  // into the bug check when the work returns at another IRQL than PASSIVE_LEVEL (0xE1).
  void Queue(std::string what, std::uintptr_t routine, std::function<void()> work);
  // Work queued or running.
  std::size_t Pending() const;
  // What is running, then what is queued, oldest first.
  std::vector<std::string> PendingNames() const;
  // Bug checks 0xC4 0xF003 for work still queued or running at machine teardown.
  void CheckAtTeardown() const;
  // Work queued or running whose routine lies in [begin, end), as a driver image is.
  struct PendingWork {
    std::string what;
    std::uintptr_t routine = 0;
    bool running = false;
  };
  std::vector<PendingWork> PendingIn(std::uintptr_t begin, std::uintptr_t end) const;

private:
  struct Work {
    std::string what;
    std::uintptr_t routine;
    std::function<void()> run;
  };

  void WorkerMain(std::size_t worker);

  std::deque<Work> queue_;
  WaitQueue idle_;
  // What each worker runs now, and its routine; empty while it idles.
  std::vector<std::string> running_;
  std::vector<std::uintptr_t> runningRoutines_;
};

} // namespace tk

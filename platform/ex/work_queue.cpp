/*
 * Keeps a first-in, first-out list of callbacks and runs them on worker contexts that the
 * constructor spawns. Queue appends an item and wakes one worker; WorkerMain takes the item off
 * the queue, notes it in its own slots of running_ and runningRoutines_, runs it and clears the
 * slots. The reporting methods read queue and slots together, an empty name meaning an idle
 * worker, so work that has left the queue but not finished still shows.
 */
#include "platform/ex/work_queue.h"

#include <cassert>

#include "platform/ke/context.h"
#include "platform/ke/scheduler.h"
#include "platform/ke/timeline.h"
#include "platform/ke/trace.h"
#include "platform/machine/machine.h"
#include "platform/verifier/bugcheck.h"

namespace tk {

WorkQueue::WorkQueue(Machine& machine) : running_(kWorkers), runningRoutines_(kWorkers) {
  for (std::size_t worker = 0; worker < kWorkers; ++worker) {
    ContextOptions options;
    options.kind = ContextKind::Worker;
    options.name = "worker " + std::to_string(worker + 1);
    options.lifetime = ContextLifetime::Service;
    // A worker writes its slots by index, so both vectors have their full size before the first
    // Spawn. The lambda holds `this`: the queue has to outlive its workers.
    machine.Scheduler().Spawn(std::move(options), [this, worker] { WorkerMain(worker); });
  }
}

void WorkQueue::Queue(std::string what, std::uintptr_t routine, std::function<void()> work) {
  // Work items are few per device; a queue this long means something requeues without end.
  assert(queue_.size() < 100'000 && "the work queue runs away");
  queue_.push_back(Work{std::move(what), routine, std::move(work)});
  idle_.WakeOne();
}

std::size_t WorkQueue::Pending() const {
  std::size_t count = queue_.size();
  for (const std::string& what : running_)
    count += what.empty() ? 0 : 1;
  return count;
}

void WorkQueue::CheckAtTeardown() const {
  // Pending and PendingNames count by the same rule, so a nonzero count guarantees that front()
  // has an element.
  if (Pending() != 0)
    BugCheckF(bugcheck::kDriverVerifierDetectedViolation, violation::kWorkItemQueuedAtTeardown, Pending(), 0, 0,
              "%zu work items are still queued or running when the machine is torn down, first: %s",
              Pending(), PendingNames().front().c_str());
}

std::vector<std::string> WorkQueue::PendingNames() const {
  std::vector<std::string> names;
  for (const std::string& what : running_) {
    if (!what.empty())
      names.push_back(what + " (running)");
  }
  for (const Work& work : queue_)
    names.push_back(work.what);
  return names;
}

std::vector<WorkQueue::PendingWork> WorkQueue::PendingIn(std::uintptr_t begin, std::uintptr_t end) const {
  std::vector<PendingWork> found;
  // The end is exclusive: for 0x1000 to 0x2000, a routine at 0x1FFF is found and one at 0x2000 is
  // not.
  auto inside = [&](std::uintptr_t routine) { return routine >= begin && routine < end; };
  for (std::size_t worker = 0; worker < kWorkers; ++worker) {
    if (!running_[worker].empty() && inside(runningRoutines_[worker]))
      found.push_back({running_[worker], runningRoutines_[worker], true});
  }
  for (const Work& work : queue_) {
    if (inside(work.routine))
      found.push_back({work.what, work.routine, false});
  }
  return found;
}

void WorkQueue::WorkerMain(std::size_t worker) {
  Context& self = CurrentContext();
  do {
    // Tested before the first wait, for work queued before this worker ran, and after each wake,
    // as the other worker may have emptied the queue.
    while (!queue_.empty()) {
      Work work = std::move(queue_.front());
      queue_.pop_front();
      // Copied, not moved: the trace, the timeline and the bug check below still need the name.
      running_[worker] = work.what;
      runningRoutines_[worker] = work.routine;
      TraceF("%s runs", work.what.c_str());
      {
        TimelineCallScope call([&] {
          TimelineCall item;
          item.kind = TimelineCallKind::WorkItem;
          item.what = work.what;
          return item;
        });
        work.run();
      }
      if (self.CurrentIrql() != kPassiveLevel)
        BugCheckF(bugcheck::kWorkerThreadReturnedAtBadIrql, work.routine, self.CurrentIrql(), 0, 0,
                  "%s returned at %s", work.what.c_str(), IrqlName(self.CurrentIrql()));
      running_[worker].clear();
      runningRoutines_[worker] = 0;
    }
  } while (idle_.WaitIdle("waiting for work"));
}

} // namespace tk

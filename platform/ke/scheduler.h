#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ke/context.h"
#include "platform/ke/fiber_stack_cache.h"
#include "platform/ke/random.h"
#include "platform/ke/run_result.h"
#include "platform/ke/virtual_time.h"

namespace tk {

class Machine;

// How the next context is chosen at a preemption point.
enum class SchedulingPolicy : std::uint8_t {
  // At every preemption point the seeded generator picks among the running context and the
  // ready ones: contexts interleave as they would on a multiprocessor.
  Random,
  // No preemption: the running context keeps the processor until it blocks, yields or ends;
  // then the context that became ready first runs. For tests that need one exact order.
  RunUntilBlocked,
};

// Bounds on one run, so that a livelock ends with a report instead of hanging the test.
struct RunLimits {
  std::uint64_t maxPreemptionPoints = 50'000'000;
  // Virtual time, 100 ns units, after which the clock is not advanced any more: an hour,
  // far beyond any device session, short enough that a periodic timer ticking under a stuck
  // thread ends the run in well under a second.
  std::int64_t maxTime = 3600 * kSecond;
};

// Runs the machine's contexts one at a time. Switches happen only at preemption points
// (every kernel service calls Preempt through EnterService) and when a context blocks or ends.
// The scheduler loop itself runs on the host context; contexts hand over to each other
// directly and come back to the loop only when nothing else can run, so the loop can move
// virtual time forward, notice the end of the run or report a deadlock.
class Scheduler {
public:
  // Ended contexts' stacks go to `stacks` and new contexts take theirs from it; without one the
  // scheduler keeps them in a cache of its own.
  Scheduler(Machine& machine, std::uint64_t seed, SchedulingPolicy policy,
            FiberStackCache* stacks = nullptr);
  ~Scheduler();

  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Creates a context that is ready at once; it first runs in a later Run (or, during a run,
  // at a later switch). Long-lived components (the hub, the host controller, a system thread)
  // create theirs with ContextLifetime::Service.
  Context& Spawn(ContextOptions options, std::function<void()> body);

  // The running context; the host context outside a run and in the scheduler loop.
  Context& Current() { return *current_; }
  Context& Host() { return *host_; }
  bool InRun() const { return inRun_; }
  SchedulingPolicy Policy() const { return policy_; }

  // A preemption point: under the Random policy the generator may switch to another ready
  // context. A no-op on the host context.
  void Preempt();
  // Something from outside the machine's contexts (a device pulled out, a decision of the PnP
  // manager) that comes at exactly one point of a run: when the machine's point-th preemption
  // point (counted as PreemptionPoints counts them) is reached, a context is spawned and runs
  // at once, before the context that reached the point goes on. One such arrival is pending at
  // a time; a point the machine never reaches spawns nothing.
  void SpawnAtPreemptionPoint(std::uint64_t point, ContextOptions options, std::function<void()> body);
  // Offers the processor under either policy: the caller goes behind every ready context.
  void Yield();
  // Blocks the running context until Wake is called for it; `reason` says what it waits for,
  // for the deadlock report. Must not be called on the host context.
  void Block(BlockReason reason);
  // The same for a service context that waits for work: at the machine's end, ShutDown wakes
  // it with ShuttingDown() true, and the context then returns from its body.
  void BlockIdle(BlockReason reason);
  bool ShuttingDown() const { return shuttingDown_; }

  // The machine's end: every service context in an idle wait runs to the end of its body. After
  // a stopped run (a bug check, a deadlock, a limit) every other unfinished context is abandoned
  // where it is; after completed runs none may be blocked elsewhere. Nothing runs afterwards.
  void ShutDown();
  // Makes a blocked context ready. Waking the running context makes its next Block return at
  // once; waking a ready or finished one does nothing.
  void Wake(Context& context);

  // Runs until every Scenario context is done and nothing is ready, until a bug check, or
  // until nothing can run and no timer is due (a deadlock).
  RunResult Run(const RunLimits& limits);

  // Queues a kernel APC to `target`, as the I/O manager queues the end of a request to the
  // thread that made it. It runs on `target` only while that context is at PASSIVE_LEVEL: at
  // once when `target` is the running context, else at its next preemption point, or in the
  // middle of a wait, which goes on afterwards unless the APC satisfied it. A context blocked
  // at APC_LEVEL or above gets none until it lowers its IRQL, so a wait there for what an APC
  // would signal never ends. The host context, which has no run of its own, gets its APCs at
  // once on whatever context queues them.
  void QueueKernelApc(Context& target, std::function<void()> routine);
  // Runs the running context's pending APCs if its IRQL allows.
  void DeliverApcs();

  // Pageable memory is paged out while the running context is at DISPATCH_LEVEL or above, as
  // the platform's verifier pages it out whenever the level is raised: `handler` is told each
  // time that changes (true: paged out), and the memory's owner makes it untouchable meanwhile.
  // One handler per machine.
  void SetPageableMemoryHandler(std::function<void(bool pagedOut)> handler);
  // The running context's level or the running context changed.
  void UpdatePageableMemory();

  // Called by the bug check on a context: stops the run, which returns the recorded report.
  // The other contexts are abandoned where they are.
  [[noreturn]] void AbandonRun();

  // How the run that stopped the machine ended (a bug check, a deadlock, a limit): nothing runs
  // after it, and every later Run returns it again.
  const std::optional<RunResult>& StopRecord() const { return stopped_; }

  std::uint64_t Switches() const { return switches_; }
  std::uint64_t PreemptionPoints() const { return preemptionPoints_; }
  // Every context ever spawned, in spawn order (the host first).
  const std::vector<std::unique_ptr<Context>>& Contexts() const { return contexts_; }
  // "stack of main-0x1F0" for an address on a context's stack, else empty.
  std::string NameStackAddress(std::uintptr_t address) const;

private:
  static void ContextMain(void* context);
  void SwitchTo(Context& next);
  // Switches away from the running context after it blocked, ended or yielded: to the
  // first ready context or, when there is none, to the scheduler loop.
  void Reschedule();
  // Moves virtual time to the next event when the loop would do just that; false otherwise.
  bool AdvanceToNextEvent();
  Context* PopReady();
  Context* PopRandomReady();
  bool ScenarioDone() const;
  DeadlockReport MakeDeadlockReport() const;
  void ReleaseFinishedStacks();
  // At the end of a machine whose runs completed, every blocked context must be in an idle
  // wait; one blocked elsewhere is reported and the process stops.
  void RequireOnlyIdleWaits() const;
  void Stop(RunResult result);
  // Spawns the arrival due at this point and switches to it.
  void Arrive();

  Machine& machine_;
  Random random_;
  SchedulingPolicy policy_;
  std::vector<std::unique_ptr<Context>> contexts_;
  // Contexts that ended and still hold their stacks, so that releasing them costs what ended,
  // not every context a long-lived machine ever had.
  std::vector<Context*> finishedWithStacks_;
  // Stacks of ended contexts, for the next ones this machine (or, through the caller's cache,
  // a later machine) starts.
  FiberStackCache ownStacks_;
  FiberStackCache& stacks_;
  std::vector<Context*> ready_;
  Context* host_ = nullptr;
  Context* current_ = nullptr;
  Context* lastTraced_ = nullptr;
  bool inRun_ = false;
  std::function<void(bool)> pageableMemoryHandler_;
  bool pageableMemoryPagedOut_ = false;
  bool shuttingDown_ = false;
  std::string limitExceeded_;
  std::optional<RunResult> stopped_;
  std::size_t liveScenarioContexts_ = 0;
  std::uint64_t runStartPoints_ = 0;
  std::uint64_t switches_ = 0;
  std::uint64_t preemptionPoints_ = 0;
  RunLimits limits_;
  struct Arrival {
    ContextOptions options;
    std::function<void()> body;
  };
  // The point of the pending arrival; none pending when it is beyond any point.
  std::uint64_t arrivalPoint_ = UINT64_MAX;
  Arrival arrival_;
};

// The running context of the current machine.
Context& CurrentContext();
// A preemption point on the current machine.
void Preempt();

} // namespace tk

// The scheduler: interleaving at preemption points, determinism per seed, the exact-order
// policy, the end of a run, deadlock and livelock reports.

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/ke/clock.h"
#include "platform/ke/fiber_stack_cache.h"
#include "platform/ke/scheduler.h"
#include "platform/ke/services.h"
#include "platform/ke/trace.h"
#include "platform/ke/virtual_time.h"
#include "platform/ke/wait_queue.h"
#include "platform/machine/explorer.h"
#include "platform/machine/machine.h"
#include "platform/pnp/pnp_manager.h"
#include "platform/usb/usb_bus.h"
#include "tests/support/expect.h"

#include "wdm/io.h"

namespace {

// Three threads append their letter around kernel calls: the string is the interleaving.
std::string Interleaving(tk::MachineConfig config, std::string* trace = nullptr) {
  tk::Machine machine(config);
  std::string order;
  for (char letter : {'a', 'b', 'c'}) {
    machine.Spawn(std::string(1, letter), [&order, letter] {
      for (int step = 0; step < 6; ++step) {
        order += letter;
        KeGetCurrentIrql();
      }
    });
  }
  EXPECT_TRUE(tk::RanToCompletion(machine.Run()));
  if (trace != nullptr)
    *trace = machine.Trace().Text();
  return order;
}

TEST(Scheduler, SameSeedGivesTheSameTraceByteForByte) {
  std::string first;
  std::string second;
  Interleaving({.seed = 42}, &first);
  Interleaving({.seed = 42}, &second);
  EXPECT_FALSE(first.empty());
  EXPECT_EQ(first, second);
}

TEST(Scheduler, DifferentSeedsGiveDifferentInterleavings) {
  std::vector<std::string> seen;
  for (std::uint64_t seed = 1; seed <= 8; ++seed) {
    std::string order = Interleaving({.seed = seed});
    EXPECT_EQ(order.size(), 18u);
    if (std::find(seen.begin(), seen.end(), order) == seen.end())
      seen.push_back(order);
  }
  // Eight seeds over 18!/(6!^3) possible orders: all alike would mean the seed is ignored.
  EXPECT_GE(seen.size(), 6u);
}

TEST(Scheduler, RunUntilBlockedRunsEachContextToItsEndInSpawnOrder) {
  std::string order = Interleaving({.seed = 3, .policy = tk::SchedulingPolicy::RunUntilBlocked});
  EXPECT_EQ(order, "aaaaaabbbbbbcccccc");
  EXPECT_EQ(Interleaving({.seed = 99, .policy = tk::SchedulingPolicy::RunUntilBlocked}), order);
}

TEST(Scheduler, YieldHandsOverEvenWithoutPreemption) {
  tk::Machine machine({.policy = tk::SchedulingPolicy::RunUntilBlocked});
  std::string order;
  for (char letter : {'a', 'b'}) {
    machine.Spawn(std::string(1, letter), [&order, letter] {
      for (int step = 0; step < 3; ++step) {
        order += letter;
        tk::CurrentMachine().Scheduler().Yield();
      }
    });
  }
  EXPECT_TRUE(tk::RanToCompletion(machine.Run()));
  EXPECT_EQ(order, "ababab");
}

TEST(Scheduler, ThreadsRunAtPassiveLevelOnContextsOfTheirOwn) {
  tk::Machine machine;
  KIRQL irql = HIGH_LEVEL;
  tk::ContextKind kind = tk::ContextKind::Host;
  EXPECT_TRUE(tk::RanToCompletion(machine.Run([&] {
    irql = KeGetCurrentIrql();
    kind = tk::CurrentContext().Kind();
  })));
  EXPECT_EQ(irql, PASSIVE_LEVEL);
  EXPECT_EQ(kind, tk::ContextKind::Thread);
}

TEST(Scheduler, AContextSpawnedDuringARunRunsInIt) {
  tk::Machine machine;
  bool childRan = false;
  EXPECT_TRUE(tk::RanToCompletion(machine.Run([&] {
    tk::CurrentMachine().Spawn("child", [&] { childRan = true; });
  })));
  EXPECT_TRUE(childRan);
}

TEST(Scheduler, ADeadlockReportNamesEveryBlockedContextItsWaitAndItsLastCalls) {
  tk::Machine machine({.policy = tk::SchedulingPolicy::RunUntilBlocked});
  KEVENT first;
  KEVENT second;
  machine.Spawn("left", [&] {
    KeInitializeEvent(&first, SynchronizationEvent, FALSE);
    KeInitializeEvent(&second, SynchronizationEvent, FALSE);
    KeWaitForSingleObject(&first, Executive, KernelMode, FALSE, nullptr);
  });
  machine.Spawn("right", [&] { KeWaitForSingleObject(&second, Executive, KernelMode, FALSE, nullptr); });
  tk::RunResult result = machine.Run();
  ASSERT_EQ(result.outcome, tk::RunOutcome::Deadlock) << result.Describe();
  std::vector<std::string> scenario;
  for (const tk::BlockedContext& context : result.deadlock.contexts) {
    if (context.lifetime == tk::ContextLifetime::Scenario)
      scenario.push_back(context.name + ": " + context.waitingOn + " after " + context.recentServices.back());
  }
  EXPECT_EQ(scenario, (std::vector<std::string>{
                          "left: KeWaitForSingleObject on event #1 after KeWaitForSingleObject",
                          "right: KeWaitForSingleObject on event #2 after KeWaitForSingleObject",
                      }));
  EXPECT_NE(result.Describe().find("KeInitializeEvent KeInitializeEvent KeWaitForSingleObject"), std::string::npos)
      << result.Describe();
}

TEST(Scheduler, ALivelockEndsAtThePreemptionLimitWithAReport) {
  tk::Machine machine({.limits = {.maxPreemptionPoints = 1000}});
  tk::RunResult result = machine.Run([] {
    for (;;)
      KeGetCurrentIrql();
  });
  ASSERT_EQ(result.outcome, tk::RunOutcome::LimitExceeded) << result.Describe();
  EXPECT_NE(result.limit.find("1000 preemption points"), std::string::npos);
  // The machine stays stopped: another run gives the same result.
  EXPECT_EQ(machine.Run().outcome, tk::RunOutcome::LimitExceeded);
}

TEST(Scheduler, AThreadStuckUnderATickingTimerEndsAtTheTimeLimit) {
  tk::Machine machine({.limits = {.maxTime = tk::kSecond}});
  KTIMER timer;
  KEVENT never;
  tk::RunResult result = machine.Run([&] {
    KeInitializeTimerEx(&timer, NotificationTimer);
    KeInitializeEvent(&never, NotificationEvent, FALSE);
    LARGE_INTEGER due;
    due.QuadPart = -100 * tk::kMillisecond;
    KeSetTimerEx(&timer, due, 100, nullptr);
    KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, nullptr);
  });
  ASSERT_EQ(result.outcome, tk::RunOutcome::LimitExceeded) << result.Describe();
  EXPECT_NE(result.limit.find("virtual time"), std::string::npos);
  EXPECT_EQ(machine.Clock().Now(), tk::kSecond);
  EXPECT_NE(result.Describe().find("main (thread): KeWaitForSingleObject on event #1"), std::string::npos)
      << result.Describe();
}

TEST(Scheduler, TimePassesOnlyWhenNothingCanRun) {
  tk::Machine machine;
  ULONGLONG before = 0;
  ULONGLONG after = 0;
  EXPECT_TRUE(tk::RanToCompletion(machine.Run([&] {
    before = KeQueryInterruptTime();
    for (int i = 0; i < 100; ++i)
      KeGetCurrentIrql();
    after = KeQueryInterruptTime();
  })));
  EXPECT_EQ(before, 0u);
  EXPECT_EQ(after, 0u);
}

TEST(Scheduler, TwoMachinesLiveInOneProcess) {
  tk::Machine first({.seed = 1});
  tk::Machine second({.seed = 2});
  LARGE_INTEGER delay;
  delay.QuadPart = -50'000;
  {
    tk::MachineScope scope(first);
    EXPECT_TRUE(tk::RanToCompletion(first.Run([&] { KeDelayExecutionThread(KernelMode, FALSE, &delay); })));
  }
  EXPECT_EQ(first.Clock().Now(), 50'000);
  EXPECT_EQ(second.Clock().Now(), 0);
  EXPECT_TRUE(tk::RanToCompletion(second.Run([] { KeGetCurrentIrql(); })));
  EXPECT_EQ(second.Clock().Now(), 0);
}

// Every fiber stack still mapped shows as lines of its own here (the stack and its guard page).
std::size_t MappingCount() {
  std::ifstream maps("/proc/self/maps");
  return static_cast<std::size_t>(
      std::count(std::istreambuf_iterator<char>(maps), std::istreambuf_iterator<char>(), '\n'));
}

VOID NTAPI CountDpc(PKDPC, PVOID context, PVOID, PVOID) { ++*static_cast<int*>(context); }

struct QueuedWork {
  PIO_WORKITEM item = nullptr;
  int runs = 0;
};

VOID NTAPI CountWorkAndFree(PDEVICE_OBJECT, PVOID context) {
  auto* work = static_cast<QueuedWork*>(context);
  ++work->runs;
  IoFreeWorkItem(work->item);
}

// A small session that wakes each long-lived context of a machine at least once: the PnP
// manager's thread, the USB hub, a worker, the DPC context and the clock. `spawned` counts the
// contexts the machine started, its teardown's among them.
void RunWithEveryServiceContext(std::uint64_t seed, tk::FiberStackCache* stacks = nullptr,
                                std::size_t* spawned = nullptr) {
  tk::Machine machine({.seed = seed, .stacks = stacks});
  tk::usb::UsbBus& bus = machine.Component<tk::usb::UsbBus>();
  bool ranOnHub = false;
  int dpcRuns = 0;
  QueuedWork work;
  KDPC dpc;
  ASSERT_TRUE(tk::RanToCompletion(machine.Run([&] {
    tk::CurrentMachine().Component<tk::PnpManager>().WaitUntilIdle();
    bus.RunOnHub([&ranOnHub] { ranOnHub = true; });
    KeInitializeDpc(&dpc, CountDpc, &dpcRuns);
    KeInsertQueueDpc(&dpc, nullptr, nullptr);
    work.item = IoAllocateWorkItem(nullptr);
    IoQueueWorkItem(work.item, CountWorkAndFree, DelayedWorkQueue, &work);
    LARGE_INTEGER interval;
    interval.QuadPart = -tk::kMillisecond;
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
  })));
  EXPECT_TRUE(ranOnHub);
  EXPECT_EQ(dpcRuns, 1);
  EXPECT_EQ(work.runs, 1);
  if (spawned == nullptr)
    return;
  EXPECT_TRUE(machine.TearDown().Completed());
  *spawned = machine.Scheduler().Contexts().size() - 1;
}

TEST(Scheduler, MachinesThatRanToCompletionLeaveNoStackMapped) {
  // The first machine maps what the process keeps anyway (allocator arenas, sanitizer tables).
  RunWithEveryServiceContext(0);
  std::size_t before = MappingCount();
  constexpr std::size_t kMachines = 500;
  for (std::uint64_t seed = 1; seed <= kMachines; ++seed)
    RunWithEveryServiceContext(seed);
  // One stack left behind per machine would add at least a line each.
  EXPECT_LT(MappingCount() - std::min(before, MappingCount()), kMachines / 10);
}

// Machines one after another through one cache: the first maps the stacks, each later one runs
// every context it starts on a stack the machines before it ended with, and the cache's end
// unmaps them.
TEST(Scheduler, MachinesSharingAStackCacheRunOnTheStacksOfTheFirst) {
  RunWithEveryServiceContext(0);
  const std::size_t before = MappingCount();
  std::size_t kept = 0;
  {
    tk::FiberStackCache stacks;
    RunWithEveryServiceContext(7, &stacks);
    kept = stacks.Kept();
    ASSERT_GT(kept, 0u);
    for (int machine = 0; machine < 20; ++machine) {
      const std::size_t served = stacks.Served();
      std::size_t spawned = 0;
      // The same seed, so that each machine has as many contexts at once as the first had.
      RunWithEveryServiceContext(7, &stacks, &spawned);
      EXPECT_EQ(stacks.Served() - served, spawned) << "machine " << machine;
      EXPECT_EQ(stacks.Kept(), kept) << "machine " << machine;
    }
  }
  // Each kept stack is two lines (the stack and its guard page).
  EXPECT_LT(MappingCount() - std::min(before, MappingCount()), 2 * kept);
}

TEST(SchedulerDeathTest, AContextBlockedOutsideAnIdleWaitWhenACompletedMachineEndsIsReported) {
  EXPECT_DEATH(
      {
        tk::WaitQueue never;
        tk::Machine machine;
        tk::ContextOptions options;
        options.name = "stuck service";
        options.lifetime = tk::ContextLifetime::Service;
        machine.Scheduler().Spawn(std::move(options), [&never] { never.Wait("work that never comes"); });
        EXPECT_TRUE(tk::RanToCompletion(machine.Run()));
      },
      "context stuck service is still blocked \\(work that never comes\\)");
}

TEST(Explorer, ReportsExactlyTheSeedsWhoseInterleavingFails) {
  // The scenario "fails" when b runs before a has started: which seeds do is the generator's
  // business, but the explorer must report exactly those, and each must replay.
  auto scenario = [](tk::Machine& machine) -> std::string {
    std::string order;
    machine.Spawn("a", [&] {
      KeGetCurrentIrql();
      order += 'a';
    });
    machine.Spawn("b", [&] {
      KeGetCurrentIrql();
      order += 'b';
    });
    tk::RunResult result = machine.Run();
    if (!result.Completed())
      return result.Describe();
    return order == "ba" ? "b before a" : "";
  };
  tk::ExplorationReport report = tk::Explore({}, 1, 40, scenario);
  EXPECT_EQ(report.runs, 40u);
  ASSERT_FALSE(report.failures.empty());
  ASSERT_LT(report.failures.size(), 40u);
  for (const tk::ExplorationFailure& failure : report.failures) {
    EXPECT_EQ(failure.what, "b before a");
    tk::ExplorationReport replay = tk::Explore({}, failure.seed, 1, scenario);
    EXPECT_EQ(replay.failures.size(), 1u) << "seed " << failure.seed << " does not replay";
  }
}

TEST(Explorer, CountsAFailedTeardownCheckAsAFailure) {
  tk::ExplorationReport report = tk::Explore({}, 1, 2, [](tk::Machine& machine) -> std::string {
    machine.Run([] { ExAllocatePoolWithTag(NonPagedPool, 8, 0x6B61654C); });
    return "";
  });
  ASSERT_EQ(report.failures.size(), 2u);
  EXPECT_NE(report.failures[0].what.find("teardown"), std::string::npos);
  EXPECT_NE(report.failures[0].what.find("'Leak'"), std::string::npos) << report.failures[0].what;
}

} // namespace

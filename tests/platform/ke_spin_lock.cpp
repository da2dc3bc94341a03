// Spin locks: exclusion between contexts that interleave inside the critical section, the
// IRQL they raise to and restore, and contention in the deadlock report.

#include <string>

#include <gtest/gtest.h>

#include "platform/ke/services.h"
#include "platform/machine/machine.h"
#include "tests/support/expect.h"

namespace {

// Three contexts increment a counter in two steps with a kernel call in between, where the
// scheduler may switch; returns the final count (60 when no update is lost).
int CountWithThreeIncrementers(std::uint64_t seed, bool locked) {
  tk::Machine machine({.seed = seed});
  KSPIN_LOCK lock;
  int counter = 0;
  machine.Run([&] { KeInitializeSpinLock(&lock); });
  for (int context = 0; context < 3; ++context) {
    machine.Spawn("incrementer " + std::to_string(context), [&] {
      for (int step = 0; step < 20; ++step) {
        KIRQL old = PASSIVE_LEVEL;
        if (locked)
          KeAcquireSpinLock(&lock, &old);
        int seen = counter;
        KeGetCurrentIrql();
        counter = seen + 1;
        if (locked)
          KeReleaseSpinLock(&lock, old);
      }
    });
  }
  EXPECT_TRUE(tk::RanToCompletion(machine.Run()));
  return counter;
}

TEST(SpinLock, NoUpdateIsLostUnderTheLockWhateverTheInterleaving) {
  for (std::uint64_t seed = 1; seed <= 10; ++seed)
    EXPECT_EQ(CountWithThreeIncrementers(seed, true), 60) << "seed " << seed;
}

TEST(SpinLock, WithoutTheLockTheSameInterleavingsLoseUpdates) {
  // The control for the test above: the contexts do interleave inside the section.
  int lost = 0;
  for (std::uint64_t seed = 1; seed <= 10; ++seed)
    lost += CountWithThreeIncrementers(seed, false) < 60 ? 1 : 0;
  EXPECT_GT(lost, 0);
}

TEST(SpinLock, RaisesToDispatchLevelAndRestoresTheCallersLevel) {
  tk::Machine machine;
  KSPIN_LOCK lock;
  KIRQL old = HIGH_LEVEL;
  KIRQL inside = PASSIVE_LEVEL;
  KIRQL after = HIGH_LEVEL;
  KSPIN_LOCK wordWhileHeld = 0;
  EXPECT_TRUE(tk::RanToCompletion(machine.Run([&] {
    KeInitializeSpinLock(&lock);
    KeAcquireSpinLock(&lock, &old);
    inside = KeGetCurrentIrql();
    wordWhileHeld = lock;
    KeReleaseSpinLock(&lock, old);
    after = KeGetCurrentIrql();
  })));
  EXPECT_EQ(old, PASSIVE_LEVEL);
  EXPECT_EQ(inside, DISPATCH_LEVEL);
  EXPECT_EQ(after, PASSIVE_LEVEL);
  EXPECT_NE(wordWhileHeld, 0u);
  EXPECT_EQ(lock, 0u);
}

TEST(SpinLock, LocksTakenInOppositeOrdersDeadlockWithTheHoldersNamed) {
  tk::Machine machine({.policy = tk::SchedulingPolicy::RunUntilBlocked});
  KSPIN_LOCK first;
  KSPIN_LOCK second;
  machine.Spawn("left", [&] {
    KeInitializeSpinLock(&first);
    KeInitializeSpinLock(&second);
    KIRQL old;
    KeAcquireSpinLock(&first, &old);
    tk::CurrentMachine().Scheduler().Yield();
    KIRQL ignored;
    KeAcquireSpinLock(&second, &ignored);
  });
  machine.Spawn("right", [&] {
    KIRQL old;
    KeAcquireSpinLock(&second, &old);
    KIRQL ignored;
    KeAcquireSpinLock(&first, &ignored);
  });
  tk::RunResult result = machine.Run();
  ASSERT_EQ(result.outcome, tk::RunOutcome::Deadlock) << result.Describe();
  std::string report = result.deadlock.ToString();
  EXPECT_NE(report.find("left (thread): KeAcquireSpinLock on spin lock #2, held by right"), std::string::npos)
      << report;
  EXPECT_NE(report.find("right (thread): KeAcquireSpinLock on spin lock #1, held by left"), std::string::npos)
      << report;
}

} // namespace

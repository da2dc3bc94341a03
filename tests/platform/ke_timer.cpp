// Timers: due times, periods, cancellation, re-arming, timers as waitable objects, and the
// DPC a timer queues at each expiry.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/ke/clock.h"
#include "platform/ke/services.h"
#include "platform/ke/virtual_time.h"
#include "platform/machine/machine.h"
#include "tests/support/expect.h"

namespace {

using tk::kMillisecond;

// The timer and the DPC are used by address once armed or queued, and RecordExpiry gets the whole
// fixture as its context, so it has to outlive the run.
struct Fixture {
  KTIMER timer;
  KDPC dpc;
  std::vector<std::int64_t> expiries; // virtual time of each DPC run, in ms
};

// Interrupt time starts at zero with the machine and counts in the unit of kMillisecond, so the
// division gives whole milliseconds and drops any rest: a DPC that runs 15 ms into the run records
// 15.
VOID NTAPI RecordExpiry(PKDPC, PVOID context, PVOID, PVOID) {
  auto* fixture = static_cast<Fixture*>(context);
  fixture->expiries.push_back(static_cast<std::int64_t>(KeQueryInterruptTime()) / kMillisecond);
}

// A negative interval is relative to now, where a positive one would be an absolute system time.
// SleepMs(5) passes -5 * kMillisecond.
void SleepMs(LONGLONG ms) {
  LARGE_INTEGER delay;
  delay.QuadPart = -ms * kMillisecond;
  KeDelayExecutionThread(KernelMode, FALSE, &delay);
}

// A run ends when its threads are done: time does not move on for timers nobody waits for,
// so each case's thread stays until `cancelAtMs` and then cancels the timer.
struct PeriodCase {
  const char* name;
  LONGLONG dueMs;
  LONG periodMs;
  LONGLONG cancelAtMs;
  BOOLEAN expectedCancelResult; // what KeCancelTimer returns
  std::vector<std::int64_t> expectedExpiries;
};

class TimerPeriod : public ::testing::TestWithParam<PeriodCase> {};

TEST_P(TimerPeriod, QueuesItsDpcAtEachExpiryUntilCancelled) {
  const PeriodCase& c = GetParam();
  tk::Machine machine;
  Fixture fixture;
  // Neither TRUE nor FALSE, so a body that never got as far as the cancel fails the comparison in
  // every case.
  BOOLEAN cancelled = 2;
  tk::RunResult result = machine.Run([&] {
    KeInitializeTimerEx(&fixture.timer, NotificationTimer);
    KeInitializeDpc(&fixture.dpc, RecordExpiry, &fixture);
    LARGE_INTEGER due;
    due.QuadPart = -c.dueMs * kMillisecond;
    EXPECT_FALSE(KeSetTimerEx(&fixture.timer, due, c.periodMs, &fixture.dpc));
    SleepMs(c.cancelAtMs);
    cancelled = KeCancelTimer(&fixture.timer);
  });
  EXPECT_TRUE(tk::RanToCompletion(result));
  EXPECT_EQ(fixture.expiries, c.expectedExpiries);
  EXPECT_EQ(cancelled, c.expectedCancelResult);
  // A timer left armed is a leak the teardown reports; every case here ends disarmed.
  EXPECT_TRUE(tk::RanToCompletion(machine.TearDown()));
}

// PeriodicUntilCancelled expires at 5 and then every 10 ms, at 15, 25 and 35; the cancel at 38
// finds it armed for 45 and returns TRUE. In the last case the expiry at 30 comes before the
// thread wakes at 30, so it is recorded, and the period has armed the timer again for 40.
INSTANTIATE_TEST_SUITE_P(
    Cases, TimerPeriod,
    ::testing::Values(PeriodCase{"OneShotExpiresOnce", 10, 0, 50, FALSE, {10}},
                      PeriodCase{"PeriodicUntilCancelled", 5, 10, 38, TRUE, {5, 15, 25, 35}},
                      PeriodCase{"CancelledBeforeItsDueTime", 10, 0, 5, TRUE, {}},
                      PeriodCase{"CancelAfterAOneShotExpiredFindsItDisarmed", 10, 0, 20, FALSE, {10}},
                      PeriodCase{"CancelledAtTheSameTimeAsAnExpiryAfterIt", 10, 10, 30, TRUE, {10, 20, 30}}),
    [](const ::testing::TestParamInfo<PeriodCase>& info) { return std::string(info.param.name); });

TEST(Timer, AnAbsoluteDueTimeIsASystemTime) {
  tk::Machine machine;
  Fixture fixture;
  EXPECT_TRUE(tk::RanToCompletion(machine.Run([&] {
    SleepMs(2);
    KeInitializeTimer(&fixture.timer);
    KeInitializeDpc(&fixture.dpc, RecordExpiry, &fixture);
    LARGE_INTEGER due;
    KeQuerySystemTime(&due);
    // Positive, so an absolute system time. Read 2 ms into the run and moved on by 7 ms, it falls
    // at 9 ms; the sleep that follows lasts until 12 ms and so covers the expiry.
    due.QuadPart += 7 * kMillisecond;
    KeSetTimer(&fixture.timer, due, &fixture.dpc);
    SleepMs(10);
  })));
  EXPECT_EQ(fixture.expiries, (std::vector<std::int64_t>{9}));
}

TEST(Timer, SettingAnArmedTimerAgainReplacesItsDueTimeAndSaysItWasArmed) {
  tk::Machine machine;
  Fixture fixture;
  BOOLEAN second = FALSE;
  EXPECT_TRUE(tk::RanToCompletion(machine.Run([&] {
    KeInitializeTimerEx(&fixture.timer, NotificationTimer);
    KeInitializeDpc(&fixture.dpc, RecordExpiry, &fixture);
    LARGE_INTEGER due;
    due.QuadPart = -10 * kMillisecond;
    KeSetTimerEx(&fixture.timer, due, 0, &fixture.dpc);
    SleepMs(5);
    // The relative due time counts from this second call, at 5 ms, so the timer now expires at 15
    // ms. The sleep lasts to 25 ms: had the first due time survived, an entry of 10 would show up
    // too.
    second = KeSetTimerEx(&fixture.timer, due, 0, &fixture.dpc);
    SleepMs(20);
  })));
  EXPECT_TRUE(second);
  EXPECT_EQ(fixture.expiries, (std::vector<std::int64_t>{15}));
  EXPECT_FALSE(fixture.timer.Header.Inserted);
}

struct WaitableCase {
  const char* name;
  TIMER_TYPE type;
  int waiters;
  int expectedReleased;
  LONG expectedState;
};

class TimerWaiters : public ::testing::TestWithParam<WaitableCase> {};

TEST_P(TimerWaiters, AnExpiryReleasesWaitersAsTheTimerTypeAllows) {
  const WaitableCase& c = GetParam();
  tk::Machine machine;
  KTIMER timer;
  int released = 0;
  // This run only arms the timer. It ends at once, with time still at zero, so the waiters spawned
  // afterwards find the timer armed and not yet expired.
  machine.Run([&] {
    KeInitializeTimerEx(&timer, c.type);
    LARGE_INTEGER due;
    due.QuadPart = -4 * kMillisecond;
    KeSetTimerEx(&timer, due, 0, nullptr);
  });
  for (int waiter = 0; waiter < c.waiters; ++waiter) {
    machine.Spawn("waiter " + std::to_string(waiter), [&] {
      KeWaitForSingleObject(&timer, Executive, KernelMode, FALSE, nullptr);
      EXPECT_EQ(KeQueryInterruptTime(), static_cast<ULONGLONG>(4 * kMillisecond));
      ++released;
    });
  }
  tk::RunResult result = machine.Run();
  EXPECT_EQ(released, c.expectedReleased);
  EXPECT_EQ(timer.Header.SignalState, c.expectedState);
  // A synchronization timer is reset by the one waiter it releases, so the other two of three wait
  // for good and the run ends as a deadlock.
  EXPECT_EQ(result.outcome, c.expectedReleased == c.waiters ? tk::RunOutcome::Completed : tk::RunOutcome::Deadlock)
      << result.Describe();
}

INSTANTIATE_TEST_SUITE_P(Cases, TimerWaiters,
                         ::testing::Values(WaitableCase{"NotificationTimerReleasesAll", NotificationTimer, 3, 3, 1},
                                           WaitableCase{"SynchronizationTimerReleasesOne", SynchronizationTimer, 3, 1,
                                                        0}),
                         [](const ::testing::TestParamInfo<WaitableCase>& info) {
                           return std::string(info.param.name);
                         });

TEST(Timer, AnExpiryDoesNotQueueADpcThatIsStillQueued) {
  // The timer expires while its DPC waits in the queue from an explicit insert: the DPC runs
  // once, not twice.
  tk::Machine machine({.policy = tk::SchedulingPolicy::RunUntilBlocked});
  Fixture fixture;
  EXPECT_TRUE(tk::RanToCompletion(machine.Run([&] {
    KeInitializeTimerEx(&fixture.timer, NotificationTimer);
    KeInitializeDpc(&fixture.dpc, RecordExpiry, &fixture);
    // Zero is an absolute time long past, so the timer is due at once. The TRUE from the insert
    // below shows that the DPC was not queued before it.
    LARGE_INTEGER now{};
    KeSetTimerEx(&fixture.timer, now, 0, &fixture.dpc);
    EXPECT_TRUE(KeInsertQueueDpc(&fixture.dpc, nullptr, nullptr));
  })));
  EXPECT_EQ(fixture.expiries, (std::vector<std::int64_t>{0}));
  EXPECT_TRUE(fixture.timer.Header.SignalState);
}

TEST(Timer, ItsDpcGetsTheExpirySystemTimeAsArguments) {
  tk::Machine machine;
  KTIMER timer;
  KDPC dpc;
  LARGE_INTEGER seen{};
  struct Routine {
    // The DPC's two system arguments are pointer-sized, so the 64-bit time arrives in halves: each
    // is cast back to an integer and narrowed before it goes into its part of `seen`.
    static VOID NTAPI Run(PKDPC, PVOID context, PVOID low, PVOID high) {
      auto* time = static_cast<LARGE_INTEGER*>(context);
      time->LowPart = static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(low));
      time->HighPart = static_cast<LONG>(reinterpret_cast<ULONG_PTR>(high));
    }
  };
  EXPECT_TRUE(tk::RanToCompletion(machine.Run([&] {
    KeInitializeTimerEx(&timer, NotificationTimer);
    KeInitializeDpc(&dpc, Routine::Run, &seen);
    LARGE_INTEGER due;
    due.QuadPart = -3 * kMillisecond;
    KeSetTimerEx(&timer, due, 0, &dpc);
    SleepMs(5);
  })));
  EXPECT_EQ(seen.QuadPart, tk::Clock::kBootSystemTime + 3 * kMillisecond);
}

} // namespace

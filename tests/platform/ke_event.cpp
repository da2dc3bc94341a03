// Events and waits: notification against synchronization events with several waiters, the
// states the event services return, and timeouts in virtual time.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/ke/clock.h"
#include "platform/ke/services.h"
#include "platform/ke/virtual_time.h"
#include "platform/machine/machine.h"
#include "tests/support/expect.h"

namespace {

// These tests share a pattern: contexts on a simulated machine wait on a KEVENT, other code may
// set it, and the wait statuses, final state and virtual time are checked once the run is over.
// EventWaiters counts released waiters and looks for the rest in the deadlock report. WaitTimeout
// races a timeout against an optional delayed set. The single tests pin down return values, signal
// ownership and polling at raised IRQL. The event must be initialized before any context touches
// it, either by a run of its own or by the context that runs first.
struct WaitersCase {
  const char* name;
  EVENT_TYPE type;
  BOOLEAN initiallySignalled;
  int waiters;
  int sets;
  int expectedReleased;
  LONG expectedFinalState;
};

class EventWaiters : public ::testing::TestWithParam<WaitersCase> {};

TEST_P(EventWaiters, ReleaseAsManyWaitersAsTheEventTypeAllows) {
  const WaitersCase& c = GetParam();
  // Whatever the interleaving, the count must hold: run it under several seeds.
  for (std::uint64_t seed = 1; seed <= 6; ++seed) {
    tk::Machine machine({.seed = seed});
    KEVENT event;
    int released = 0;
    // Initialization gets its own run, because under a seeded schedule the setter or any waiter
    // could be the first to reach the event.
    machine.Run([&] { KeInitializeEvent(&event, c.type, c.initiallySignalled); });
    for (int waiter = 0; waiter < c.waiters; ++waiter) {
      machine.Spawn("waiter " + std::to_string(waiter), [&] {
        NTSTATUS status = KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
        EXPECT_EQ(status, STATUS_SUCCESS);
        ++released;
      });
    }
    machine.Spawn("setter", [&] {
      for (int set = 0; set < c.sets; ++set)
        KeSetEvent(&event, IO_NO_INCREMENT, FALSE);
    });
    tk::RunResult result = machine.Run();
    EXPECT_EQ(released, c.expectedReleased) << "seed " << seed;
    EXPECT_EQ(event.Header.SignalState, c.expectedFinalState) << "seed " << seed;
    // Also true with no waiters at all, where 0 equals 0 and the run simply completes.
    if (c.expectedReleased == c.waiters) {
      EXPECT_TRUE(tk::RanToCompletion(result));
      continue;
    }
    // The waiters left over are reported stuck on this event.
    ASSERT_EQ(result.outcome, tk::RunOutcome::Deadlock) << result.Describe();
    int stuck = 0;
    // The report can list contexts other than the waiters, so only those blocked on this event are
    // counted. With three waiters and one release, two must remain.
    for (const tk::BlockedContext& context : result.deadlock.contexts)
      stuck += context.waitingOn == "KeWaitForSingleObject on event #1" ? 1 : 0;
    EXPECT_EQ(stuck, c.waiters - c.expectedReleased) << result.Describe();
  }
}

// A notification event stays at 1 after releasing all three waiters. A synchronization event drops
// to 0 as it releases one, and keeps its 1 only when nobody waits.
INSTANTIATE_TEST_SUITE_P(
    Cases, EventWaiters,
    ::testing::Values(WaitersCase{"NotificationReleasesEveryWaiter", NotificationEvent, FALSE, 3, 1, 3, 1},
                      WaitersCase{"SynchronizationReleasesOneWaiterPerSet", SynchronizationEvent, FALSE, 3, 1, 1, 0},
                      WaitersCase{"SynchronizationTwoSetsTwoWaiters", SynchronizationEvent, FALSE, 3, 2, 2, 0},
                      WaitersCase{"SynchronizationSetWithoutWaiterStaysSignalled", SynchronizationEvent, FALSE, 0, 1, 0,
                                  1},
                      WaitersCase{"SignalledNotificationLetsEveryWaiterThrough", NotificationEvent, TRUE, 3, 0, 3, 1},
                      WaitersCase{"SignalledSynchronizationLetsOneThrough", SynchronizationEvent, TRUE, 3, 0, 1, 0}),
    [](const ::testing::TestParamInfo<WaitersCase>& info) { return std::string(info.param.name); });

TEST(Event, SetResetClearAndReadReportTheStateBeforeOrNow) {
  tk::Machine machine;
  KEVENT event;
  std::vector<LONG> seen;
  EXPECT_TRUE(tk::RanToCompletion(machine.Run([&] {
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    seen.push_back(KeReadStateEvent(&event));
    seen.push_back(KeSetEvent(&event, IO_NO_INCREMENT, FALSE));
    seen.push_back(KeSetEvent(&event, IO_NO_INCREMENT, FALSE));
    seen.push_back(KeReadStateEvent(&event));
    seen.push_back(KeResetEvent(&event));
    seen.push_back(KeResetEvent(&event));
    KeSetEvent(&event, IO_NO_INCREMENT, FALSE);
    // KeClearEvent returns no previous state, so the event is set just before and read just after
    // to show the effect.
    KeClearEvent(&event);
    seen.push_back(KeReadStateEvent(&event));
  })));
  // In order: read 0, set from 0, set from 1, read 1, reset from 1, reset from 0, and read 0 after
  // the clear.
  EXPECT_EQ(seen, (std::vector<LONG>{0, 0, 1, 1, 1, 0, 0}));
}

TEST(Event, ASatisfiedSynchronizationWaitResetsTheEvent) {
  tk::Machine machine;
  KEVENT event;
  NTSTATUS second = STATUS_SUCCESS;
  // A timeout of zero polls the state and returns at once, whereas a null timeout pointer would
  // wait without limit.
  LARGE_INTEGER poll{};
  EXPECT_TRUE(tk::RanToCompletion(machine.Run([&] {
    KeInitializeEvent(&event, SynchronizationEvent, TRUE);
    // This wait takes the initial signal and resets the event, which is why the poll that follows
    // times out.
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    second = KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &poll);
  })));
  EXPECT_EQ(second, STATUS_TIMEOUT);
  EXPECT_EQ(event.Header.SignalState, 0);
}

TEST(Event, ASignalGoesToTheWaiterItReleasedEvenIfAnotherContextWaitsFirstAfterIt) {
  // One set, two waits: the first waiter is released by the set; a second waiter that arrives
  // before the first one runs again must not steal the signal.
  tk::Machine machine({.policy = tk::SchedulingPolicy::RunUntilBlocked});
  KEVENT event;
  std::string order;
  machine.Spawn("first", [&] {
    // Spawn order matters under this policy: "first" runs before the others, so it can initialize
    // the event and then block on it.
    KeInitializeEvent(&event, SynchronizationEvent, FALSE);
    KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
    order += "first ";
  });
  machine.Spawn("setter", [&] { KeSetEvent(&event, IO_NO_INCREMENT, FALSE); });
  machine.Spawn("late", [&] {
    LARGE_INTEGER poll{};
    // "first" has been released but has not run again yet. The poll must find the event
    // unsignalled, so "late-timeout" is appended ahead of "first".
    order += KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &poll) == STATUS_TIMEOUT ? "late-timeout "
                                                                                                  : "late-stole ";
  });
  EXPECT_TRUE(tk::RanToCompletion(machine.Run()));
  EXPECT_EQ(order, "late-timeout first ");
}

struct TimeoutCase {
  const char* name;
  bool absolute;            // an absolute system time rather than an interval
  LONGLONG milliseconds;    // until the timeout; 0 tests the state
  LONGLONG setAfterMs;      // the event is set this long after the start; -1 never
  NTSTATUS expectedStatus;
  std::int64_t expectedTime; // virtual time when the wait returns, 100 ns units
};

class WaitTimeout : public ::testing::TestWithParam<TimeoutCase> {};

TEST_P(WaitTimeout, EndsAtTheRightVirtualTimeWithTheRightStatus) {
  const TimeoutCase& c = GetParam();
  tk::Machine machine;
  KEVENT event;
  // Neither this status nor the -1 below is an expected result, so a waiter that never returned
  // would be noticed.
  NTSTATUS status = STATUS_PENDING;
  std::int64_t returnedAt = -1;
  machine.Run([&] { KeInitializeEvent(&event, NotificationEvent, FALSE); });
  machine.Spawn("waiter", [&] {
    LARGE_INTEGER timeout;
    if (c.absolute) {
      KeQuerySystemTime(&timeout);
      // A positive value is an absolute system time, so the deadline is built from the current
      // time: 5 ms adds 50'000 units.
      timeout.QuadPart += c.milliseconds * tk::kMillisecond;
    } else {
      // A negative value is an interval from now: 10 ms becomes -100'000. Zero stays zero and
      // makes the wait a poll.
      timeout.QuadPart = -c.milliseconds * tk::kMillisecond;
    }
    status = KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout);
    // Taken inside the waiter, because the machine's clock can move on after the wait ends. When
    // the set comes at 12 ms, the waiter has already returned at 100'000.
    returnedAt = static_cast<std::int64_t>(KeQueryInterruptTime());
  });
  // With -1 no setter exists, and only the timeout can end the wait.
  if (c.setAfterMs >= 0) {
    machine.Spawn("setter", [&] {
      LARGE_INTEGER delay;
      delay.QuadPart = -c.setAfterMs * tk::kMillisecond;
      KeDelayExecutionThread(KernelMode, FALSE, &delay);
      KeSetEvent(&event, IO_NO_INCREMENT, FALSE);
    });
  }
  EXPECT_TRUE(tk::RanToCompletion(machine.Run()));
  EXPECT_EQ(status, c.expectedStatus);
  EXPECT_EQ(returnedAt, c.expectedTime);
  // A satisfied wait leaves no timeout behind to move the clock later.
  EXPECT_FALSE(machine.Clock().HasPending());
}

// Expected times are the earlier of the timeout and the set: a set at 3 ms against a 10 ms timeout
// returns at 30'000 with STATUS_SUCCESS.
INSTANTIATE_TEST_SUITE_P(
    Cases, WaitTimeout,
    ::testing::Values(TimeoutCase{"IntervalExpires", false, 10, -1, STATUS_TIMEOUT, 100'000},
                      TimeoutCase{"AbsoluteTimeExpires", true, 5, -1, STATUS_TIMEOUT, 50'000},
                      TimeoutCase{"ZeroTimeoutOnlyTestsTheState", false, 0, -1, STATUS_TIMEOUT, 0},
                      TimeoutCase{"SetBeforeTheTimeoutWins", false, 10, 3, STATUS_SUCCESS, 30'000},
                      TimeoutCase{"SetAfterTheTimeoutIsTooLate", false, 10, 12, STATUS_TIMEOUT, 100'000}),
    [](const ::testing::TestParamInfo<TimeoutCase>& info) { return std::string(info.param.name); });

TEST(Wait, AZeroTimeoutWaitIsAllowedAtDispatchLevel) {
  tk::Machine machine;
  KEVENT event;
  NTSTATUS status = STATUS_PENDING;
  EXPECT_TRUE(tk::RanToCompletion(machine.Run([&] {
    // Starting signalled lets the poll succeed, so STATUS_SUCCESS shows that the wait really
    // tested the event.
    KeInitializeEvent(&event, NotificationEvent, TRUE);
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    LARGE_INTEGER poll{};
    // Blocking is not permitted at DISPATCH_LEVEL, so the timeout has to point to zero; a null
    // pointer would ask for a blocking wait.
    status = KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &poll);
    KeLowerIrql(old);
  })));
  EXPECT_EQ(status, STATUS_SUCCESS);
}

} // namespace

// The power manager's requests on a fixture stack: the serialisation per device object over
// seeds, each of its rules firing on a fixture that breaks it and silent on the same fixture
// keeping it, and PoRequestPowerIrp's contract.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/expect.h"
#include "platform/machine/machine.h"
#include "platform/ex/fault.h"
#include "platform/ke/scheduler.h"
#include "platform/ke/services.h"
#include "platform/po/power_manager.h"
#include "platform/po/power_rules.h"
#include "tests/platform/support/power_fixture.h"

namespace tk::test {
namespace {

namespace pf = power_failure;

// Sends power requests through a PowerStack on a simulated machine and checks when they arrive,
// how they end and which bug check a broken rule raises. The serialisation test sends two requests
// and compares their waiting with what SlotOf predicts. The rule tests run each scenario kept and
// broken, on separate machines, and the last tests look at delivery, callback and failure of a
// single device request. Scenarios run inside Machine::Run, wait with YieldUntil or
// PowerOutcome::Wait for work done in other contexts, and destroy their stack before the machine
// is torn down.
constexpr std::uint32_t kPowerFailure = 0x9F;

// Lets the other contexts run until `done` holds; false if it never does.
bool YieldUntil(const std::function<bool()>& done) {
  // The condition is tested before each yield, so one that already holds costs no turn. The bound
  // turns a condition that never holds into a false result instead of a hang, which lets callers
  // also check that something does not happen.
  for (int turn = 0; turn < 10'000 && !done(); ++turn)
    CurrentMachine().Scheduler().Yield();
  // Asked again because the last yield may have made it true; `done` must therefore bear being
  // called repeatedly.
  return done();
}

enum class Kind : std::uint8_t { SystemSet, SystemQuery, DeviceSet, DeviceQuery, WaitWake };

// Returns the immediate status; the final one reaches `outcome` later, so the caller must keep
// `outcome` alive until the request is done.
NTSTATUS Send(PowerStack& stack, Kind kind, PowerOutcome& outcome) {
  POWER_STATE d2{};
  d2.DeviceState = PowerDeviceD2;
  POWER_STATE s3{};
  s3.SystemState = PowerSystemSleeping3;
  switch (kind) {
  case Kind::SystemSet:
    return stack.SendSystem(IRP_MN_SET_POWER, PowerSystemSleeping3, outcome);
  case Kind::SystemQuery:
    return stack.SendSystem(IRP_MN_QUERY_POWER, PowerSystemSleeping3, outcome);
  case Kind::DeviceSet:
    return stack.RequestDevice(IRP_MN_SET_POWER, d2, outcome);
  case Kind::DeviceQuery:
    return stack.RequestDevice(IRP_MN_QUERY_POWER, d2, outcome);
  case Kind::WaitWake:
    // A wait-wake carries a system state, the lowest from which the device may wake the system, so
    // it takes s3 and not d2.
    return stack.RequestDevice(IRP_MN_WAIT_WAKE, s3, outcome);
  }
  return STATUS_UNSUCCESSFUL;
}

// The expectation the serialisation test is built on: set and query share a slot, system and
// device requests have separate ones, and a wait-wake has none.
std::optional<PowerSlot> SlotOf(Kind kind) {
  switch (kind) {
  case Kind::SystemSet:
  case Kind::SystemQuery:
    return PowerSlot::System;
  case Kind::DeviceSet:
  case Kind::DeviceQuery:
    return PowerSlot::Device;
  case Kind::WaitWake:
    return std::nullopt;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Serialisation: a second request to a device object that holds one of the same slot waits for
// the holder's PoStartNextPowerIrp; one of the other slot, or a wait-wake, does not.

struct SerialisationCase {
  const char* name;
  Kind first;
  Kind second;
  // Decides the IRQL at which a request that had to wait arrives: PASSIVE_LEVEL if true,
  // DISPATCH_LEVEL if false.
  bool pageable;
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name instead of its
// bytes.
void PrintTo(const SerialisationCase& c, std::ostream* os) { *os << c.name; }

// Names give the second request before the first: SystemSetBehindSystemQuery sends the query
// first. "Behind" rows share a slot and wait, "Beside" rows do not.
const SerialisationCase kSerialisationCases[] = {
    {"SystemSetBehindSystemSet", Kind::SystemSet, Kind::SystemSet, true},
    {"SystemSetBehindSystemQuery", Kind::SystemQuery, Kind::SystemSet, true},
    {"DeviceQueryBehindDeviceSet", Kind::DeviceSet, Kind::DeviceQuery, true},
    {"DeviceSetBehindDeviceSetNotPageable", Kind::DeviceSet, Kind::DeviceSet, false},
    {"DeviceSetBesideSystemSet", Kind::SystemSet, Kind::DeviceSet, true},
    {"SystemQueryBesideDeviceQuery", Kind::DeviceQuery, Kind::SystemQuery, true},
    {"WaitWakeBesideDeviceSet", Kind::DeviceSet, Kind::WaitWake, true},
};

class Serialisation : public ::testing::TestWithParam<std::tuple<SerialisationCase, int>> {};

TEST_P(Serialisation, SecondWaitsForTheHoldersStartNextOnlyInTheSameSlot) {
  const auto& [row, seed] = GetParam();
  // Two empty optionals compare equal, so without has_value() a pair of wait-wakes would count as
  // waiting. DeviceSet then DeviceQuery gives Device twice and waits; DeviceSet then WaitWake
  // gives false.
  const bool waits = SlotOf(row.second).has_value() && SlotOf(row.first) == SlotOf(row.second);
  Machine machine({.seed = static_cast<std::uint64_t>(seed)});
  PowerManager& power = machine.Component<PowerManager>();
  RunResult result = machine.Run([&] {
    PowerStack stack(1, nullptr, row.pageable);
    PowerDevice& fdo = stack.Layer(0);
    // The device keeps what arrives until Release, so the slot stays taken while the second
    // request is sent.
    fdo.action = PowerAction::Hold;
    PowerOutcome first;
    PowerOutcome second;
    EXPECT_EQ(Send(stack, row.first, first), STATUS_PENDING);
    // The second request goes out only once the first is held, so under every seed it is clear
    // which one is the holder.
    ASSERT_TRUE(YieldUntil([&] { return fdo.heldCount == 1; }));
    // The status is STATUS_PENDING whether the request is queued or delivered, so the checks below
    // have to tell the two apart.
    EXPECT_EQ(Send(stack, row.second, second), STATUS_PENDING);
    if (waits) {
      // The holder is not counted as queued: it is the active request, and the one behind it makes
      // the count 1.
      EXPECT_EQ(power.QueuedRequests(stack.Top(), *SlotOf(row.second)), 1u);
      EXPECT_EQ(power.ActiveRequest(stack.Top(), *SlotOf(row.second)), fdo.held[0]);
      // This wait is meant to run out: the second request gets every turn YieldUntil allows and
      // must still not arrive.
      EXPECT_FALSE(YieldUntil([&] { return fdo.arrivals == 2; })) << "the second passed the holder";
      // Taken just before the release, so a greater number on the second arrival proves that it
      // came after.
      const int released = NextPowerOrder();
      stack.Release(0);
      // It goes on from the power manager's context, at the IRQL the device object takes.
      ASSERT_TRUE(YieldUntil([&] { return fdo.heldCount == 1 && fdo.arrivals == 2; }));
      EXPECT_GT(fdo.orderOfArrival[1], released);
      EXPECT_EQ(fdo.irqlOnArrival, row.pageable ? PASSIVE_LEVEL : DISPATCH_LEVEL);
      stack.Release(0);
    } else {
      // Both held at the same time shows that neither waited for the other.
      ASSERT_TRUE(YieldUntil([&] { return fdo.heldCount == 2; }));
      stack.Release(0);
      // Index 0 again: the test counts on the remaining request being at the front after the first
      // release.
      stack.Release(0);
    }
    ASSERT_TRUE(YieldUntil([&] { return first.done && second.done; }));
    EXPECT_EQ(first.calls, 1);
    EXPECT_EQ(second.calls, 1);
    // Once both requests are done, neither slot may still name an active one.
    EXPECT_EQ(power.ActiveRequest(stack.Top(), PowerSlot::System), nullptr);
    EXPECT_EQ(power.ActiveRequest(stack.Top(), PowerSlot::Device), nullptr);
    stack.Destroy();
  });
  EXPECT_TRUE(RanToCompletion(result)) << "seed " << seed;
  EXPECT_TRUE(RanToCompletion(machine.TearDown())) << "seed " << seed;
}

// Range leaves out its end, so the seeds are 1 to 100; with seven rows that makes 700 tests.
INSTANTIATE_TEST_SUITE_P(Po, Serialisation,
                         ::testing::Combine(::testing::ValuesIn(kSerialisationCases),
                                            ::testing::Range(1, 101)),
                         [](const auto& info) {
                           // Gives names such as DeviceSetBesideSystemSet_seed7. The seed keeps
                           // them unique, which GoogleTest requires.
                           return std::string(std::get<0>(info.param).name) + "_seed" +
                                  std::to_string(std::get<1>(info.param));
                         });

// ---------------------------------------------------------------------------------------------
// Each rule, broken and kept by the same fixture.

struct RuleCase {
  const char* name;
  std::uint32_t code;
  // Empty for CompletedTwice, the one row whose bug check is not kPowerFailure.
  std::optional<std::uintptr_t> parameter1;
  const char* sentence; // a part of the report's sentence
  // Runs inside a machine; true takes the rule-breaking variant and false the correct one on the
  // same fixture.
  std::function<void(bool faulty)> scenario;
};

void PrintTo(const RuleCase& c, std::ostream* os) { *os << c.name; }

// A system set-power through a one-layer stack whose device does `faulty` or `correct`.
std::function<void(bool)> OneRequest(PowerAction faulty, PowerAction correct) {
  // Captures by value because kRuleCases keeps the returned function long after OneRequest's
  // parameters are gone.
  return [faulty, correct](bool broken) {
    PowerStack stack(1);
    stack.Layer(0).action = broken ? faulty : correct;
    PowerOutcome outcome;
    stack.SendSystem(IRP_MN_SET_POWER, PowerSystemSleeping3, outcome);
    // These checks matter for the kept variant; the broken one is expected to end the run in a bug
    // check.
    EXPECT_TRUE(YieldUntil([&] { return outcome.done; }));
    EXPECT_EQ(outcome.status.Status, STATUS_SUCCESS);
    stack.Destroy();
  };
}

const RuleCase kRuleCases[] = {
    {"SentWithIofCallDriver", kPowerFailure, pf::kSentWithIofCallDriver, "with IofCallDriver",
     OneRequest(PowerAction::PassWithIofCallDriver, PowerAction::PassOn)},
    {"SkippedWithoutStartNext", kPowerFailure, pf::kLetGoWithoutStartNext,
     "passed it on with its location skipped",
     OneRequest(PowerAction::PassWithoutStartNext, PowerAction::PassOn)},
    {"CompletedWithoutStartNext", kPowerFailure, pf::kLetGoWithoutStartNext,
     "without calling PoStartNextPowerIrp for it: it completed it",
     OneRequest(PowerAction::CompleteWithoutStartNext, PowerAction::Complete)},
    {"RoutineWithoutStartNext", kPowerFailure, pf::kLetGoWithoutStartNext,
     "without calling PoStartNextPowerIrp",
     OneRequest(PowerAction::RoutineWithoutStartNext, PowerAction::PassWithRoutine)},
    {"StartNextTwice", kPowerFailure, pf::kStartNextTwice, "twice",
     OneRequest(PowerAction::StartNextTwice, PowerAction::PassOn)},
    {"StartNextAfterSkip", kPowerFailure, pf::kStartNextWithoutLocation, "which no driver holds",
     OneRequest(PowerAction::StartNextAfterSkip, PowerAction::PassOn)},
    {"CompletedTwice", 0x44, std::nullopt, "IofCompleteRequest",
     OneRequest(PowerAction::CompleteTwice, PowerAction::Complete)},
    {"HeldTooLong", kPowerFailure, pf::kHeldTooLong, "not complete 600000 ms after it was sent",
     [](bool faulty) {
       PowerStack stack(1);
       // Nothing calls Release, so the faulty variant never completes its request and the wait has
       // to reach the limit, 600000 ms or ten minutes of machine time.
       stack.Layer(0).action = faulty ? PowerAction::Hold : PowerAction::PassOn;
       PowerOutcome outcome;
       stack.SendSystem(IRP_MN_SET_POWER, PowerSystemSleeping3, outcome);
       // Nothing else runs: time moves on to the power manager's limit.
       outcome.Wait();
       stack.Destroy();
     }},
    {"StuckBehindMissingStartNext", kPowerFailure, pf::kHeldTooLong,
     "waits behind it at device #",
     [](bool faulty) {
       PowerStack stack(1);
       stack.Layer(0).action = faulty ? PowerAction::Hold : PowerAction::PassOn;
       PowerOutcome first;
       PowerOutcome second;
       stack.SendSystem(IRP_MN_SET_POWER, PowerSystemSleeping3, first);
       // Asks for another system state but uses the same System slot, so it has to wait until the
       // first request lets go.
       stack.SendSystem(IRP_MN_SET_POWER, PowerSystemWorking, second);
       second.Wait();
       // The scenario waits for the second request only; as that one comes behind the first, the
       // first must be done by now.
       EXPECT_TRUE(first.done);
       stack.Destroy();
     }},
    {"PowerDownReportedAfterTheBusTookTheDeviceOutOfD0", kPowerFailure, pf::kPowerDownReportedLate,
     "after the bus had put it in D2",
     [](bool faulty) {
       PowerStack stack(1);
       stack.Layer(0).action = PowerAction::PassWithRoutine;
       // Both variants pass the request on with a routine and differ only in when they report. A
       // completion routine runs after the lower driver has handled the power-down, so a report
       // made there comes when the device has already left D0.
       stack.Layer(0).report = faulty ? PowerReport::InRoutine : PowerReport::BeforePassing;
       PowerOutcome outcome;
       POWER_STATE d2{};
       d2.DeviceState = PowerDeviceD2;
       EXPECT_EQ(stack.RequestDevice(IRP_MN_SET_POWER, d2, outcome), STATUS_PENDING);
       EXPECT_TRUE(YieldUntil([&] { return outcome.done; }));
       stack.Destroy();
     }},
};

class PowerRule : public ::testing::TestWithParam<RuleCase> {};

TEST_P(PowerRule, SilentWhenKept) {
  const RuleCase& rule = GetParam();
  // Each test has its own machine, so a bug check in one rule's broken run cannot affect another
  // run.
  Machine machine;
  EXPECT_TRUE(RanToCompletion(machine.Run([&] { rule.scenario(false); })));
  EXPECT_TRUE(RanToCompletion(machine.TearDown()));
}

TEST_P(PowerRule, FiresWhenBroken) {
  const RuleCase& rule = GetParam();
  Machine machine;
  RunResult result = machine.Run([&] { rule.scenario(true); });
  // An ASSERT, because the sentence checks below mean something only for the expected bug check.
  ASSERT_TRUE(BugCheckWas(result, rule.code, rule.parameter1));
  EXPECT_NE(result.bugCheck.sentence.find(rule.sentence), std::string::npos)
      << result.bugCheck.sentence;
  // Power failure reports have to name a device object; the double completion, CompletedTwice, has
  // to name a request instead.
  EXPECT_NE(result.bugCheck.sentence.find(rule.code == kPowerFailure ? "device #" : "request #"),
            std::string::npos)
      << "the report names who broke the rule: " << result.bugCheck.sentence;
}

INSTANTIATE_TEST_SUITE_P(Po, PowerRule, ::testing::ValuesIn(kRuleCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// PoRequestPowerIrp.

TEST(PoRequestPowerIrp, SendsToTheTopAndCallsBackOnceAfterEveryRoutineWithTheFinalStatus) {
  Machine machine;
  EXPECT_TRUE(RanToCompletion(machine.Run([&] {
    PowerStack stack(2);
    // Layers count from the bottom: with two of them, Layer(1) is the top and Layer(0) the one
    // that completes the request.
    PowerDevice& top = stack.Layer(1);
    top.action = PowerAction::PassWithRoutine;
    stack.Layer(0).action = PowerAction::Complete;
    // A failing final status, so that the callback's status cannot be confused with a default
    // success or with the STATUS_PENDING the call returns.
    stack.Layer(0).status = STATUS_UNSUCCESSFUL;
    PIRP requested = nullptr;
    // Gives the top device the address of the caller's variable, so that it can check on arrival
    // whether the request was already stored there.
    top.requestedIrp = &requested;
    PowerOutcome outcome;
    POWER_STATE d3{};
    d3.DeviceState = PowerDeviceD3;
    EXPECT_EQ(stack.RequestDevice(IRP_MN_SET_POWER, d3, outcome, &requested), STATUS_PENDING);
    ASSERT_TRUE(YieldUntil([&] { return outcome.done; }));
    EXPECT_EQ(top.arrivals, 1);
    EXPECT_EQ(top.stackCountOnArrival, stack.Top()->StackSize);
    // Power requests start out as STATUS_NOT_SUPPORTED, so one that no driver handles does not
    // look successful.
    EXPECT_EQ(top.statusOnArrival, STATUS_NOT_SUPPORTED);
    EXPECT_TRUE(top.requestedIrpStored) << "the address is stored before the request is sent";
    EXPECT_EQ(stack.Layer(0).arrivals, 1);
    EXPECT_EQ(outcome.calls, 1);
    EXPECT_EQ(outcome.status.Status, STATUS_UNSUCCESSFUL);
    // The callback must come after the top's completion routine, so its order number has to be the
    // greater one.
    EXPECT_GT(outcome.order, top.routineOrder);
    stack.Destroy();
  })));
  EXPECT_TRUE(RanToCompletion(machine.TearDown()));
}

// Called at DISPATCH_LEVEL, the request still reaches a pageable stack at PASSIVE_LEVEL.
TEST(PoRequestPowerIrp, ReachesAPageableStackAtPassiveLevelWhenCalledAtDispatchLevel) {
  for (bool pageable : {true, false}) {
    Machine machine;
    EXPECT_TRUE(RanToCompletion(machine.Run([&] {
      PowerStack stack(1, nullptr, pageable);
      PowerOutcome outcome;
      POWER_STATE d2{};
      d2.DeviceState = PowerDeviceD2;
      KIRQL old;
      // The IRQL is raised around the request only; the wait below runs at the old level again.
      KeRaiseIrql(DISPATCH_LEVEL, &old);
      EXPECT_EQ(stack.RequestDevice(IRP_MN_QUERY_POWER, d2, outcome), STATUS_PENDING);
      KeLowerIrql(old);
      ASSERT_TRUE(YieldUntil([&] { return outcome.done; }));
      // The arrival level follows the stack and not the caller: the call is made at DISPATCH_LEVEL
      // both times, yet the pageable stack sees PASSIVE_LEVEL.
      EXPECT_EQ(stack.Layer(0).irqlOnArrival, pageable ? PASSIVE_LEVEL : DISPATCH_LEVEL);
      EXPECT_EQ(outcome.status.Status, STATUS_SUCCESS);
      stack.Destroy();
    }))) << "pageable " << pageable;
    EXPECT_TRUE(RanToCompletion(machine.TearDown()));
  }
}

// A request that is not sent leaves nothing: no call, no address stored, nothing leaked.
TEST(PoRequestPowerIrp, FailsWithoutSendingOrCallingBack) {
  struct Case {
    const char* name;
    UCHAR minor;
    bool faultPlanned;
    NTSTATUS expected;
  };
  const Case cases[] = {
      {"fault site", IRP_MN_SET_POWER, true, STATUS_INSUFFICIENT_RESOURCES},
      {"fault site, wait-wake", IRP_MN_WAIT_WAKE, true, STATUS_INSUFFICIENT_RESOURCES},
      {"power sequence", IRP_MN_POWER_SEQUENCE, false, STATUS_INVALID_PARAMETER_2},
  };
  for (const Case& c : cases) {
    Machine machine;
    // Planned before the run starts, so the first request the scenario makes is the one that
    // fails.
    if (c.faultPlanned)
      machine.Faults().FailNth(FaultSite::PoRequestPowerIrp, 1);
    EXPECT_TRUE(RanToCompletion(machine.Run([&] {
      PowerStack stack(1);
      PowerOutcome outcome;
      POWER_STATE d2{};
      d2.DeviceState = PowerDeviceD2;
      // A marker that is only compared, never dereferenced. Being non-null, it would also reveal a
      // null written on failure.
      auto untouched = reinterpret_cast<PIRP>(0x1234);
      PIRP irp = untouched;
      EXPECT_EQ(stack.RequestDevice(c.minor, d2, outcome, &irp), c.expected) << c.name;
      // The condition never holds, so this uses up all the turns and gives a stray callback or
      // arrival the chance to show before the zero checks.
      YieldUntil([] { return false; });
      EXPECT_EQ(outcome.calls, 0) << c.name;
      EXPECT_EQ(irp, untouched) << c.name;
      EXPECT_EQ(stack.Layer(0).arrivals, 0) << c.name;
      stack.Destroy();
    })));
    EXPECT_TRUE(RanToCompletion(machine.TearDown())) << c.name;
  }
}

} // namespace
} // namespace tk::test

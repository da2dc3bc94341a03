// IoCancelIrp on a request a fixture driver holds: before and after the driver set a cancel
// routine, and after it took the routine back to complete the request itself.

#include <gtest/gtest.h>

#include "platform/io/io_rules.h"
#include "platform/ke/scheduler.h"
#include "platform/machine/machine.h"
#include "tests/platform/support/io_fixture.h"
#include "tests/support/expect.h"

namespace tk::test {
namespace {

constexpr UCHAR kAll = SL_INVOKE_ON_SUCCESS | SL_INVOKE_ON_ERROR | SL_INVOKE_ON_CANCEL;

struct CancelCase {
  const char* name;
  bool routineSet;        // the driver set its cancel routine when it queued the request
  bool routineTakenBack;  // and took it back (IoSetCancelRoutine(NULL)) before the cancel
  BOOLEAN cancelReturns;
  bool completedByCancel; // the cancel routine completed it inside IoCancelIrp
};

const CancelCase kCases[] = {
    {"BeforeRoutineSetOnlyFlags", false, false, FALSE, false},
    {"WithRoutineSetCallsIt", true, false, TRUE, true},
    {"AfterRoutineTakenBackOnlyFlags", true, true, FALSE, false},
};

void PrintTo(const CancelCase& c, std::ostream* os) { *os << c.name; }

class CancelTable : public ::testing::TestWithParam<CancelCase> {};

TEST_P(CancelTable, CancelRoutineDecides) {
  const CancelCase& c = GetParam();
  Machine machine;
  RunResult result = machine.Run([&] {
    FixtureStack stack(2);
    FixtureDevice& bottom = stack.Layer(0);
    bottom.action = DispatchAction::Pend;
    bottom.setCancelRoutine = c.routineSet;
    stack.Layer(1).routineControl = kAll;
    stack.Send();
    PIRP irp = bottom.held.front();
    if (c.routineTakenBack) {
      EXPECT_EQ(IoSetCancelRoutine(irp, nullptr), FixtureCancel);
    }

    EXPECT_EQ(IoCancelIrp(irp), c.cancelReturns);
    EXPECT_EQ(bottom.cancelCalls, c.completedByCancel ? 1 : 0);
    EXPECT_EQ(stack.Finished(), c.completedByCancel);
    if (!c.completedByCancel) {
      EXPECT_TRUE(irp->Cancel) << "cancel without a routine only sets the flag";
      EXPECT_EQ(irp->CancelRoutine, nullptr);
      stack.CompleteHeld(0, STATUS_CANCELLED);
    }
    EXPECT_TRUE(stack.Finished());
    EXPECT_EQ(stack.Final().Status, STATUS_CANCELLED);
    EXPECT_TRUE(stack.Layer(1).routineSawCancel);
    EXPECT_EQ(CurrentContext().CurrentIrql(), kPassiveLevel) << "the cancel lock gave back the IRQL";
    EXPECT_TRUE(CurrentContext().HeldSpinLocks().empty());
    stack.Destroy();
  });
  EXPECT_TRUE(RanToCompletion(result));
  EXPECT_TRUE(RanToCompletion(machine.TearDown()));
}

INSTANTIATE_TEST_SUITE_P(Io, CancelTable, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// While one context holds the cancel spin lock, a cancel on another waits for it, as a second
// processor spins.
TEST(IoCancel, CancelWaitsForTheCancelSpinLock) {
  Machine machine({.policy = SchedulingPolicy::RunUntilBlocked});
  RunResult result = machine.Run([&] {
    FixtureStack stack(1);
    FixtureDevice& bottom = stack.Layer(0);
    bottom.action = DispatchAction::Pend;
    bottom.setCancelRoutine = true;
    stack.Send();
    PIRP irp = bottom.held.front();
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    bool cancelled = false;
    CurrentMachine().Spawn("canceller", [&] { cancelled = IoCancelIrp(irp) != FALSE; });
    CurrentMachine().Scheduler().Yield();
    EXPECT_EQ(bottom.cancelCalls, 0) << "the cancel must wait for the lock";
    IoReleaseCancelSpinLock(irql);
    while (!cancelled)
      CurrentMachine().Scheduler().Yield();
    EXPECT_EQ(bottom.cancelCalls, 1);
    EXPECT_TRUE(stack.Finished());
    stack.Destroy();
  });
  EXPECT_TRUE(RanToCompletion(result));
  EXPECT_TRUE(RanToCompletion(machine.TearDown()));
}

VOID NTAPI KeepsTheLock(PDEVICE_OBJECT device, PIRP irp) {
  (void)device;
  (void)irp;
}

TEST(IoCancel, CancelRoutineThatKeepsTheLockBugChecks) {
  Machine machine;
  RunResult result = machine.Run([&] {
    FixtureStack stack(1);
    stack.Layer(0).action = DispatchAction::Pend;
    stack.Send();
    PIRP irp = stack.Layer(0).held.front();
    IoSetCancelRoutine(irp, KeepsTheLock);
    IoCancelIrp(irp);
  });
  EXPECT_TRUE(BugCheckWas(result, 0xC9, io_violation::kCancelRoutineKeptLock));
}

} // namespace
} // namespace tk::test

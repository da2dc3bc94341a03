// Completion through a three-driver stack of fixture drivers: which completion routines run for
// which outcome, how PendingReturned and the pending mark travel up, and how
// STATUS_MORE_PROCESSING_REQUIRED stops the walk until the driver completes again.

#include <gtest/gtest.h>

#include "platform/machine/machine.h"
#include "tests/platform/support/io_fixture.h"
#include "tests/support/expect.h"

namespace tk::test {
namespace {

constexpr UCHAR kAll = SL_INVOKE_ON_SUCCESS | SL_INVOKE_ON_ERROR | SL_INVOKE_ON_CANCEL;

struct CompletionCase {
  const char* name;
  DispatchAction bottom; // Complete at once, or Pend and complete later
  NTSTATUS status;
  UCHAR middleControl; // the middle driver's routine's Control bits; 0 for none
  bool cancelFirst;    // Irp->Cancel set before the bottom completes
  bool middleRuns;
  bool middleSeesPending;
  bool topSeesPending;
};

const CompletionCase kCases[] = {
    {"SuccessRunsSuccessRoutine", DispatchAction::Complete, STATUS_SUCCESS, SL_INVOKE_ON_SUCCESS,
     false, true, false, false},
    {"FailureSkipsSuccessOnlyRoutine", DispatchAction::Complete, STATUS_UNSUCCESSFUL,
     SL_INVOKE_ON_SUCCESS, false, false, false, false},
    {"FailureRunsErrorRoutine", DispatchAction::Complete, STATUS_UNSUCCESSFUL, SL_INVOKE_ON_ERROR,
     false, true, false, false},
    {"SuccessSkipsErrorOnlyRoutine", DispatchAction::Complete, STATUS_SUCCESS, SL_INVOKE_ON_ERROR,
     false, false, false, false},
    {"InformationalStatusCountsAsSuccess", DispatchAction::Complete, NTSTATUS(0x40000000),
     SL_INVOKE_ON_SUCCESS, false, true, false, false},
    {"WarningStatusCountsAsFailure", DispatchAction::Complete, STATUS_DEVICE_BUSY,
     SL_INVOKE_ON_ERROR, false, true, false, false},
    {"PendingBelowSetsPendingReturned", DispatchAction::Pend, STATUS_SUCCESS, SL_INVOKE_ON_SUCCESS,
     false, true, true, true},
    {"PendingCarriedUpWhereNoRoutine", DispatchAction::Pend, STATUS_SUCCESS, 0, false, false, false,
     true},
    {"PendingCarriedUpPastSkippedRoutine", DispatchAction::Pend, STATUS_UNSUCCESSFUL,
     SL_INVOKE_ON_SUCCESS, false, false, false, true},
    {"CancelFlagRunsCancelRoutineOnSuccess", DispatchAction::Pend, STATUS_SUCCESS,
     SL_INVOKE_ON_CANCEL, true, true, true, true},
    {"CancelledStatusAloneSkipsCancelRoutine", DispatchAction::Pend, STATUS_CANCELLED,
     SL_INVOKE_ON_CANCEL, false, false, false, true},
    {"CancelledStatusRunsErrorRoutine", DispatchAction::Pend, STATUS_CANCELLED, SL_INVOKE_ON_ERROR,
     true, true, true, true},
};

void PrintTo(const CompletionCase& c, std::ostream* os) { *os << c.name; }

class CompletionTable : public ::testing::TestWithParam<CompletionCase> {};

TEST_P(CompletionTable, RoutinesRunByOutcome) {
  const CompletionCase& c = GetParam();
  Machine machine;
  RunResult result = machine.Run([&] {
    FixtureStack stack(3);
    FixtureDevice& bottom = stack.Layer(0);
    FixtureDevice& middle = stack.Layer(1);
    FixtureDevice& top = stack.Layer(2);
    bottom.action = c.bottom;
    bottom.status = c.status;
    middle.routineControl = c.middleControl;
    top.routineControl = kAll;

    NTSTATUS sent = stack.Send();
    if (c.bottom == DispatchAction::Pend) {
      EXPECT_EQ(sent, STATUS_PENDING);
      EXPECT_FALSE(stack.Finished());
      if (c.cancelFirst)
        bottom.held.front()->Cancel = TRUE;
      stack.CompleteHeld(0, c.status);
    } else {
      EXPECT_EQ(sent, c.status);
    }

    EXPECT_TRUE(stack.Finished());
    EXPECT_EQ(stack.Final().Status, c.status);
    EXPECT_EQ(middle.routineCalls, c.middleRuns ? 1 : 0);
    if (c.middleRuns) {
      EXPECT_EQ(middle.routineSawPendingReturned, c.middleSeesPending);
      EXPECT_EQ(middle.routineSawCancel, c.cancelFirst);
      EXPECT_EQ(middle.routineSawDevice, middle.self) << "a routine gets its own device object";
      EXPECT_TRUE(middle.routineSawLowerLocationCleared);
      EXPECT_LT(middle.order, top.order) << "routines run from the bottom up";
    }
    EXPECT_EQ(top.routineCalls, 1);
    EXPECT_EQ(top.routineSawPendingReturned, c.topSeesPending);
    EXPECT_EQ(top.routineSawDevice, top.self);
    EXPECT_TRUE(top.routineSawLowerLocationCleared);
    stack.Destroy();
  });
  EXPECT_TRUE(RanToCompletion(result));
  EXPECT_TRUE(RanToCompletion(machine.TearDown()));
}

INSTANTIATE_TEST_SUITE_P(Io, CompletionTable, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The middle driver keeps the request with STATUS_MORE_PROCESSING_REQUIRED: the routine above it
// runs only when the middle driver completes the request again, and sees the middle's own mark.
TEST(IoCompletion, MoreProcessingRequiredStopsWalkUntilCompletedAgain) {
  for (DispatchAction bottomAction : {DispatchAction::Complete, DispatchAction::Pend}) {
    Machine machine;
    RunResult result = machine.Run([&] {
      FixtureStack stack(3);
      FixtureDevice& bottom = stack.Layer(0);
      FixtureDevice& middle = stack.Layer(1);
      FixtureDevice& top = stack.Layer(2);
      bottom.action = bottomAction;
      middle.routineControl = kAll;
      middle.routineAction = RoutineAction::Keep;
      middle.returnPendingAfterPass = true;
      top.routineControl = kAll;

      EXPECT_EQ(stack.Send(), STATUS_PENDING);
      if (bottomAction == DispatchAction::Pend)
        stack.CompleteHeld(0, STATUS_SUCCESS);
      EXPECT_EQ(middle.routineCalls, 1);
      EXPECT_EQ(top.routineCalls, 0) << "the walk stopped at the middle driver";
      EXPECT_FALSE(stack.Finished());

      stack.CompleteHeld(1, STATUS_UNSUCCESSFUL);
      EXPECT_EQ(top.routineCalls, 1);
      EXPECT_EQ(top.routineSawStatus, STATUS_UNSUCCESSFUL);
      EXPECT_TRUE(top.routineSawPendingReturned) << "the middle driver marked its own location";
      EXPECT_TRUE(stack.Finished());
      EXPECT_EQ(stack.Final().Status, STATUS_UNSUCCESSFUL);
      stack.Destroy();
    });
    EXPECT_TRUE(RanToCompletion(result));
    EXPECT_TRUE(RanToCompletion(machine.TearDown()));
  }
}

// A skipped location is the lower driver's own: its pending mark is the upper driver's too.
TEST(IoCompletion, SkippedLocationSharesThePendingMark) {
  Machine machine;
  RunResult result = machine.Run([&] {
    FixtureStack stack(3);
    stack.Layer(0).action = DispatchAction::Pend;
    stack.Layer(1).action = DispatchAction::PassSkip;
    stack.Layer(2).routineControl = kAll;
    EXPECT_EQ(stack.Send(), STATUS_PENDING);
    EXPECT_EQ(stack.Layer(1).dispatchReturned, STATUS_PENDING);
    stack.CompleteHeld(0, STATUS_SUCCESS);
    EXPECT_TRUE(stack.Layer(2).routineSawPendingReturned);
    EXPECT_TRUE(stack.Finished());
    stack.Destroy();
  });
  EXPECT_TRUE(RanToCompletion(result));
  EXPECT_TRUE(RanToCompletion(machine.TearDown()));
}

// Out of stack locations: a request sized for two drivers sent into a stack of three.
TEST(IoCompletion, SendingPastTheLastLocationBugChecks0x35) {
  Machine machine;
  RunResult result = machine.Run([&] {
    FixtureStack stack(2); // both layers pass on with a location of their own
    PIRP irp = IoAllocateIrp(stack.Top()->StackSize - 1, FALSE);
    IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    IoCallDriver(stack.Top(), irp);
  });
  EXPECT_TRUE(BugCheckWas(result, 0x35));
}

} // namespace
} // namespace tk::test

// Executive work items (ExQueueWorkItem): the routine runs later, at PASSIVE_LEVEL on a worker
// context, with the parameter its item holds; the item is the caller's again once the routine
// runs, so the routine may queue it anew. Queued again before it ran, it is a bug check.

#include <gtest/gtest.h>

#include "platform/ke/scheduler.h"
#include "platform/ke/services.h"
#include "platform/machine/machine.h"
#include "platform/verifier/bugcheck.h"
#include "tests/support/expect.h"

#include "wdm/wdm.h"

namespace {

struct Observed {
  WORK_QUEUE_ITEM item;
  PVOID parameter = nullptr;
  KIRQL irql = HIGH_LEVEL;
  tk::ContextKind kind = tk::ContextKind::Host;
  int runs = 0;
};

VOID NTAPI Observe(PVOID parameter) {
  auto* observed = static_cast<Observed*>(parameter);
  observed->parameter = parameter;
  observed->irql = KeGetCurrentIrql();
  observed->kind = tk::CurrentContext().Kind();
  if (++observed->runs < 2)
    ExQueueWorkItem(&observed->item, DelayedWorkQueue);
}

TEST(ExecutiveWorkItem, RunsLaterAtPassiveLevelOnAWorkerWithItsParameter) {
  tk::Machine machine({.policy = tk::SchedulingPolicy::RunUntilBlocked});
  Observed observed;
  int runsWhenQueued = -1;
  EXPECT_TRUE(tk::RanToCompletion(machine.Run([&] {
    ExInitializeWorkItem(&observed.item, Observe, &observed);
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    ExQueueWorkItem(&observed.item, DelayedWorkQueue);
    KeLowerIrql(old);
    runsWhenQueued = observed.runs;
  })));
  EXPECT_EQ(runsWhenQueued, 0);
  EXPECT_EQ(observed.runs, 2);
  EXPECT_EQ(observed.parameter, &observed);
  EXPECT_EQ(observed.irql, PASSIVE_LEVEL);
  EXPECT_EQ(observed.kind, tk::ContextKind::Worker);
  EXPECT_TRUE(tk::RanToCompletion(machine.TearDown()));
}

TEST(ExecutiveWorkItem, QueuedAgainBeforeItRanIsABugCheck) {
  tk::Machine machine({.policy = tk::SchedulingPolicy::RunUntilBlocked});
  Observed observed;
  tk::ExpectBugCheck(machine.Run([&] {
    ExInitializeWorkItem(&observed.item, Observe, &observed);
    ExQueueWorkItem(&observed.item, DelayedWorkQueue);
    ExQueueWorkItem(&observed.item, DelayedWorkQueue);
  }),
                     tk::bugcheck::kDriverVerifierDetectedViolation, tk::violation::kWorkItemQueuedTwice);
}

} // namespace

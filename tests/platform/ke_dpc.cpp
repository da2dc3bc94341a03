// DPCs: queue order and importance, one queueing at a time, removal, and the context and
// IRQL their routines run in.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/ke/scheduler.h"
#include "platform/ke/services.h"
#include "platform/machine/machine.h"
#include "tests/support/expect.h"

namespace {

// The cases here run deferred procedure calls on a simulated machine and check what their routines
// leave behind. For DpcOrder, a thread works through a list of steps while RecordRun adds a letter
// to a shared string at each run. The other test uses Observe, which saves what it sees into
// Observed and queues its own DPC again. In both, the context pointer given to KeInitializeDpc
// leads the routine to its results, which are compared only after the machine's run has ended.
struct Dpcs {
  KDPC dpc[3];
  std::string ran;
};

VOID NTAPI RecordRun(PKDPC dpc, PVOID context, PVOID, PVOID) {
  auto* dpcs = static_cast<Dpcs*>(context);
  // The distance from the start of the array names the DPC, so the pointer must lie inside
  // dpcs->dpc: &dpc[2] gives 'A' + 2, which is 'C'.
  dpcs->ran += static_cast<char>('A' + (dpc - dpcs->dpc));
}

// One step of a case: queue (or remove) DPC A, B or C.
struct Step {
  enum Action { Insert, Remove } action;
  int dpc;
  // Unused by Remove steps, which leave the loop body before the importance is set.
  KDPC_IMPORTANCE importance;
  // FALSE means the queue was left unchanged: the DPC was already queued for an Insert, or not
  // queued for a Remove.
  BOOLEAN expectedResult;
};

struct OrderCase {
  const char* name;
  std::vector<Step> steps;
  std::string expectedOrder;
};

class DpcOrder : public ::testing::TestWithParam<OrderCase> {};

TEST_P(DpcOrder, RunsInQueueOrder) {
  const OrderCase& c = GetParam();
  // The thread queues everything before the DPC context gets to run.
  tk::Machine machine({.policy = tk::SchedulingPolicy::RunUntilBlocked});
  Dpcs dpcs;
  EXPECT_TRUE(tk::RanToCompletion(machine.Run([&] {
    // All three are initialized whatever the steps, because a case may remove a DPC that it never
    // queued.
    for (KDPC& dpc : dpcs.dpc)
      KeInitializeDpc(&dpc, RecordRun, &dpcs);
    for (const Step& step : c.steps) {
      PRKDPC dpc = &dpcs.dpc[step.dpc];
      if (step.action == Step::Remove) {
        EXPECT_EQ(KeRemoveQueueDpc(dpc), step.expectedResult);
        continue;
      }
      // The importance has to be set first, since the insertion uses it to choose between head and
      // tail.
      KeSetImportanceDpc(dpc, step.importance);
      EXPECT_EQ(KeInsertQueueDpc(dpc, nullptr, nullptr), step.expectedResult);
    }
  })));
  EXPECT_EQ(dpcs.ran, c.expectedOrder);
}

constexpr auto kMedium = MediumImportance;
constexpr auto kHigh = HighImportance;

// With A and B queued at medium, a high C goes in front and gives "CAB". Removing A leaves B
// alone, so queueing A again puts it at the tail: "BA".
INSTANTIATE_TEST_SUITE_P(
    Cases, DpcOrder,
    ::testing::Values(
        OrderCase{"FirstQueuedFirstRun",
                  {{Step::Insert, 0, kMedium, TRUE}, {Step::Insert, 1, kMedium, TRUE}, {Step::Insert, 2, kMedium, TRUE}},
                  "ABC"},
        OrderCase{"HighImportanceGoesToTheHead",
                  {{Step::Insert, 0, kMedium, TRUE}, {Step::Insert, 1, kMedium, TRUE}, {Step::Insert, 2, kHigh, TRUE}},
                  "CAB"},
        OrderCase{"AQueuedDpcIsNotQueuedTwice",
                  {{Step::Insert, 0, kMedium, TRUE}, {Step::Insert, 1, kMedium, TRUE}, {Step::Insert, 0, kMedium, FALSE}},
                  "AB"},
        OrderCase{"ARemovedDpcDoesNotRun",
                  {{Step::Insert, 0, kMedium, TRUE}, {Step::Insert, 1, kMedium, TRUE}, {Step::Remove, 0, kMedium, TRUE},
                   {Step::Remove, 2, kMedium, FALSE}},
                  "B"},
        OrderCase{"ARemovedDpcCanBeQueuedAgain",
                  {{Step::Insert, 0, kMedium, TRUE}, {Step::Insert, 1, kMedium, TRUE}, {Step::Remove, 0, kMedium, TRUE},
                   {Step::Insert, 0, kMedium, TRUE}},
                  "BA"}),
    [](const ::testing::TestParamInfo<OrderCase>& info) { return std::string(info.param.name); });

// The starting values differ from the expected ones, so a routine that never ran would fail the
// checks.
struct Observed {
  KIRQL irql = PASSIVE_LEVEL;
  tk::ContextKind kind = tk::ContextKind::Host;
  PVOID arguments[3] = {};
  int runs = 0;
  KDPC dpc;
};

VOID NTAPI Observe(PKDPC dpc, PVOID context, PVOID argument1, PVOID argument2) {
  auto* observed = static_cast<Observed*>(context);
  observed->irql = KeGetCurrentIrql();
  observed->kind = tk::CurrentContext().Kind();
  observed->arguments[0] = context;
  observed->arguments[1] = argument1;
  observed->arguments[2] = argument2;
  // A routine may queue its own DPC again: it is off the queue while it runs.
  if (++observed->runs < 3) {
    // Runs 1 and 2 queue again and run 3 does not, so one outside insertion gives three runs. The
    // arguments are passed on because each insertion supplies its own.
    EXPECT_TRUE(KeInsertQueueDpc(dpc, argument1, argument2));
  }
}

TEST(Dpc, RunsAtDispatchLevelOnTheDpcContextWithItsArguments) {
  tk::Machine machine;
  Observed observed;
  int first = 1;
  int second = 2;
  EXPECT_TRUE(tk::RanToCompletion(machine.Run([&] {
    KeInitializeDpc(&observed.dpc, Observe, &observed);
    KeInsertQueueDpc(&observed.dpc, &first, &second);
  })));
  EXPECT_EQ(observed.irql, DISPATCH_LEVEL);
  EXPECT_EQ(observed.kind, tk::ContextKind::Dpc);
  EXPECT_EQ(observed.arguments[0], &observed);
  EXPECT_EQ(observed.arguments[1], &first);
  EXPECT_EQ(observed.arguments[2], &second);
  EXPECT_EQ(observed.runs, 3);
}

} // namespace

// The machine's timeline: what ended a run is marked at the virtual time and on the context
// where it happened, whether it stopped the run (a bug check, a deadlock) or was found by the
// checks at teardown (a leak); and the routines a context runs nest on its track.

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/ex/pool.h"
#include "platform/ke/services.h"
#include "platform/ke/timeline.h"
#include "platform/ke/virtual_time.h"
#include "platform/machine/machine.h"
#include "platform/verifier/bugcheck.h"
#include "tests/support/expect.h"

namespace {

constexpr ULONG kTag = 0x6B61654C; // 'Leak'

void Sleep(std::int64_t time) {
  LARGE_INTEGER interval;
  interval.QuadPart = -time;
  KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

struct EndCase {
  const char* name;
  std::function<void()> body;
  tk::TimelineMarkKind kind;
  const char* title;
  const char* context;
};

class TimelineMarks : public ::testing::TestWithParam<EndCase> {};

TEST_P(TimelineMarks, MarkWhatEndedTheRunWhereAndWhenItHappened) {
  const EndCase& c = GetParam();
  tk::Machine machine;
  machine.Timeline().Enable();
  machine.Run([&] {
    Sleep(3 * tk::kMillisecond);
    c.body();
  });
  machine.TearDown();
  const std::vector<tk::TimelineMark>& marks = machine.Timeline().Marks();
  ASSERT_EQ(marks.size(), 1u);
  EXPECT_EQ(marks[0].kind, c.kind);
  EXPECT_EQ(marks[0].title, c.title);
  EXPECT_EQ(marks[0].context, c.context);
  EXPECT_EQ(marks[0].time, 3 * tk::kMillisecond);
  EXPECT_FALSE(marks[0].detail.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Ends, TimelineMarks,
    ::testing::Values(
        EndCase{"BugCheck", [] { tk::BugCheck(0xE2, 0, 0, 0, 0, "stopped on purpose"); }, tk::TimelineMarkKind::BugCheck,
                "bug check 0xE2", "main"},
        EndCase{"Deadlock",
                [] {
                  KEVENT never;
                  KeInitializeEvent(&never, NotificationEvent, FALSE);
                  KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, nullptr);
                },
                tk::TimelineMarkKind::Deadlock, "deadlock", ""},
        // Found at teardown, on the teardown's context, at the time the run left off.
        EndCase{"Leak", [] { ExAllocatePoolWithTag(NonPagedPool, 16, kTag); },
                tk::TimelineMarkKind::Leak, "bug check 0xC4", "teardown"}),
    [](const ::testing::TestParamInfo<EndCase>& info) { return info.param.name; });

VOID NTAPI QueueWork(PKDPC, PVOID context, PVOID, PVOID) {
  // A DPC that queues another from inside itself: the second runs after, not inside it.
  KeInsertQueueDpc(static_cast<PKDPC>(context), nullptr, nullptr);
}
VOID NTAPI Nothing(PKDPC, PVOID, PVOID, PVOID) {}

TEST(Timeline, DpcsRunOneAfterAnotherOnTheDpcContext) {
  tk::Machine machine;
  machine.Timeline().Enable();
  KDPC first, second;
  EXPECT_TRUE(tk::RanToCompletion(machine.Run([&] {
    KeInitializeDpc(&second, Nothing, nullptr);
    KeInitializeDpc(&first, QueueWork, &second);
    Sleep(tk::kMillisecond);
    KeInsertQueueDpc(&first, nullptr, nullptr);
    Sleep(tk::kMillisecond);
  })));
  std::vector<const tk::TimelineCall*> dpcs;
  for (const tk::TimelineCall& call : machine.Timeline().Calls())
    if (call.kind == tk::TimelineCallKind::Dpc)
      dpcs.push_back(&call);
  ASSERT_EQ(dpcs.size(), 2u);
  EXPECT_EQ(dpcs[0]->context, dpcs[1]->context);
  for (const tk::TimelineCall* call : dpcs) {
    EXPECT_EQ(call->depth, 0u);
    EXPECT_EQ(call->begin, tk::kMillisecond);
    EXPECT_EQ(call->end, tk::kMillisecond);
  }
  EXPECT_NE(dpcs[0]->object, dpcs[1]->object);
  const tk::TimelineContext& context = machine.Timeline().Contexts().front();
  EXPECT_EQ(context.id, dpcs[0]->context);
  EXPECT_EQ(context.kind, tk::ContextKind::Dpc);
}

} // namespace

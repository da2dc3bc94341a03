// Work items: their routine runs later, at PASSIVE_LEVEL on a worker context, with the
// device object and context it was queued with; workers are several.

#include <string>

#include <gtest/gtest.h>

#include "platform/ke/scheduler.h"
#include "platform/ke/services.h"
#include "platform/machine/machine.h"
#include "tests/support/expect.h"

#include "wdm/io.h"

namespace {

// The starting values of irql and kind differ from what the test expects, so a routine that never
// ran cannot pass.
struct Observed {
  PDEVICE_OBJECT device = nullptr;
  PVOID context = nullptr;
  KIRQL irql = HIGH_LEVEL;
  tk::ContextKind kind = tk::ContextKind::Host;
  int runs = 0;
  PIO_WORKITEM item = nullptr;
};

// The first run raises runs to 1 and queues the item again; the second raises it to 2 and frees
// the item, which must not be used afterwards. The values left for the test are those of the
// second run.
VOID NTAPI ObserveAndFree(PDEVICE_OBJECT device, PVOID context) {
  auto* observed = static_cast<Observed*>(context);
  observed->device = device;
  observed->context = context;
  observed->irql = KeGetCurrentIrql();
  observed->kind = tk::CurrentContext().Kind();
  // A routine may requeue its item, and free it on its last run.
  if (++observed->runs < 2) {
    IoQueueWorkItem(observed->item, ObserveAndFree, DelayedWorkQueue, context);
    return;
  }
  IoFreeWorkItem(observed->item);
}

TEST(WorkItem, RunsLaterAtPassiveLevelOnAWorkerWithItsDeviceAndContext) {
  tk::Machine machine({.policy = tk::SchedulingPolicy::RunUntilBlocked});
  Observed observed;
  // No real device object stands behind this pointer. The address only serves as a recognisable
  // value to compare with what the routine receives.
  auto* device = reinterpret_cast<PDEVICE_OBJECT>(&observed.runs);
  int runsWhenQueued = -1;
  EXPECT_TRUE(tk::RanToCompletion(machine.Run([&] {
    observed.item = IoAllocateWorkItem(device);
    KIRQL old;
    // Queuing is allowed at DISPATCH_LEVEL. Lowering the level again must not run the routine
    // either, so runs is read straight afterwards and has to be 0.
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    IoQueueWorkItem(observed.item, ObserveAndFree, DelayedWorkQueue, &observed);
    KeLowerIrql(old);
    runsWhenQueued = observed.runs;
  })));
  EXPECT_EQ(runsWhenQueued, 0);
  EXPECT_EQ(observed.runs, 2);
  EXPECT_EQ(observed.device, device);
  EXPECT_EQ(observed.context, &observed);
  EXPECT_EQ(observed.irql, PASSIVE_LEVEL);
  EXPECT_EQ(observed.kind, tk::ContextKind::Worker);
  EXPECT_TRUE(tk::RanToCompletion(machine.TearDown()));
}

struct HandOver {
  KEVENT event;
  PIO_WORKITEM waiter;
  PIO_WORKITEM setter;
  bool done = false;
};

VOID NTAPI WaitForTheOther(PDEVICE_OBJECT, PVOID context) {
  auto* handOver = static_cast<HandOver*>(context);
  // The null timeout means waiting without limit, so this routine ends only if another context
  // sets the event.
  KeWaitForSingleObject(&handOver->event, Executive, KernelMode, FALSE, nullptr);
  handOver->done = true;
}

VOID NTAPI SetForTheOther(PDEVICE_OBJECT, PVOID context) {
  KeSetEvent(&static_cast<HandOver*>(context)->event, IO_NO_INCREMENT, FALSE);
}

TEST(WorkItem, AWorkItemThatWaitsDoesNotHoldUpTheNextOne) {
  tk::Machine machine({.policy = tk::SchedulingPolicy::RunUntilBlocked});
  HandOver handOver;
  EXPECT_TRUE(tk::RanToCompletion(machine.Run([&] {
    // A notification event stays set until it is reset, so the one KeSetEvent releases both the
    // waiting work item and the test's own wait. A synchronization event would release just one of
    // them.
    KeInitializeEvent(&handOver.event, NotificationEvent, FALSE);
    handOver.waiter = IoAllocateWorkItem(nullptr);
    handOver.setter = IoAllocateWorkItem(nullptr);
    // The waiter is queued first on purpose: with a single worker it would block the setter behind
    // it, and the event would never be set.
    IoQueueWorkItem(handOver.waiter, WaitForTheOther, DelayedWorkQueue, &handOver);
    IoQueueWorkItem(handOver.setter, SetForTheOther, DelayedWorkQueue, &handOver);
    KeWaitForSingleObject(&handOver.event, Executive, KernelMode, FALSE, nullptr);
    IoFreeWorkItem(handOver.waiter);
    IoFreeWorkItem(handOver.setter);
  })));
  EXPECT_TRUE(handOver.done);
}

TEST(WorkItem, AWorkItemNeverFreedIsAPoolLeakOfItsAllocator) {
  tk::Machine machine;
  // The returned pointer is dropped, so nothing can free the item. The leak appears only at
  // teardown, under the tag of the work item allocator.
  machine.Run([] { IoAllocateWorkItem(nullptr); });
  tk::RunResult result = machine.TearDown();
  ASSERT_TRUE(tk::BugCheckWas(result, 0xC4, 0x62));
  EXPECT_NE(result.bugCheck.sentence.find("tag 'IoWk'"), std::string::npos) << result.bugCheck.sentence;
}

} // namespace

// ExQueueWorkItem: a work item whose record the caller owns (WORK_QUEUE_ITEM), run on a system
// worker thread at PASSIVE_LEVEL. Every kernel level has it, unlike the I/O manager's work items
// of Windows 2000 on. While the item is queued the executive holds its list entry; the routine
// and its parameter are read from the item when it runs, and the item is the caller's again
// from then on.

#include <string>

#include "wdm/wdm.h"

#include "platform/ex/work_queue.h"
#include "platform/ke/trace.h"
#include "platform/machine/machine.h"
#include "platform/verifier/bugcheck.h"
#include "platform/verifier/verifier.h"

using namespace tk;

extern "C" VOID NTAPI ExQueueWorkItem(PWORK_QUEUE_ITEM WorkItem, WORK_QUEUE_TYPE QueueType) {
  (void)QueueType;
  EnterService("ExQueueWorkItem");
  RequireIrqlAtMost("ExQueueWorkItem", kDispatchLevel);
  // The list entry points at itself while the executive has the item.
  if (WorkItem->List.Flink == &WorkItem->List)
    BugCheckF(bugcheck::kDriverVerifierDetectedViolation, violation::kWorkItemQueuedTwice,
              reinterpret_cast<std::uintptr_t>(WorkItem), 0, 0,
              "an executive work item was queued again before it ran");
  WorkItem->List.Flink = &WorkItem->List;
  WorkItem->List.Blink = &WorkItem->List;
  TraceF("executive work item queued");
  CurrentMachine().Workers().Queue(
      "executive work item", reinterpret_cast<std::uintptr_t>(WorkItem->WorkerRoutine), [WorkItem] {
        PWORKER_THREAD_ROUTINE routine = WorkItem->WorkerRoutine;
        PVOID parameter = WorkItem->Parameter;
        WorkItem->List.Flink = nullptr;
        WorkItem->List.Blink = nullptr;
        routine(parameter);
      });
}

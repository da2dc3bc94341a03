// IoAllocateWorkItem, IoQueueWorkItem, IoFreeWorkItem. A work item is the I/O manager's
// opaque record, allocated from the pool on behalf of the driver that asked for it, so an item
// never freed shows in the driver's pool leaks. A queued item references its device object (one
// the I/O manager knows) until its routine has returned.

#include <memory>
#include <string>

#include "wdm/wdm.h"
#include "wdm/io.h"

#include "platform/ex/fault.h"
#include "platform/ex/pool.h"
#include "platform/ex/work_queue.h"
#include "platform/io/io_manager.h"
#include "platform/ke/trace.h"
#include "platform/machine/machine.h"
#include "platform/verifier/bugcheck.h"
#include "platform/verifier/verifier.h"

struct _IO_WORKITEM {
  PDEVICE_OBJECT DeviceObject;
  PIO_WORKITEM_ROUTINE Routine;
  PVOID Context;
  BOOLEAN Queued;
};

using namespace tk;

namespace {

// "IoWk".
constexpr std::uint32_t kWorkItemTag = 0x6B576F49;

class WorkItemState : public ObjectState {
public:
  explicit WorkItemState(PIO_WORKITEM item) : item_(item) {}

  void CheckRelease(const TrackedObject& object) override {
    if (!item_->Queued)
      return;
    BugCheckF(bugcheck::kDriverVerifierDetectedViolation, violation::kQueuedWorkItemFreed,
              reinterpret_cast<std::uintptr_t>(object.address), 0, 0, "work item #%u was freed while still queued",
              object.id);
  }

private:
  PIO_WORKITEM item_;
};

TrackedObject& RequireWorkItem(PIO_WORKITEM IoWorkItem, const char* service) {
  return CurrentMachine().Verifier().Objects().Require(IoWorkItem, ObjectKind::WorkItem, service);
}

} // namespace

extern "C" PIO_WORKITEM NTAPI IoAllocateWorkItem(PDEVICE_OBJECT DeviceObject) {
  EnterService("IoAllocateWorkItem");
  RequireIrqlAtMost("IoAllocateWorkItem", kDispatchLevel);
  Machine& machine = CurrentMachine();
  auto caller = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  if (machine.Faults().ShouldFail(FaultSite::IoAllocateWorkItem, caller))
    return nullptr;
  auto* item = static_cast<PIO_WORKITEM>(
      machine.Pool().Allocate(PoolKind::NonPaged, sizeof(_IO_WORKITEM), kWorkItemTag, caller));
  item->DeviceObject = DeviceObject;
  item->Routine = nullptr;
  item->Context = nullptr;
  item->Queued = FALSE;
  TrackedObject& tracked =
      machine.Verifier().Objects().Initialise(item, ObjectKind::WorkItem, std::make_unique<WorkItemState>(item));
  TraceF("work item #%u", tracked.id);
  return item;
}

extern "C" VOID NTAPI IoQueueWorkItem(PIO_WORKITEM IoWorkItem, PIO_WORKITEM_ROUTINE WorkerRoutine,
                                      WORK_QUEUE_TYPE QueueType, PVOID Context) {
  (void)QueueType;
  EnterService("IoQueueWorkItem");
  RequireIrqlAtMost("IoQueueWorkItem", kDispatchLevel);
  TrackedObject& tracked = RequireWorkItem(IoWorkItem, "IoQueueWorkItem");
  if (IoWorkItem->Queued)
    BugCheckF(bugcheck::kDriverVerifierDetectedViolation, violation::kWorkItemQueuedTwice,
              reinterpret_cast<std::uintptr_t>(IoWorkItem), 0, 0, "work item #%u was queued again before it ran",
              tracked.id);
  IoWorkItem->Routine = WorkerRoutine;
  IoWorkItem->Context = Context;
  IoWorkItem->Queued = TRUE;
  std::string what = "work item #" + std::to_string(tracked.id);
  TraceF("%s queued", what.c_str());
  // The item holds a reference on its device object from here until its routine returned, so
  // that the device object, and with it the driver, stays even if the driver deletes it.
  IoManager& io = CurrentIoManager();
  DeviceRecord* device = io.Devices().Find(IoWorkItem->DeviceObject);
  if (device != nullptr)
    io.Devices().ReferenceObject(*device);
  CurrentMachine().Workers().Queue(std::move(what), reinterpret_cast<std::uintptr_t>(WorkerRoutine), [IoWorkItem, device] {
    // Off the queue before the routine runs: the routine may queue its item again or free it.
    PDEVICE_OBJECT deviceObject = IoWorkItem->DeviceObject;
    IoWorkItem->Queued = FALSE;
    IoWorkItem->Routine(deviceObject, IoWorkItem->Context);
    if (device != nullptr)
      CurrentIoManager().DereferenceObject(*device);
  });
}

extern "C" VOID NTAPI IoFreeWorkItem(PIO_WORKITEM IoWorkItem) {
  EnterService("IoFreeWorkItem");
  RequireIrqlAtMost("IoFreeWorkItem", kDispatchLevel);
  TrackedObject& tracked = RequireWorkItem(IoWorkItem, "IoFreeWorkItem");
  TraceF("work item #%u freed", tracked.id);
  CurrentMachine().Pool().Free(IoWorkItem, kWorkItemTag);
}

/*
 * Holds the queued DPCs and runs their routines on one service context, spawned by the
 * constructor. Insert and Remove run on the caller's context and change the deque and DpcData
 * together; DpcMain drains the deque from the front, then idles until Insert wakes it. DpcData
 * serves as the queued mark, so it and the deque must agree whenever a routine or another context
 * can look.
 */
#include "platform/ke/dpc_queue.h"

#include <algorithm>
#include <cassert>

#include "wdm/wdm.h"

#include "platform/ke/context.h"
#include "platform/ke/scheduler.h"
#include "platform/ke/timeline.h"
#include "platform/ke/trace.h"
#include "platform/machine/machine.h"
#include "platform/verifier/bugcheck.h"
#include "platform/verifier/verifier.h"

namespace tk {

DpcQueue::DpcQueue(Machine& machine) : machine_(machine) {
  ContextOptions options;
  options.kind = ContextKind::Dpc;
  options.name = "dpc";
  options.lifetime = ContextLifetime::Service;
  options.irql = kDispatchLevel;
  context_ = &machine.Scheduler().Spawn(std::move(options), [this] { DpcMain(); });
}

// A queued DPC's DpcData is not null, as in the kernel; it points at the queue that holds it.
bool DpcQueue::IsQueued(const _KDPC* dpc) const { return dpc->DpcData != nullptr; }

// Compares addresses only and never reads through the pointer, at the cost of a linear search.
bool DpcQueue::Contains(const _KDPC* dpc) const {
  return std::find(queue_.begin(), queue_.end(), dpc) != queue_.end();
}

bool DpcQueue::Insert(_KDPC* dpc, void* systemArgument1, void* systemArgument2) {
  if (IsQueued(dpc))
    return false;
  // The processor's DPC queue of a busy machine holds tens of entries, not millions.
  assert(queue_.size() < 100'000 && "the DPC queue runs away");
  dpc->SystemArgument1 = systemArgument1;
  dpc->SystemArgument2 = systemArgument2;
  dpc->DpcData = this;
  // With A and B queued, a medium C gives A, B, C, and a high-importance D then gives D, A, B, C.
  // Two high-importance DPCs therefore run in the reverse of their insertion order.
  if (dpc->Importance == HighImportance)
    queue_.push_front(dpc);
  else
    queue_.push_back(dpc);
  idle_.WakeOne();
  return true;
}

bool DpcQueue::Remove(_KDPC* dpc) {
  if (!IsQueued(dpc))
    return false;
  auto found = std::find(queue_.begin(), queue_.end(), dpc);
  assert(found != queue_.end() && "a DPC marked queued is in the queue");
  queue_.erase(found);
  dpc->DpcData = nullptr;
  return true;
}

void DpcQueue::DpcMain() {
  do {
    // The queue is tested afresh after each routine, so a DPC that a routine queues runs before
    // the context idles.
    while (!queue_.empty()) {
      KDPC* dpc = queue_.front();
      queue_.pop_front();
      RunOne(dpc);
    }
  } while (idle_.WaitIdle("waiting for a DPC"));
}

void DpcQueue::RunOne(_KDPC* dpc) {
  Context& self = *context_;
  // The id is copied up front because the routine may release its own KDPC; after the call only
  // the id is used, and dpc is not read again.
  std::uint32_t id = machine_.Verifier().Objects().Require(dpc, ObjectKind::Dpc, "the DPC queue").id;
  // Taken off the queue before its routine runs, so that the routine may queue it again.
  dpc->DpcData = nullptr;
  TraceF("dpc #%u runs", id);
  running_ = dpc;
  {
    TimelineCallScope call([id] {
      TimelineCall run;
      run.kind = TimelineCallKind::Dpc;
      run.object = id;
      return run;
    });
    dpc->DeferredRoutine(dpc, dpc->DeferredContext, dpc->SystemArgument1, dpc->SystemArgument2);
  }
  running_ = nullptr;
  // The same context runs the next DPC, so a level left raised or lowered, or a lock left held,
  // would carry over into an unrelated routine.
  if (self.CurrentIrql() != kDispatchLevel)
    BugCheckF(bugcheck::kIrqlUnexpectedValue, self.CurrentIrql(), kDispatchLevel, id, 0,
              "the routine of dpc #%u returned at %s instead of DISPATCH_LEVEL", id, IrqlName(self.CurrentIrql()));
  if (!self.HeldSpinLocks().empty())
    BugCheckF(bugcheck::kDriverVerifierDetectedViolation, violation::kLockHeldBelowDispatchLevel,
              self.HeldSpinLocks().front(), id, 0, "the routine of dpc #%u returned holding spin lock #%u", id,
              self.HeldSpinLocks().front());
}

} // namespace tk

// KeWaitForSingleObject and KeDelayExecutionThread. A timeout is negative for an interval
// from now, positive for an absolute system time, zero for a test of the state; all in 100 ns
// units of virtual time.

#include <optional>
#include <string>

#include "platform/ke/clock.h"
#include "platform/ke/dispatcher_state.h"
#include "platform/ke/scheduler.h"
#include "platform/ke/services.h"
#include "platform/ke/trace.h"
#include "platform/ke/wait_queue.h"
#include "platform/machine/machine.h"
#include "platform/verifier/bugcheck.h"
#include "platform/verifier/verifier.h"

using namespace tk;

// Turns the driver's blocking calls into waits on the running context, after checking that the
// caller may block at all. Both services enter through EnterService, so a context switch can
// happen before any check is made. A wait on an object resolves the pointer through the verifier's
// object table and blocks on that object's dispatcher state, while a delay blocks on a private
// queue. Only a zero timeout is a poll: it skips the spin lock check and is allowed up to
// DISPATCH_LEVEL, and a null timeout leaves the deadline empty, so the wait has no time limit.
extern "C" NTSTATUS NTAPI KeWaitForSingleObject(PVOID Object, KWAIT_REASON WaitReason, KPROCESSOR_MODE WaitMode,
                                                BOOLEAN Alertable, PLARGE_INTEGER Timeout) {
  (void)WaitReason;
  (void)WaitMode;
  (void)Alertable;
  EnterService("KeWaitForSingleObject");
  Machine& machine = CurrentMachine();
  Context& self = machine.Scheduler().Current();
  bool poll = Timeout != nullptr && Timeout->QuadPart == 0;
  if (!poll && !self.HeldSpinLocks().empty())
    BugCheckF(bugcheck::kIrqlNotLessOrEqual, 0, self.CurrentIrql(), kApcLevel, 0,
              "KeWaitForSingleObject with a non-zero timeout while holding spin lock #%u", self.HeldSpinLocks().front());
  RequireIrqlAtMost(poll ? "KeWaitForSingleObject with a zero timeout" : "KeWaitForSingleObject",
                    poll ? kDispatchLevel : kApcLevel);
  ObjectTable& objects = machine.Verifier().Objects();
  TrackedObject* object = objects.Find(Object);
  if (object == nullptr || (object->kind != ObjectKind::Event && object->kind != ObjectKind::Timer))
    BugCheckF(bugcheck::kDriverVerifierDetectedViolation, violation::kUninitializedObject,
              reinterpret_cast<std::uintptr_t>(Object), 0, 0,
              "KeWaitForSingleObject on memory that holds no initialised event or timer");
  std::optional<std::int64_t> deadline;
  if (Timeout != nullptr)
    deadline = machine.Clock().DeadlineOf(Timeout->QuadPart);
  // The object may be gone by the time the wait returns: keep what the trace needs.
  std::uint32_t id = object->id;
  const char* kind = ObjectKindName(object->kind);
  WaitStatus status = static_cast<DispatcherState&>(*object->state)
                          .Wait(poll ? WaitKind::Poll : WaitKind::Block, deadline,
                                BlockReason("KeWaitForSingleObject", kind, id));
  TraceF("wait on %s #%u %s", kind, id,
         status == WaitStatus::Satisfied ? "satisfied" : "timed out");
  return status == WaitStatus::Satisfied ? STATUS_SUCCESS : STATUS_TIMEOUT;
}

// No other context can reach this local queue, so the deadline alone ends the wait and its outcome
// needs no check. An Interval of -10000 sleeps for 1 ms from now, since a millisecond is 10000
// units. Unlike a wait on an object, a zero interval gets no exemption from the APC_LEVEL limit.
extern "C" NTSTATUS NTAPI KeDelayExecutionThread(KPROCESSOR_MODE WaitMode, BOOLEAN Alertable,
                                                 PLARGE_INTEGER Interval) {
  (void)WaitMode;
  (void)Alertable;
  EnterService("KeDelayExecutionThread");
  RequireIrqlAtMost("KeDelayExecutionThread", kApcLevel);
  Machine& machine = CurrentMachine();
  WaitQueue sleeping;
  sleeping.Wait("KeDelayExecutionThread", machine.Clock().DeadlineOf(Interval->QuadPart));
  return STATUS_SUCCESS;
}

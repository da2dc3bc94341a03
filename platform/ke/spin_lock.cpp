// Spin locks. A lock held by one context makes another that acquires it wait until it is
// released, as the second processor would spin; the holder keeps running at DISPATCH_LEVEL
// and other contexts may still interleave with it. The lock word itself holds 1 while held.

#include <string>

#include "platform/ke/scheduler.h"
#include "platform/ke/services.h"
#include "platform/ke/trace.h"
#include "platform/ke/wait_queue.h"
#include "platform/machine/machine.h"
#include "platform/verifier/bugcheck.h"
#include "platform/verifier/verifier.h"

using namespace tk;

namespace {

// What the verifier's object table keeps for each initialised lock. `owner` is null exactly while
// the lock is free, and the acquire and release checks rest on it, not on the lock word, which the
// driver can read and write.
class SpinLockState : public ObjectState {
public:
  Context* owner = nullptr;
  WaitQueue spinners;

  // Passes a free lock. One that is held stops the run, since its owner could no longer release
  // it.
  void CheckRelease(const TrackedObject& object) override {
    if (owner == nullptr)
      return;
    BugCheckF(bugcheck::kDriverVerifierDetectedViolation, violation::kAwaitedObjectFreed,
              reinterpret_cast<std::uintptr_t>(object.address), owner->Id(), 0,
              "the memory of spin lock #%u was released or initialised again while %s held it", object.id,
              owner->Name().c_str());
  }
};

} // namespace

extern "C" VOID NTAPI KeInitializeSpinLock(PKSPIN_LOCK SpinLock) {
  EnterService("KeInitializeSpinLock");
  *SpinLock = 0;
  // The new state has no owner, so the lock starts free.
  CurrentMachine().Verifier().Objects().Initialise(SpinLock, ObjectKind::SpinLock, std::make_unique<SpinLockState>());
}

extern "C" KIRQL FASTCALL KfAcquireSpinLock(PKSPIN_LOCK SpinLock) {
  EnterService("KfAcquireSpinLock");
  Machine& machine = CurrentMachine();
  machine.Verifier().RequireIrqlAtMost("KeAcquireSpinLock", kDispatchLevel);
  TrackedObject& lock = machine.Verifier().Objects().Require(SpinLock, ObjectKind::SpinLock, "KeAcquireSpinLock");
  auto& state = static_cast<SpinLockState&>(*lock.state);
  Context& self = machine.Scheduler().Current();
  // Must come before the wait below: a context that already owns the lock would otherwise wait for
  // itself and never get to release it.
  if (state.owner == &self)
    BugCheckF(bugcheck::kDriverVerifierDetectedViolation, violation::kLockAcquiredRecursively,
              reinterpret_cast<std::uintptr_t>(SpinLock), lock.id, 0,
              "KeAcquireSpinLock of spin lock #%u, which this context already holds", lock.id);
  // Read before the raise, because the caller hands this value back as NewIrql on release. Taken
  // at PASSIVE_LEVEL (0), the call returns 0 and leaves the context at DISPATCH_LEVEL (2).
  Irql old = self.CurrentIrql();
  self.SetIrql(kDispatchLevel);
  // A loop, not a single test: the releaser only clears `owner` and wakes a waiter, so another
  // context may have taken the lock before this one runs again.
  while (state.owner != nullptr)
    state.spinners.Wait(BlockReason("KeAcquireSpinLock", "spin lock", lock.id, state.owner));
  state.owner = &self;
  *SpinLock = 1;
  self.AddHeldSpinLock(lock.id);
  TraceF("spin lock #%u acquired", lock.id);
  return old;
}

extern "C" VOID FASTCALL KfReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql) {
  EnterService("KfReleaseSpinLock");
  Machine& machine = CurrentMachine();
  TrackedObject& lock = machine.Verifier().Objects().Require(SpinLock, ObjectKind::SpinLock, "KeReleaseSpinLock");
  auto& state = static_cast<SpinLockState&>(*lock.state);
  Context& self = machine.Scheduler().Current();
  // Both checks come before any change, so a report describes the lock as the caller found it. The
  // IRQL is tested first and is what gets reported when the caller is not the owner either.
  if (self.CurrentIrql() != kDispatchLevel)
    BugCheckF(bugcheck::kDriverVerifierDetectedViolation, violation::kSpinLockReleasedNotAtDispatchLevel,
              self.CurrentIrql(), reinterpret_cast<std::uintptr_t>(SpinLock), 0,
              "KeReleaseSpinLock of spin lock #%u at %s, not DISPATCH_LEVEL", lock.id, IrqlName(self.CurrentIrql()));
  if (state.owner != &self)
    BugCheckF(bugcheck::kDriverVerifierDetectedViolation, violation::kLockReleasedByNonOwner,
              reinterpret_cast<std::uintptr_t>(SpinLock), lock.id, 0,
              "KeReleaseSpinLock of spin lock #%u, which this context does not hold (%s)", lock.id,
              state.owner == nullptr ? "nobody holds it" : ("held by " + state.owner->Name()).c_str());
  // Cleared before WakeOne below, so the woken context finds the lock free when it tests `owner`
  // again.
  state.owner = nullptr;
  *SpinLock = 0;
  self.RemoveHeldSpinLock(lock.id);
  // The released lock has to be off the list by now, or it would count against itself. With locks
  // #3 and #5 held, releasing #5 to PASSIVE_LEVEL fails because #3 remains, while releasing it to
  // DISPATCH_LEVEL passes.
  if (NewIrql < kDispatchLevel && !self.HeldSpinLocks().empty())
    BugCheckF(bugcheck::kDriverVerifierDetectedViolation, violation::kLockHeldBelowDispatchLevel,
              self.HeldSpinLocks().front(), NewIrql, 0,
              "KeReleaseSpinLock of spin lock #%u back to %s while spin lock #%u is still held", lock.id,
              IrqlName(NewIrql), self.HeldSpinLocks().front());
  self.SetIrql(NewIrql);
  state.spinners.WakeOne();
  TraceF("spin lock #%u released", lock.id);
  // Comes last, when the lock is free and the IRQL is already NewIrql, so an APC routine that runs
  // here does not run under this lock.
  CurrentMachine().Scheduler().DeliverApcs();
}

/*
 * Implements a spin lock for simulated contexts. An acquirer rises to DISPATCH_LEVEL, waits until
 * holder_ is null and takes it; Release clears it, restores the IRQL and wakes a waiter. The
 * caller must carry the IRQL that Acquire returns to the matching Release. Misuse ends in a bug
 * check.
 */
#include "platform/io/cancel_lock.h"

#include "platform/machine/machine.h"
#include "platform/ke/context.h"
#include "platform/ke/scheduler.h"
#include "platform/verifier/bugcheck.h"
#include "platform/verifier/verifier.h"

namespace tk {

Irql CancelLock::Acquire(const char* service) {
  RequireIrqlAtMost(service, kDispatchLevel);
  Context& self = CurrentContext();
  // A holder that went on to the loop below would wait for itself forever.
  if (holder_ == &self) {
    BugCheckF(bugcheck::kDriverVerifierDetectedViolation, violation::kLockAcquiredRecursively,
              kSpinLockId, 0, 0, "%s: this context already holds the cancel spin lock", service);
  }
  Irql previous = self.CurrentIrql();
  self.SetIrql(kDispatchLevel);
  // Tested again after each wake-up, since another context may take the lock before the woken one
  // runs.
  while (holder_ != nullptr)
    spinners_.Wait(BlockReason("IoAcquireCancelSpinLock of", "the cancel spin lock", 0, holder_));
  holder_ = &self;
  self.AddHeldSpinLock(kSpinLockId);
  return previous;
}

void CancelLock::Release(Irql previous, const char* service) {
  Context& self = CurrentContext();
  if (self.CurrentIrql() != kDispatchLevel) {
    BugCheckF(bugcheck::kDriverVerifierDetectedViolation,
              violation::kSpinLockReleasedNotAtDispatchLevel, self.CurrentIrql(), kSpinLockId, 0,
              "%s at %s, not DISPATCH_LEVEL", service, IrqlName(self.CurrentIrql()));
  }
  if (holder_ != &self) {
    BugCheckF(bugcheck::kDriverVerifierDetectedViolation, violation::kLockReleasedByNonOwner,
              kSpinLockId, 0, 0, "%s by a context that does not hold the cancel spin lock",
              service);
  }
  holder_ = nullptr;
  self.RemoveHeldSpinLock(kSpinLockId);
  // The lock's own id is already off the list, so what remains are other spin locks, which forbid
  // a return below DISPATCH_LEVEL.
  if (previous < kDispatchLevel && !self.HeldSpinLocks().empty()) {
    BugCheckF(bugcheck::kDriverVerifierDetectedViolation, violation::kLockHeldBelowDispatchLevel,
              self.HeldSpinLocks().front(), previous, 0,
              "%s back to %s while spin lock #%u is still held", service, IrqlName(previous),
              self.HeldSpinLocks().front());
  }
  self.SetIrql(previous);
  spinners_.WakeOne();
  // Comes after the IRQL is restored, since DISPATCH_LEVEL holds APCs back.
  CurrentMachine().Scheduler().DeliverApcs();
}

bool CancelLock::HeldByCurrent() const { return holder_ == &CurrentContext(); }

} // namespace tk

// KeGetCurrentIrql, KfRaiseIrql, KfLowerIrql: each context has an IRQL of its own, as each
// processor has on the platform.

#include "platform/ke/irql.h"

#include "platform/ke/scheduler.h"
#include "platform/ke/services.h"
#include "platform/ke/trace.h"
#include "platform/machine/machine.h"
#include "platform/verifier/bugcheck.h"

namespace tk {

// Levels 0 to 2 index kNames directly. Levels 3 to 31 index kNumbered after 3 is taken off, so 5
// reads entry 2, "IRQL 5", and 31 reads entry 28, "HIGH_LEVEL". A larger value gets a fixed text,
// so a report about a bad level cannot index past either table.
const char* IrqlName(Irql irql) {
  static constexpr const char* kNames[] = {"PASSIVE_LEVEL", "APC_LEVEL", "DISPATCH_LEVEL"};
  static constexpr const char* kNumbered[] = {
      "IRQL 3",  "IRQL 4",  "IRQL 5",  "IRQL 6",  "IRQL 7",  "IRQL 8",  "IRQL 9",  "IRQL 10", "IRQL 11", "IRQL 12",
      "IRQL 13", "IRQL 14", "IRQL 15", "IRQL 16", "IRQL 17", "IRQL 18", "IRQL 19", "IRQL 20", "IRQL 21", "IRQL 22",
      "IRQL 23", "IRQL 24", "IRQL 25", "IRQL 26", "IRQL 27", "IRQL 28", "IRQL 29", "IRQL 30", "HIGH_LEVEL"};
  if (irql <= kDispatchLevel)
    return kNames[irql];
  if (irql <= kHighLevel)
    return kNumbered[irql - 3];
  return "an invalid IRQL";
}

} // namespace tk

using namespace tk;

extern "C" KIRQL NTAPI KeGetCurrentIrql(VOID) {
  EnterService("KeGetCurrentIrql");
  return CurrentContext().CurrentIrql();
}

extern "C" KIRQL FASTCALL KfRaiseIrql(KIRQL NewIrql) {
  EnterService("KfRaiseIrql");
  Context& context = CurrentContext();
  Irql old = context.CurrentIrql();
  // Equal levels pass: a raise from 2 to 2 leaves the level alone and returns 2 for the caller to
  // hand back to KfLowerIrql.
  if (NewIrql < old)
    BugCheckF(bugcheck::kDriverVerifierDetectedViolation, violation::kRaiseIrqlBelowCurrent, old, NewIrql, 0,
              "KeRaiseIrql to %s from the higher %s", IrqlName(NewIrql), IrqlName(old));
  context.SetIrql(NewIrql);
  return old;
}

extern "C" VOID FASTCALL KfLowerIrql(KIRQL NewIrql) {
  EnterService("KfLowerIrql");
  Context& context = CurrentContext();
  Irql old = context.CurrentIrql();
  if (NewIrql > old)
    BugCheckF(bugcheck::kDriverVerifierDetectedViolation, violation::kLowerIrqlAboveCurrent, old, NewIrql, 0,
              "KeLowerIrql to %s from the lower %s", IrqlName(NewIrql), IrqlName(old));
  // A held spin lock forbids only levels below DISPATCH_LEVEL: with one held, lowering from 5 to 2
  // passes and from 2 to 0 is reported, naming the first lock in the list.
  if (NewIrql < kDispatchLevel && !context.HeldSpinLocks().empty())
    BugCheckF(bugcheck::kDriverVerifierDetectedViolation, violation::kLockHeldBelowDispatchLevel,
              context.HeldSpinLocks().front(), NewIrql, 0, "KeLowerIrql to %s while holding spin lock #%u",
              IrqlName(NewIrql), context.HeldSpinLocks().front());
  // The new level must be in place before DeliverApcs, which tests it and does nothing unless it
  // is PASSIVE_LEVEL: lowering from 2 to 1 leaves the APCs queued.
  context.SetIrql(NewIrql);
  // An APC held off by the higher IRQL is due now.
  CurrentMachine().Scheduler().DeliverApcs();
}

extern "C" KIRQL NTAPI KeRaiseIrqlToDpcLevel(VOID) {
  EnterService("KeRaiseIrqlToDpcLevel");
  Context& context = CurrentContext();
  Irql old = context.CurrentIrql();
  // A caller already at DISPATCH_LEVEL passes and gets 2 back, so nested raises each restore their
  // own level.
  if (old > kDispatchLevel)
    BugCheckF(bugcheck::kDriverVerifierDetectedViolation, violation::kRaiseIrqlBelowCurrent, old, kDispatchLevel, 0,
              "KeRaiseIrqlToDpcLevel from the higher %s", IrqlName(old));
  context.SetIrql(kDispatchLevel);
  return old;
}

// Timers. A due time is negative for an interval from now, positive for an absolute system
// time, in 100 ns units; a period is in milliseconds.

#include <memory>

#include "platform/ke/clock.h"
#include "platform/ke/services.h"
#include "platform/ke/timer_state.h"
#include "platform/ke/trace.h"
#include "platform/machine/machine.h"
#include "platform/verifier/verifier.h"

using namespace tk;

namespace {

// Looks the timer up for a service, whose name goes along for the report. The callers' casts to
// TimerState rely on KeInitializeTimerEx registering that type for ObjectKind::Timer.
TrackedObject& RequireTimer(PKTIMER Timer, const char* service) {
  return CurrentMachine().Verifier().Objects().Require(Timer, ObjectKind::Timer, service);
}

} // namespace

extern "C" VOID NTAPI KeInitializeTimerEx(PKTIMER Timer, TIMER_TYPE Type) {
  EnterService("KeInitializeTimerEx");
  // The type decides what a satisfied wait does: a synchronization timer is reset by it and
  // releases one waiter, a notification timer stays signalled.
  Timer->Header.Type = Type == SynchronizationTimer ? kTimerSynchronizationObject : kTimerNotificationObject;
  Timer->Header.Absolute = 0;
  // Counted in LONGs, not bytes, as in other dispatcher headers.
  Timer->Header.Size = sizeof(KTIMER) / sizeof(LONG);
  Timer->Header.Inserted = FALSE;
  Timer->Header.SignalState = 0;
  // An empty list head points to itself in both directions; null links would break code that walks
  // the list.
  Timer->Header.WaitListHead.Flink = &Timer->Header.WaitListHead;
  Timer->Header.WaitListHead.Blink = &Timer->Header.WaitListHead;
  Timer->DueTime.QuadPart = 0;
  Timer->TimerListEntry.Flink = nullptr;
  Timer->TimerListEntry.Blink = nullptr;
  Timer->Dpc = nullptr;
  Timer->Period = 0;
  TrackedObject& timer =
      CurrentMachine().Verifier().Objects().Initialise(Timer, ObjectKind::Timer, std::make_unique<TimerState>(Timer));
  TraceF("timer #%u (%s)", timer.id, Type == SynchronizationTimer ? "synchronization" : "notification");
}

// Makes no EnterService call of its own, so the driver's one call is traced and gives way to other
// contexts once, under the Ex name. KeSetTimer does the same.
extern "C" VOID NTAPI KeInitializeTimer(PKTIMER Timer) { KeInitializeTimerEx(Timer, NotificationTimer); }

extern "C" BOOLEAN NTAPI KeSetTimerEx(PKTIMER Timer, LARGE_INTEGER DueTime, LONG Period, PKDPC Dpc) {
  EnterService("KeSetTimerEx");
  Machine& machine = CurrentMachine();
  RequireIrqlAtMost("KeSetTimerEx", kDispatchLevel);
  TrackedObject& timer = RequireTimer(Timer, "KeSetTimerEx");
  // Checked when the timer is set, so a bad DPC is reported at the call that passed it and not at
  // some later expiry.
  if (Dpc != nullptr)
    machine.Verifier().Objects().Require(Dpc, ObjectKind::Dpc, "KeSetTimerEx");
  // From here on the time is absolute. A DueTime of -50000 means 5 ms from now, and the trace
  // below turns the deadline back into that interval.
  std::int64_t due = machine.Clock().DeadlineOf(DueTime.QuadPart);
  bool wasArmed = static_cast<TimerState&>(*timer.state).Set(timer.id, due, Period, Dpc);
  TraceF("timer #%u due in %lld (100 ns), period %d ms%s", timer.id,
         static_cast<long long>(due - machine.Clock().Now()), Period, wasArmed ? ", was armed" : "");
  return wasArmed ? TRUE : FALSE;
}

extern "C" BOOLEAN NTAPI KeSetTimer(PKTIMER Timer, LARGE_INTEGER DueTime, PKDPC Dpc) {
  // Period 0 makes the timer expire once.
  return KeSetTimerEx(Timer, DueTime, 0, Dpc);
}

extern "C" BOOLEAN NTAPI KeCancelTimer(PKTIMER Timer) {
  EnterService("KeCancelTimer");
  RequireIrqlAtMost("KeCancelTimer", kDispatchLevel);
  TrackedObject& timer = RequireTimer(Timer, "KeCancelTimer");
  // False for a one-shot timer that has already expired. A periodic one is armed again at each
  // expiry, so cancelling it between expiries gives true.
  bool wasArmed = static_cast<TimerState&>(*timer.state).Cancel();
  TraceF("timer #%u %s", timer.id, wasArmed ? "cancelled" : "was not armed");
  return wasArmed ? TRUE : FALSE;
}

extern "C" BOOLEAN NTAPI KeReadStateTimer(PKTIMER Timer) {
  EnterService("KeReadStateTimer");
  // Called only for its check. Reading the state does not consume the signal.
  RequireTimer(Timer, "KeReadStateTimer");
  return Timer->Header.SignalState > 0 ? TRUE : FALSE;
}

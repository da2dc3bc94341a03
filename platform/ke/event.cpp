// Events: the signal state lives in the event's DISPATCHER_HEADER, the waiters in its
// DispatcherState.

#include <memory>

#include "platform/ke/dispatcher_state.h"
#include "platform/ke/services.h"
#include "platform/ke/trace.h"
#include "platform/machine/machine.h"
#include "platform/verifier/verifier.h"

using namespace tk;

namespace {

// Yields the table's record for the event, whose state member is the DispatcherState that
// KeInitializeEvent registered.
TrackedObject& RequireEvent(PRKEVENT Event, const char* service) {
  return CurrentMachine().Verifier().Objects().Require(Event, ObjectKind::Event, service);
}

} // namespace

extern "C" VOID NTAPI KeInitializeEvent(PRKEVENT Event, EVENT_TYPE Type, BOOLEAN State) {
  EnterService("KeInitializeEvent");
  Event->Header.Type = Type == SynchronizationEvent ? kEventSynchronizationObject : kEventNotificationObject;
  Event->Header.Absolute = 0;
  // The size is counted in LONGs, not bytes: a 24-byte KEVENT gives 6.
  Event->Header.Size = sizeof(KEVENT) / sizeof(LONG);
  Event->Header.Inserted = 0;
  Event->Header.SignalState = State ? 1 : 0;
  // An empty list head points at itself. Blocked contexts are linked in the DispatcherState, not
  // here.
  Event->Header.WaitListHead.Flink = &Event->Header.WaitListHead;
  Event->Header.WaitListHead.Blink = &Event->Header.WaitListHead;
  TrackedObject& event = CurrentMachine().Verifier().Objects().Initialise(
      Event, ObjectKind::Event, std::make_unique<DispatcherState>(&Event->Header));
  TraceF("event #%u (%s, %s)", event.id, Type == SynchronizationEvent ? "synchronization" : "notification",
         State ? "signalled" : "not signalled");
}

extern "C" LONG NTAPI KeSetEvent(PRKEVENT Event, KPRIORITY Increment, BOOLEAN Wait) {
  (void)Increment;
  EnterService("KeSetEvent");
  // With Wait TRUE the caller goes on straight into a wait, so it must be able to wait.
  RequireIrqlAtMost("KeSetEvent", Wait ? kApcLevel : kDispatchLevel);
  TrackedObject& event = RequireEvent(Event, "KeSetEvent");
  // The cast relies on KeInitializeEvent registering events with a DispatcherState. For a
  // synchronization event with a waiter, the result is normally 0 and the header still reads 0
  // afterwards, because the waiter took the signal.
  LONG previous = static_cast<DispatcherState&>(*event.state).Signal();
  TraceF("event #%u set (was %s)", event.id, previous ? "signalled" : "not signalled");
  if (Wait)
    CurrentContext().SetOwesWait(true);
  return previous;
}

// Only the header changes. Contexts that an earlier KeSetEvent released stay released even if they
// have not run yet, since their wait was marked satisfied in their own Waiter records.
extern "C" VOID NTAPI KeClearEvent(PRKEVENT Event) {
  EnterService("KeClearEvent");
  RequireIrqlAtMost("KeClearEvent", kDispatchLevel);
  RequireEvent(Event, "KeClearEvent");
  Event->Header.SignalState = 0;
}

extern "C" LONG NTAPI KeResetEvent(PRKEVENT Event) {
  EnterService("KeResetEvent");
  RequireIrqlAtMost("KeResetEvent", kDispatchLevel);
  RequireEvent(Event, "KeResetEvent");
  // Read before the store below, which would otherwise make every result 0.
  LONG previous = Event->Header.SignalState;
  Event->Header.SignalState = 0;
  return previous;
}

// Reading consumes nothing: a signalled synchronization event still satisfies the next wait.
extern "C" LONG NTAPI KeReadStateEvent(PRKEVENT Event) {
  EnterService("KeReadStateEvent");
  RequireEvent(Event, "KeReadStateEvent");
  return Event->Header.SignalState;
}

// Each verifier rule on a small faulty fixture, with the bug check it must raise, and the same
// fixture done right, on which the verifier must stay silent.

#include <cstring>
#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "platform/ke/scheduler.h"
#include "platform/ke/services.h"
#include "platform/ke/trace.h"
#include "platform/ke/virtual_time.h"
#include "platform/machine/machine.h"
#include "platform/verifier/verifier.h"
#include "tests/support/expect.h"

#include "wdm/io.h"

namespace {

// Checks the verifier with a table of rules, each holding a small body that breaks the rule and
// one that keeps it. RunAndTearDown runs a body on a fresh Fixture in a fresh machine and, if the
// run completes, tears the machine down, so faults found in either phase come back as one result.
// The faulty body must end in the listed bug check and the correct one must complete. Many bodies
// depend on the scheduling policy chosen there, under which queued work does not start until the
// running thread blocks. The tests after the table check what a bug check report contains.
constexpr ULONG kTag = 0x74736554; // "Test"

// Storage for the kernel objects a body uses. The locks, event, timer and DPC start out
// uninitialised, so a body must initialise those it means to use properly.
struct Fixture {
  KSPIN_LOCK first;
  KSPIN_LOCK second;
  KEVENT event;
  KTIMER timer;
  KDPC dpc;
  PIO_WORKITEM item = nullptr;
  // Memory never initialised as any object, filled as fresh pool is.
  alignas(8) unsigned char garbage[64];

  Fixture() { std::memset(garbage, 0x5A, sizeof garbage); }
};

// An empty parameter1 means the table pins only the bug check code. Where it is set, it tells
// apart rules that share a code, such as the many under 0xC4.
struct Rule {
  const char* name;
  std::function<void(Fixture&)> faulty;
  std::function<void(Fixture&)> correct;
  std::uint32_t code;
  std::optional<std::uintptr_t> parameter1;
  // The rule is checked when the machine is torn down, not during the run.
  bool atTeardown = false;
};

// Returns the level from before the raise, so KeLowerIrql(Raise(level)) is a balanced round trip.
// Ignoring the result leaves the caller at the raised level, which several faulty bodies do on
// purpose.
KIRQL Raise(KIRQL irql) {
  KIRQL old;
  KeRaiseIrql(irql, &old);
  return old;
}

// The sign is what makes the time relative: the kernel's wait and timer calls read a negative
// value as an interval from now and a positive one as an absolute time.
LARGE_INTEGER Milliseconds(LONGLONG ms) {
  LARGE_INTEGER interval;
  interval.QuadPart = -ms * tk::kMillisecond;
  return interval;
}

VOID NTAPI NothingDpc(PKDPC, PVOID, PVOID, PVOID) {}

// A DPC is entered at DISPATCH_LEVEL and has to return at that level; this one returns at
// HIGH_LEVEL.
VOID NTAPI DpcStaysAtHighLevel(PKDPC, PVOID, PVOID, PVOID) { Raise(HIGH_LEVEL); }

VOID NTAPI DpcRaisesAndLowers(PKDPC, PVOID, PVOID, PVOID) { KeLowerIrql(Raise(HIGH_LEVEL)); }

VOID NTAPI NothingWork(PDEVICE_OBJECT, PVOID) {}

VOID NTAPI WorkStaysAtDispatchLevel(PDEVICE_OBJECT, PVOID) { Raise(DISPATCH_LEVEL); }

// Blocks with no timeout until the event is set. The context must be the Fixture that holds the
// event, and it has to outlive the work item.
VOID NTAPI WorkWaitsForTheEvent(PDEVICE_OBJECT, PVOID context) {
  KeWaitForSingleObject(&static_cast<Fixture*>(context)->event, Executive, KernelMode, FALSE, nullptr);
}

// The verifier's check of a driver's unload, for an image that holds `routine` and nothing else.
template <class Routine> void UnloadImageOf(Routine* routine) {
  // The range is the single byte at the routine's entry address, so a timer, DPC or work item
  // counts as the image's own just when it points at this routine.
  auto begin = reinterpret_cast<std::uintptr_t>(routine);
  tk::CurrentMachine().Verifier().CheckUnload(begin, begin + 1, "fixture.sys");
}

// Runs the unload check for its own image while it is still executing. Its counterpart below
// checks an image whose routine is not running.
VOID NTAPI DpcUnloadsItsImage(PKDPC, PVOID, PVOID, PVOID) { UnloadImageOf(&DpcUnloadsItsImage); }

VOID NTAPI DpcUnloadsAnotherImage(PKDPC, PVOID, PVOID, PVOID) { UnloadImageOf(&NothingDpc); }

// The event starts non-signalled, so the routine will block once it starts. Nothing here blocks
// the caller, so on return the item is still queued.
void QueueWorkThatWaits(Fixture& f) {
  KeInitializeEvent(&f.event, NotificationEvent, FALSE);
  f.item = IoAllocateWorkItem(nullptr);
  IoQueueWorkItem(f.item, WorkWaitsForTheEvent, DelayedWorkQueue, &f);
}

// The order matters: setting the event lets the routine finish, the delay gives the worker time to
// return, and only then may the item be freed.
void EndWorkThatWaits(Fixture& f) {
  KeSetEvent(&f.event, IO_NO_INCREMENT, FALSE);
  LARGE_INTEGER later = Milliseconds(1);
  KeDelayExecutionThread(KernelMode, FALSE, &later);
  IoFreeWorkItem(f.item);
}

// Blocks the calling thread, which is what lets queued DPCs and work items run. Being a wait, it
// must not be called at DISPATCH_LEVEL.
void Pause(LONGLONG ms) {
  LARGE_INTEGER later = Milliseconds(ms);
  KeDelayExecutionThread(KernelMode, FALSE, &later);
}

void InitialiseBoth(Fixture& f) {
  KeInitializeSpinLock(&f.first);
  KeInitializeSpinLock(&f.second);
}

void AcquireReleaseFirst(Fixture& f) {
  KIRQL old;
  KeAcquireSpinLock(&f.first, &old);
  KeReleaseSpinLock(&f.first, old);
}

// The correct counterpart shared by several spin lock rules: an initialised lock, acquired and
// released once by the same thread.
void InitialiseAndUseFirst(Fixture& f) {
  InitialiseBoth(f);
  AcquireReleaseFirst(f);
}

// The initialisers run name, faulty, correct, code, parameter1 and, for rules checked at teardown,
// a final true. Names become part of the test names, so they must be unique and made of letters
// and digits.
const Rule kRules[] = {
    {"WaitWithATimeoutAtDispatchLevel",
     [](Fixture& f) {
       KeInitializeEvent(&f.event, NotificationEvent, FALSE);
       Raise(DISPATCH_LEVEL);
       LARGE_INTEGER timeout = Milliseconds(1);
       KeWaitForSingleObject(&f.event, Executive, KernelMode, FALSE, &timeout);
     },
     [](Fixture& f) {
       KeInitializeEvent(&f.event, NotificationEvent, FALSE);
       KIRQL old = Raise(DISPATCH_LEVEL);
       // A zero timeout only polls the event and never blocks, which is why this wait is allowed
       // at DISPATCH_LEVEL.
       LARGE_INTEGER poll{};
       KeWaitForSingleObject(&f.event, Executive, KernelMode, FALSE, &poll);
       KeLowerIrql(old);
     },
     0x0A, std::nullopt},
    {"WaitWithoutTimeoutAtDispatchLevel",
     [](Fixture& f) {
       // The event is already signalled, so the wait would be satisfied at once. The rule must
       // fire on the level and the missing timeout, not on actual blocking.
       KeInitializeEvent(&f.event, NotificationEvent, TRUE);
       Raise(DISPATCH_LEVEL);
       KeWaitForSingleObject(&f.event, Executive, KernelMode, FALSE, nullptr);
     },
     [](Fixture& f) {
       KeInitializeEvent(&f.event, NotificationEvent, TRUE);
       KeWaitForSingleObject(&f.event, Executive, KernelMode, FALSE, nullptr);
     },
     0x0A, std::nullopt},
    {"WaitWhileHoldingASpinLock",
     [](Fixture& f) {
       InitialiseBoth(f);
       KeInitializeEvent(&f.event, NotificationEvent, TRUE);
       KIRQL old;
       // Acquiring the lock raises the thread to DISPATCH_LEVEL, so the wait below breaks the same
       // rule without an explicit raise.
       KeAcquireSpinLock(&f.first, &old);
       KeWaitForSingleObject(&f.event, Executive, KernelMode, FALSE, nullptr);
     },
     [](Fixture& f) {
       InitialiseBoth(f);
       KeInitializeEvent(&f.event, NotificationEvent, TRUE);
       AcquireReleaseFirst(f);
       KeWaitForSingleObject(&f.event, Executive, KernelMode, FALSE, nullptr);
     },
     0x0A, std::nullopt},
    {"SetEventWithWaitAtDispatchLevel",
     [](Fixture& f) {
       KeInitializeEvent(&f.event, NotificationEvent, FALSE);
       Raise(DISPATCH_LEVEL);
       // The last argument announces that a wait follows, which is not allowed at DISPATCH_LEVEL.
       // The correct body sets the event at the same level with FALSE.
       KeSetEvent(&f.event, IO_NO_INCREMENT, TRUE);
     },
     [](Fixture& f) {
       KeInitializeEvent(&f.event, NotificationEvent, FALSE);
       KeLowerIrql(Raise(DISPATCH_LEVEL));
       KIRQL old = Raise(DISPATCH_LEVEL);
       KeSetEvent(&f.event, IO_NO_INCREMENT, FALSE);
       KeLowerIrql(old);
     },
     0x0A, std::nullopt},
    {"SetTimerAboveDispatchLevel",
     [](Fixture& f) {
       KeInitializeTimerEx(&f.timer, NotificationTimer);
       Raise(HIGH_LEVEL);
       KeSetTimerEx(&f.timer, Milliseconds(1), 0, nullptr);
     },
     [](Fixture& f) {
       KeInitializeTimerEx(&f.timer, NotificationTimer);
       // DISPATCH_LEVEL is the highest level at which a timer may be set, so the correct body
       // tests the boundary itself.
       KIRQL old = Raise(DISPATCH_LEVEL);
       KeSetTimerEx(&f.timer, Milliseconds(1), 0, nullptr);
       KeCancelTimer(&f.timer);
       KeLowerIrql(old);
     },
     0x0A, std::nullopt},
    {"PagedPoolAtDispatchLevel",
     [](Fixture&) {
       Raise(DISPATCH_LEVEL);
       ExAllocatePoolWithTag(PagedPool, 16, kTag);
     },
     [](Fixture&) {
       KIRQL old = Raise(DISPATCH_LEVEL);
       ExFreePool(ExAllocatePoolWithTag(NonPagedPool, 16, kTag));
       KeLowerIrql(old);
     },
     0xC4, 0x01},
    {"MdlChargingQuota",
     [](Fixture& f) { IoAllocateMdl(f.garbage, sizeof f.garbage, FALSE, TRUE, nullptr); },
     [](Fixture& f) { IoFreeMdl(IoAllocateMdl(f.garbage, sizeof f.garbage, FALSE, FALSE, nullptr)); },
     0xC4, 0xF005},
    {"SetEventWithWaitFollowedByAnotherCall",
     [](Fixture& f) {
       KeInitializeEvent(&f.event, NotificationEvent, FALSE);
       KeSetEvent(&f.event, IO_NO_INCREMENT, TRUE);
       // TRUE in the call above promises that the thread's next call is a wait, and this call
       // breaks the promise.
       KeClearEvent(&f.event);
     },
     [](Fixture& f) {
       KeInitializeEvent(&f.event, NotificationEvent, FALSE);
       KeSetEvent(&f.event, IO_NO_INCREMENT, TRUE);
       // The wait comes directly after the set and keeps the promise; the clear is allowed only
       // once it has returned.
       KeWaitForSingleObject(&f.event, Executive, KernelMode, FALSE, nullptr);
       KeClearEvent(&f.event);
     },
     0xC4, 0xF006},
    {"SetEventWithWaitAsTheThreadsLastCall",
     [](Fixture& f) {
       KeInitializeEvent(&f.event, NotificationEvent, FALSE);
       // The thread ends with the promised wait still outstanding, so the rule has to be checked
       // at thread end as well as at the next call.
       KeSetEvent(&f.event, IO_NO_INCREMENT, TRUE);
     },
     [](Fixture& f) {
       KeInitializeEvent(&f.event, NotificationEvent, FALSE);
       KeSetEvent(&f.event, IO_NO_INCREMENT, FALSE);
     },
     0xC4, 0xF006},
    {"ZeroByteAllocation", [](Fixture&) { ExAllocatePoolWithTag(NonPagedPool, 0, kTag); },
     [](Fixture&) { ExFreePool(ExAllocatePoolWithTag(NonPagedPool, 1, kTag)); }, 0xC4, 0x00},
    {"DoubleFree",
     [](Fixture&) {
       PVOID block = ExAllocatePoolWithTag(NonPagedPool, 16, kTag);
       ExFreePool(block);
       ExFreePool(block);
     },
     [](Fixture&) { ExFreePool(ExAllocatePoolWithTag(NonPagedPool, 16, kTag)); }, 0xC4, 0x13},
    {"FreeOfAnAddressThatIsNoBlock", [](Fixture& f) { ExFreePool(f.garbage); },
     [](Fixture&) { ExFreePool(ExAllocatePoolWithTag(NonPagedPool, 16, kTag)); }, 0xC2, std::nullopt},
    {"FreeWithAnotherTag", [](Fixture&) { ExFreePoolWithTag(ExAllocatePoolWithTag(NonPagedPool, 16, kTag), kTag + 1); },
     [](Fixture&) { ExFreePoolWithTag(ExAllocatePoolWithTag(NonPagedPool, 16, kTag), kTag); }, 0xC2, 0x0A},
    {"ReleaseOfASpinLockNotHeld",
     [](Fixture& f) {
       InitialiseBoth(f);
       KeLowerIrql(Raise(DISPATCH_LEVEL));
       // Raises first so that the level is right for a release and only the missing ownership is
       // left to report.
       Raise(DISPATCH_LEVEL);
       KeReleaseSpinLock(&f.first, PASSIVE_LEVEL);
     },
     InitialiseAndUseFirst, 0xC4, 0x1005},
    {"AcquireOfASpinLockAlreadyHeld",
     [](Fixture& f) {
       InitialiseBoth(f);
       KIRQL old;
       KeAcquireSpinLock(&f.first, &old);
       KeAcquireSpinLock(&f.first, &old);
     },
     [](Fixture& f) {
       InitialiseBoth(f);
       KIRQL outer;
       KIRQL inner;
       KeAcquireSpinLock(&f.first, &outer);
       // The second acquire happens at DISPATCH_LEVEL, so inner holds DISPATCH_LEVEL and outer
       // holds PASSIVE_LEVEL. Releasing with inner first keeps the level up while the first lock
       // is still held.
       KeAcquireSpinLock(&f.second, &inner);
       KeReleaseSpinLock(&f.second, inner);
       KeReleaseSpinLock(&f.first, outer);
     },
     0xC4, 0x1000},
    {"ReleaseAboveDispatchLevel",
     [](Fixture& f) {
       InitialiseBoth(f);
       KIRQL old;
       KeAcquireSpinLock(&f.first, &old);
       Raise(HIGH_LEVEL);
       KeReleaseSpinLock(&f.first, old);
     },
     [](Fixture& f) {
       InitialiseBoth(f);
       KIRQL old;
       KeAcquireSpinLock(&f.first, &old);
       // Going up and back while holding the lock is allowed, because the thread is at
       // DISPATCH_LEVEL again when it releases.
       KeLowerIrql(Raise(HIGH_LEVEL));
       KeReleaseSpinLock(&f.first, old);
     },
     0xC4, 0x32},
    {"LowerToPassiveLevelHoldingASpinLock",
     [](Fixture& f) {
       InitialiseBoth(f);
       KIRQL old;
       KeAcquireSpinLock(&f.first, &old);
       // Lowers the level directly instead of releasing, so the thread would hold a spin lock at
       // PASSIVE_LEVEL.
       KeLowerIrql(old);
     },
     InitialiseAndUseFirst, 0xC4, 0x1004},
    {"ReleaseBackToPassiveLevelWhileAnotherIsHeld",
     [](Fixture& f) {
       InitialiseBoth(f);
       KIRQL outer;
       KIRQL inner;
       KeAcquireSpinLock(&f.first, &outer);
       KeAcquireSpinLock(&f.second, &inner);
       // Passing outer drops the thread to PASSIVE_LEVEL while the second lock is still held.
       KeReleaseSpinLock(&f.first, outer);
     },
     [](Fixture& f) {
       InitialiseBoth(f);
       KIRQL outer;
       KIRQL inner;
       KeAcquireSpinLock(&f.first, &outer);
       KeAcquireSpinLock(&f.second, &inner);
       // Locks may be released out of order as long as the levels are not: inner keeps
       // DISPATCH_LEVEL while the second lock is held, and outer restores PASSIVE_LEVEL with the
       // last release.
       KeReleaseSpinLock(&f.first, inner);
       KeReleaseSpinLock(&f.second, outer);
     },
     0xC4, 0x1004},
    {"ThreadEndsHoldingASpinLock",
     [](Fixture& f) {
       InitialiseBoth(f);
       KIRQL old;
       KeAcquireSpinLock(&f.first, &old);
     },
     InitialiseAndUseFirst, 0xC4, 0x1004},
    {"RaiseToALowerIrql",
     [](Fixture&) {
       Raise(DISPATCH_LEVEL);
       // APC_LEVEL lies below DISPATCH_LEVEL, so this raise would in fact lower the level.
       Raise(APC_LEVEL);
     },
     [](Fixture&) { KeLowerIrql(Raise(DISPATCH_LEVEL)); }, 0xC4, 0x30},
    {"LowerToAHigherIrql", [](Fixture&) { KeLowerIrql(DISPATCH_LEVEL); },
     [](Fixture&) { KeLowerIrql(PASSIVE_LEVEL); }, 0xC4, 0x31},
    {"UninitialisedEvent",
     [](Fixture& f) { KeSetEvent(reinterpret_cast<PRKEVENT>(f.garbage), IO_NO_INCREMENT, FALSE); },
     [](Fixture& f) {
       KeInitializeEvent(&f.event, NotificationEvent, FALSE);
       KeSetEvent(&f.event, IO_NO_INCREMENT, FALSE);
     },
     0xC4, 0xF000},
    {"WaitOnUninitialisedMemory",
     [](Fixture& f) { KeWaitForSingleObject(f.garbage, Executive, KernelMode, FALSE, nullptr); },
     [](Fixture& f) {
       KeInitializeEvent(&f.event, NotificationEvent, TRUE);
       KeWaitForSingleObject(&f.event, Executive, KernelMode, FALSE, nullptr);
     },
     0xC4, 0xF000},
    {"UninitialisedTimer",
     [](Fixture& f) { KeSetTimer(reinterpret_cast<PKTIMER>(f.garbage), Milliseconds(1), nullptr); },
     [](Fixture& f) {
       KeInitializeTimer(&f.timer);
       KeSetTimer(&f.timer, Milliseconds(1), nullptr);
       KeCancelTimer(&f.timer);
     },
     0xC4, 0xF000},
    {"UninitialisedDpc", [](Fixture& f) { KeInsertQueueDpc(reinterpret_cast<PRKDPC>(f.garbage), nullptr, nullptr); },
     [](Fixture& f) {
       KeInitializeDpc(&f.dpc, NothingDpc, nullptr);
       KeInsertQueueDpc(&f.dpc, nullptr, nullptr);
     },
     0xC4, 0xF000},
    {"UninitialisedSpinLock",
     [](Fixture& f) {
       KIRQL old;
       KeAcquireSpinLock(reinterpret_cast<PKSPIN_LOCK>(f.garbage), &old);
     },
     InitialiseAndUseFirst, 0xC4, 0xF000},
    {"TimerDpcNeverInitialised",
     [](Fixture& f) {
       KeInitializeTimer(&f.timer);
       // The timer itself is properly initialised, so only the DPC handed over with it can cause
       // the report.
       KeSetTimer(&f.timer, Milliseconds(1), reinterpret_cast<PRKDPC>(f.garbage));
     },
     [](Fixture& f) {
       KeInitializeTimer(&f.timer);
       KeInitializeDpc(&f.dpc, NothingDpc, nullptr);
       KeSetTimer(&f.timer, Milliseconds(1), &f.dpc);
       KeCancelTimer(&f.timer);
     },
     0xC4, 0xF000},
    {"FreeOfAQueuedWorkItem",
     [](Fixture& f) {
       f.item = IoAllocateWorkItem(nullptr);
       IoQueueWorkItem(f.item, NothingWork, DelayedWorkQueue, nullptr);
       // The thread has not blocked since queueing, so the worker has not taken the item yet.
       IoFreeWorkItem(f.item);
     },
     [](Fixture& f) {
       f.item = IoAllocateWorkItem(nullptr);
       IoQueueWorkItem(f.item, NothingWork, DelayedWorkQueue, nullptr);
       LARGE_INTEGER later = Milliseconds(1);
       // Blocking here lets the worker run the item, which can then be freed.
       KeDelayExecutionThread(KernelMode, FALSE, &later);
       IoFreeWorkItem(f.item);
     },
     0xC4, 0xF001},
    {"WorkItemQueuedTwice",
     [](Fixture& f) {
       f.item = IoAllocateWorkItem(nullptr);
       IoQueueWorkItem(f.item, NothingWork, DelayedWorkQueue, nullptr);
       IoQueueWorkItem(f.item, NothingWork, DelayedWorkQueue, nullptr);
     },
     [](Fixture& f) {
       f.item = IoAllocateWorkItem(nullptr);
       IoQueueWorkItem(f.item, NothingWork, DelayedWorkQueue, nullptr);
       LARGE_INTEGER later = Milliseconds(1);
       KeDelayExecutionThread(KernelMode, FALSE, &later);
       // An item may be queued again once its earlier run is over. The interval is relative, so
       // the same value serves for the second delay too.
       IoQueueWorkItem(f.item, NothingWork, DelayedWorkQueue, nullptr);
       KeDelayExecutionThread(KernelMode, FALSE, &later);
       IoFreeWorkItem(f.item);
     },
     0xC4, 0xF002},
    {"WorkItemReturnsAtDispatchLevel",
     [](Fixture& f) {
       f.item = IoAllocateWorkItem(nullptr);
       IoQueueWorkItem(f.item, WorkStaysAtDispatchLevel, DelayedWorkQueue, nullptr);
     },
     [](Fixture& f) {
       f.item = IoAllocateWorkItem(nullptr);
       IoQueueWorkItem(f.item, NothingWork, DelayedWorkQueue, nullptr);
       LARGE_INTEGER later = Milliseconds(1);
       KeDelayExecutionThread(KernelMode, FALSE, &later);
       IoFreeWorkItem(f.item);
     },
     0xE1, std::nullopt},
    {"DpcReturnsAtAnotherIrql",
     [](Fixture& f) {
       KeInitializeDpc(&f.dpc, DpcStaysAtHighLevel, nullptr);
       KeInsertQueueDpc(&f.dpc, nullptr, nullptr);
     },
     [](Fixture& f) {
       KeInitializeDpc(&f.dpc, DpcRaisesAndLowers, nullptr);
       KeInsertQueueDpc(&f.dpc, nullptr, nullptr);
     },
     0xC8, std::nullopt},
    {"FreeOfPoolHoldingAnArmedTimer",
     [](Fixture&) {
       auto* timer = static_cast<PKTIMER>(ExAllocatePoolWithTag(NonPagedPool, sizeof(KTIMER), kTag));
       KeInitializeTimer(timer);
       // The due time is 5 ms away and nothing waits before the free, so the timer is still armed
       // when its memory goes.
       KeSetTimer(timer, Milliseconds(5), nullptr);
       ExFreePool(timer);
     },
     [](Fixture&) {
       auto* timer = static_cast<PKTIMER>(ExAllocatePoolWithTag(NonPagedPool, sizeof(KTIMER), kTag));
       KeInitializeTimer(timer);
       KeSetTimer(timer, Milliseconds(5), nullptr);
       KeCancelTimer(timer);
       ExFreePool(timer);
     },
     0xC7, 0},
    {"FreeOfPoolHoldingAQueuedDpc",
     [](Fixture&) {
       auto* dpc = static_cast<PRKDPC>(ExAllocatePoolWithTag(NonPagedPool, sizeof(KDPC), kTag));
       KeInitializeDpc(dpc, NothingDpc, nullptr);
       KeInsertQueueDpc(dpc, nullptr, nullptr);
       ExFreePool(dpc);
     },
     [](Fixture&) {
       auto* dpc = static_cast<PRKDPC>(ExAllocatePoolWithTag(NonPagedPool, sizeof(KDPC), kTag));
       KeInitializeDpc(dpc, NothingDpc, nullptr);
       KeInsertQueueDpc(dpc, nullptr, nullptr);
       // Takes the DPC off the queue, so that no queue entry points into the block when it is
       // freed.
       KeRemoveQueueDpc(dpc);
       ExFreePool(dpc);
     },
     0xC7, 1},
    {"FreeOfPoolHoldingAnAwaitedEvent",
     [](Fixture&) {
       auto* event = static_cast<PRKEVENT>(ExAllocatePoolWithTag(NonPagedPool, sizeof(KEVENT), kTag));
       KeInitializeEvent(event, NotificationEvent, FALSE);
       tk::CurrentMachine().Spawn("waiter", [event] {
         KeWaitForSingleObject(event, Executive, KernelMode, FALSE, nullptr);
       });
       // Lets the waiter run until it blocks on the event; without this the block would be freed
       // with nobody waiting on it.
       tk::CurrentMachine().Scheduler().Yield();
       ExFreePool(event);
     },
     [](Fixture&) {
       auto* event = static_cast<PRKEVENT>(ExAllocatePoolWithTag(NonPagedPool, sizeof(KEVENT), kTag));
       KeInitializeEvent(event, NotificationEvent, FALSE);
       tk::CurrentMachine().Spawn("waiter", [event] {
         KeWaitForSingleObject(event, Executive, KernelMode, FALSE, nullptr);
       });
       tk::CurrentMachine().Scheduler().Yield();
       KeSetEvent(event, IO_NO_INCREMENT, FALSE);
       // Setting the event only makes the waiter ready. This second yield lets it leave the wait
       // before the event's memory is freed.
       tk::CurrentMachine().Scheduler().Yield();
       ExFreePool(event);
     },
     0xC4, 0xF004},
    {"TimerLeftArmed",
     [](Fixture& f) {
       KeInitializeTimerEx(&f.timer, NotificationTimer);
       // The period of 10 ms makes the timer rearm itself after each expiry, so it stays armed
       // until it is cancelled.
       KeSetTimerEx(&f.timer, Milliseconds(10), 10, nullptr);
     },
     [](Fixture& f) {
       KeInitializeTimerEx(&f.timer, NotificationTimer);
       KeSetTimerEx(&f.timer, Milliseconds(10), 10, nullptr);
       KeCancelTimer(&f.timer);
     },
     0xC7, 0, true},
    {"UnloadWithATimerArmedForItsDpc",
     [](Fixture& f) {
       KeInitializeTimerEx(&f.timer, NotificationTimer);
       KeInitializeDpc(&f.dpc, NothingDpc, nullptr);
       KeSetTimerEx(&f.timer, Milliseconds(10), 10, &f.dpc);
       UnloadImageOf(&NothingDpc);
     },
     [](Fixture& f) {
       KeInitializeTimerEx(&f.timer, NotificationTimer);
       KeInitializeDpc(&f.dpc, NothingDpc, nullptr);
       KeSetTimerEx(&f.timer, Milliseconds(10), 10, &f.dpc);
       KeCancelTimer(&f.timer);
       UnloadImageOf(&NothingDpc);
     },
     0xC7, 0},
    {"UnloadWithItsDpcQueued",
     [](Fixture& f) {
       KeInitializeDpc(&f.dpc, NothingDpc, nullptr);
       // Staying at DISPATCH_LEVEL keeps the DPC from running, so it is still queued when the
       // image is checked.
       Raise(DISPATCH_LEVEL);
       KeInsertQueueDpc(&f.dpc, nullptr, nullptr);
       UnloadImageOf(&NothingDpc);
     },
     [](Fixture& f) {
       KeInitializeDpc(&f.dpc, NothingDpc, nullptr);
       KIRQL old = Raise(DISPATCH_LEVEL);
       KeInsertQueueDpc(&f.dpc, nullptr, nullptr);
       // Lowering the level allows the DPC to run and the pause gives it time to, so the check
       // finds nothing of this image queued.
       KeLowerIrql(old);
       Pause(1);
       UnloadImageOf(&NothingDpc);
     },
     0xC7, 2},
    {"UnloadWhileItsDpcRuns",
     [](Fixture& f) {
       KeInitializeDpc(&f.dpc, DpcUnloadsItsImage, nullptr);
       KeInsertQueueDpc(&f.dpc, nullptr, nullptr);
       // The DPC runs during this pause and makes the unload check itself, so the bug check arises
       // inside the routine rather than in this thread.
       Pause(1);
     },
     [](Fixture& f) {
       KeInitializeDpc(&f.dpc, DpcUnloadsAnotherImage, nullptr);
       KeInsertQueueDpc(&f.dpc, nullptr, nullptr);
       Pause(1);
     },
     0xC7, 2},
    {"UnloadWithItsWorkQueued",
     [](Fixture& f) {
       QueueWorkThatWaits(f);
       // Checked without a pause, while the item is still queued; the next rule pauses first, so
       // that its routine has started and is blocked on the event.
       UnloadImageOf(&WorkWaitsForTheEvent);
     },
     [](Fixture& f) {
       QueueWorkThatWaits(f);
       EndWorkThatWaits(f);
       UnloadImageOf(&WorkWaitsForTheEvent);
     },
     0xCE, std::nullopt},
    {"UnloadWhileItsWorkRuns",
     [](Fixture& f) {
       QueueWorkThatWaits(f);
       Pause(1);
       UnloadImageOf(&WorkWaitsForTheEvent);
     },
     [](Fixture& f) {
       QueueWorkThatWaits(f);
       Pause(1);
       EndWorkThatWaits(f);
       UnloadImageOf(&WorkWaitsForTheEvent);
     },
     0xCE, std::nullopt},
    {"WorkItemStillRunning",
     [](Fixture& f) {
       KeInitializeEvent(&f.event, NotificationEvent, FALSE);
       f.item = IoAllocateWorkItem(nullptr);
       // Nobody sets the event, so the routine is still blocked in its wait when the machine is
       // torn down.
       IoQueueWorkItem(f.item, WorkWaitsForTheEvent, DelayedWorkQueue, &f);
     },
     [](Fixture& f) {
       KeInitializeEvent(&f.event, NotificationEvent, FALSE);
       f.item = IoAllocateWorkItem(nullptr);
       IoQueueWorkItem(f.item, WorkWaitsForTheEvent, DelayedWorkQueue, &f);
       // The event is set before the routine has started. A notification event stays signalled, so
       // the later wait returns at once.
       KeSetEvent(&f.event, IO_NO_INCREMENT, FALSE);
       LARGE_INTEGER later = Milliseconds(1);
       KeDelayExecutionThread(KernelMode, FALSE, &later);
       IoFreeWorkItem(f.item);
     },
     0xC4, 0xF003, true},
};

class VerifierRule : public ::testing::TestWithParam<Rule> {};

tk::RunResult RunAndTearDown(const std::function<void(Fixture&)>& body) {
  // One exact order, so that "queued and not yet run" means the same in every run.
  tk::Machine machine({.policy = tk::SchedulingPolicy::RunUntilBlocked});
  // Lives until after TearDown has returned, which it must, since timers or work left over by a
  // body still refer to it.
  Fixture fixture;
  tk::RunResult result = machine.Run([&] { body(fixture); });
  // A run that ended in a bug check is the result itself; teardown follows only a completed run.
  if (!result.Completed())
    return result;
  return machine.TearDown();
}

TEST_P(VerifierRule, FiresOnTheFaultyFixture) {
  const Rule& rule = GetParam();
  tk::RunResult result = RunAndTearDown(rule.faulty);
  EXPECT_TRUE(tk::BugCheckWas(result, rule.code, rule.parameter1));
  // For these rules the code alone is not enough: the context shows that the run itself passed and
  // teardown found the fault.
  if (rule.atTeardown) {
    EXPECT_EQ(result.bugCheck.context, "teardown") << result.Describe();
  }
}

// The result covers teardown too, so a correct body must also cancel its timers and let its work
// finish.
TEST_P(VerifierRule, StaysSilentOnTheCorrectOne) {
  const Rule& rule = GetParam();
  EXPECT_TRUE(tk::RanToCompletion(RunAndTearDown(rule.correct)));
}

INSTANTIATE_TEST_SUITE_P(Rules, VerifierRule, ::testing::ValuesIn(kRules),
                         [](const ::testing::TestParamInfo<Rule>& info) { return std::string(info.param.name); });

// The zero-byte allocation gives four zeros in the STOP line: the rule number is 0x00, and
// PASSIVE_LEVEL and NonPagedPool, the second and third parameters, are 0 as well.
TEST(BugCheckReport, NamesTheRuleTheContextAndTheLastTraceLines) {
  tk::Machine machine;
  tk::RunResult result = machine.Run([] {
    KeGetCurrentIrql();
    ExAllocatePoolWithTag(NonPagedPool, 0, kTag);
  });
  ASSERT_TRUE(tk::BugCheckWas(result, 0xC4, 0x00));
  const tk::BugCheckReport& report = result.bugCheck;
  EXPECT_EQ(report.context, "main");
  EXPECT_EQ(report.parameters[1], PASSIVE_LEVEL);
  EXPECT_EQ(report.parameters[2], static_cast<std::uintptr_t>(NonPagedPool));
  EXPECT_NE(report.sentence.find("zero bytes, tag 'Test'"), std::string::npos) << report.sentence;
  // Must be an assertion that stops the test, because the index size() - 2 below would wrap around
  // on a shorter list.
  ASSERT_GE(report.lastTrace.size(), 2u);
  EXPECT_NE(report.lastTrace[report.lastTrace.size() - 2].find("main: KeGetCurrentIrql"), std::string::npos);
  EXPECT_NE(report.lastTrace.back().find("main: ExAllocatePoolWithTag"), std::string::npos);
  EXPECT_NE(result.Describe().find("*** STOP 0x000000C4 (0x0, 0x0, 0x0, 0x0)"), std::string::npos)
      << result.Describe();
}

TEST(BugCheckReport, WithoutATraceTheReportFallsBackOnTheLastServicesOfTheContext) {
  tk::Machine machine({.trace = false});
  tk::RunResult result = machine.Run([] {
    KeGetCurrentIrql();
    ExAllocatePoolWithTag(NonPagedPool, 0, kTag);
  });
  ASSERT_TRUE(tk::BugCheckWas(result, 0xC4, 0x00));
  EXPECT_TRUE(machine.Trace().Lines().empty());
  // With tracing off the entries are just the context and the service name, so they are compared
  // whole, oldest first.
  ASSERT_EQ(result.bugCheck.lastTrace.size(), 2u);
  EXPECT_EQ(result.bugCheck.lastTrace[0], "main: KeGetCurrentIrql");
  EXPECT_EQ(result.bugCheck.lastTrace[1], "main: ExAllocatePoolWithTag");
}

// No Run is active here, so there is no RunResult to carry the report and the process aborts. The
// death test executes the block in a child process, which keeps the test program alive, and
// matches its error output.
TEST(BugCheckDeathTest, OutsideARunItPrintsTheReportAndAborts) {
  EXPECT_DEATH(
      {
        tk::Machine machine;
        ExAllocatePoolWithTag(NonPagedPool, 0, kTag);
      },
      "bug check outside a run:\n\\*\\*\\* STOP 0x000000C4");
}

} // namespace

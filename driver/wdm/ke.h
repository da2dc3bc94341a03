// The kernel proper: interrupt levels, spin locks, dispatcher objects (events, timers), DPCs and
// the interlocked operations.
#pragma once

#include "wdm/ntdef.h"

// Declares the part of the kernel's interface that a driver uses to synchronize and to defer work.
// The structures are storage that the caller provides and the kernel fills in, so their layout
// must match the running kernel byte for byte, which the size checks at the end partly guard. An
// object is initialized first and then set, queued or waited on. A timer leads to a DPC through
// its Dpc pointer, and a DPC leads to driver code through DeferredRoutine. The interlocked
// operations need no kernel call at all.
typedef UCHAR KIRQL, *PKIRQL;
#define PASSIVE_LEVEL 0
#define LOW_LEVEL 0
#define APC_LEVEL 1
#define DISPATCH_LEVEL 2
#if defined(__i386__)
// x86 numbers its levels 0 to 31 and the 64-bit kernels 0 to 15, so only the low levels above can
// be shared.
#define PROFILE_LEVEL 27
#define HIGH_LEVEL 31
#else
#define PROFILE_LEVEL 15
#define HIGH_LEVEL 15
#endif

// One byte wide, unlike the enum below: KAPC stores it in its last bytes, and an int there would
// push the structure past 48.
typedef CCHAR KPROCESSOR_MODE;
typedef enum _MODE { KernelMode, UserMode, MaximumMode } MODE;

typedef LONG KPRIORITY;
#define IO_NO_INCREMENT 0

typedef ULONG_PTR KSPIN_LOCK, *PKSPIN_LOCK;

// A notification event stays signalled until it is cleared and releases every waiter; a
// synchronization event releases one and resets itself.
typedef enum _EVENT_TYPE { NotificationEvent, SynchronizationEvent } EVENT_TYPE;
typedef enum _TIMER_TYPE { NotificationTimer, SynchronizationTimer } TIMER_TYPE;

// The kernel receives the number, not the name, so the order of the entries must not change.
typedef enum _KWAIT_REASON {
  Executive,
  FreePage,
  PageIn,
  PoolAllocation,
  DelayExecution,
  Suspended,
  UserRequest,
  WrExecutive,
  WrFreePage,
  WrPageIn,
  WrPoolAllocation,
  WrDelayExecution,
  WrSuspended,
  WrUserRequest
} KWAIT_REASON;

// Every waitable object starts with this header; Type tells the kernel which kind it is.
typedef struct _DISPATCHER_HEADER {
  UCHAR Type;
  UCHAR Absolute;
  UCHAR Size;
  UCHAR Inserted;
  LONG SignalState;
  LIST_ENTRY WaitListHead;
} DISPATCHER_HEADER, *PDISPATCHER_HEADER;

typedef struct _KEVENT {
  DISPATCHER_HEADER Header;
} KEVENT, *PKEVENT, *PRKEVENT;

// Declared ahead of the structure because the routine type takes this pointer and the structure in
// turn holds a pointer to the routine.
typedef struct _KDPC *PKDPC, *PRKDPC;

typedef VOID NTAPI KDEFERRED_ROUTINE(PKDPC Dpc, PVOID DeferredContext, PVOID SystemArgument1,
                                     PVOID SystemArgument2);
typedef KDEFERRED_ROUTINE *PKDEFERRED_ROUTINE;

typedef enum _KDPC_IMPORTANCE { LowImportance, MediumImportance, HighImportance } KDPC_IMPORTANCE;

typedef struct _KDPC {
  UCHAR Type;
  UCHAR Importance;
  USHORT Number;
  LIST_ENTRY DpcListEntry;
  PKDEFERRED_ROUTINE DeferredRoutine;
  PVOID DeferredContext;
  // These two come from KeInsertQueueDpc at each queueing, whereas DeferredContext is fixed by
  // KeInitializeDpc.
  PVOID SystemArgument1;
  PVOID SystemArgument2;
  PVOID DpcData;
} KDPC;

typedef struct _KTIMER {
  DISPATCHER_HEADER Header;
  ULARGE_INTEGER DueTime;
  LIST_ENTRY TimerListEntry;
  struct _KDPC *Dpc;
#if !defined(__i386__)
  // Puts Period at offset 60 instead of 56. The size check would not catch its loss, since padding
  // would still round the structure up to 64.
  ULONG Processor;
#endif
  LONG Period;
} KTIMER, *PKTIMER, *PRKTIMER;

typedef struct _KDEVICE_QUEUE_ENTRY {
  LIST_ENTRY DeviceListEntry;
  ULONG SortKey;
  BOOLEAN Inserted;
} KDEVICE_QUEUE_ENTRY, *PKDEVICE_QUEUE_ENTRY;

typedef struct _KDEVICE_QUEUE {
  CSHORT Type;
  CSHORT Size;
  LIST_ENTRY DeviceListHead;
  KSPIN_LOCK Lock;
  BOOLEAN Busy;
} KDEVICE_QUEUE, *PKDEVICE_QUEUE;

// Only embedded in the IRP; the driver never queues APCs.
typedef struct _KAPC {
  CSHORT Type;
  CSHORT Size;
  ULONG Spare0;
  struct _KTHREAD *Thread;
  LIST_ENTRY ApcListEntry;
  PVOID KernelRoutine;
  PVOID RundownRoutine;
  PVOID NormalRoutine;
  PVOID NormalContext;
  PVOID SystemArgument1;
  PVOID SystemArgument2;
  CCHAR ApcStateIndex;
  KPROCESSOR_MODE ApcMode;
  BOOLEAN Inserted;
} KAPC, *PKAPC;

typedef struct _KTHREAD *PKTHREAD, *PETHREAD;

extern "C" {

KIRQL NTAPI KeGetCurrentIrql(VOID);

VOID NTAPI KeInitializeSpinLock(PKSPIN_LOCK SpinLock);
// Returns the level to restore, which the matching release must receive as NewIrql.
KIRQL FASTCALL KfAcquireSpinLock(PKSPIN_LOCK SpinLock);
VOID FASTCALL KfReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql);

VOID NTAPI KeInitializeEvent(PRKEVENT Event, EVENT_TYPE Type, BOOLEAN State);
LONG NTAPI KeSetEvent(PRKEVENT Event, KPRIORITY Increment, BOOLEAN Wait);
VOID NTAPI KeClearEvent(PRKEVENT Event);
// A null Timeout waits without limit, and such a wait must not be made at DISPATCH_LEVEL.
NTSTATUS NTAPI KeWaitForSingleObject(PVOID Object, KWAIT_REASON WaitReason,
                                     KPROCESSOR_MODE WaitMode, BOOLEAN Alertable,
                                     PLARGE_INTEGER Timeout);

VOID NTAPI KeInitializeTimerEx(PKTIMER Timer, TIMER_TYPE Type);
// A negative DueTime is relative, in units of 100 ns: -10000000 is one second from now. Period is
// in milliseconds, and 0 means the timer fires once.
BOOLEAN NTAPI KeSetTimerEx(PKTIMER Timer, LARGE_INTEGER DueTime, LONG Period, PKDPC Dpc);
// FALSE means the timer was not queued; its DPC may still be waiting or running.
BOOLEAN NTAPI KeCancelTimer(PKTIMER Timer);

VOID NTAPI KeInitializeDpc(PRKDPC Dpc, PKDEFERRED_ROUTINE DeferredRoutine, PVOID DeferredContext);
// FALSE means the DPC was already queued, and the arguments of this call are dropped.
BOOLEAN NTAPI KeInsertQueueDpc(PRKDPC Dpc, PVOID SystemArgument1, PVOID SystemArgument2);
BOOLEAN NTAPI KeRemoveQueueDpc(PRKDPC Dpc);

} // extern "C"

// The spin lock pair is a macro over the HAL's fastcall exports, as on the real platform.
#define KeAcquireSpinLock(SpinLock, OldIrql) (*(OldIrql) = KfAcquireSpinLock(SpinLock))
#define KeReleaseSpinLock(SpinLock, NewIrql) KfReleaseSpinLock(SpinLock, NewIrql)

// The compiler expands these in place; each is a full barrier. Increment and decrement return
// the new value, exchange and compare-exchange the old one.
inline LONG InterlockedIncrement(LONG volatile *Addend) {
  return __atomic_add_fetch(Addend, 1, __ATOMIC_SEQ_CST);
}

inline LONG InterlockedDecrement(LONG volatile *Addend) {
  return __atomic_sub_fetch(Addend, 1, __ATOMIC_SEQ_CST);
}

inline LONG InterlockedExchange(LONG volatile *Target, LONG Value) {
  return __atomic_exchange_n(Target, Value, __ATOMIC_SEQ_CST);
}

// Returns the old value: adding 3 to 5 returns 5 and leaves 8.
inline LONG InterlockedExchangeAdd(LONG volatile *Addend, LONG Value) {
  return __atomic_fetch_add(Addend, Value, __ATOMIC_SEQ_CST);
}

inline LONG InterlockedCompareExchange(LONG volatile *Destination, LONG Exchange, LONG Comparand) {
  // On a mismatch the builtin writes the value it found into Comparand, the local copy; on a match
  // Comparand already equals the old value. Either way it is the result: with 7 stored and 4
  // expected, 7 comes back and nothing is written. The false asks for the strong form, as a
  // spurious failure would return the comparand and look like success.
  __atomic_compare_exchange_n(Destination, &Comparand, Exchange, false, __ATOMIC_SEQ_CST,
                              __ATOMIC_SEQ_CST);
  return Comparand;
}

inline PVOID InterlockedExchangePointer(PVOID volatile *Target, PVOID Value) {
  return __atomic_exchange_n(Target, Value, __ATOMIC_SEQ_CST);
}

inline PVOID InterlockedCompareExchangePointer(PVOID volatile *Destination, PVOID Exchange,
                                               PVOID Comparand) {
  __atomic_compare_exchange_n(Destination, &Comparand, Exchange, false, __ATOMIC_SEQ_CST,
                              __ATOMIC_SEQ_CST);
  return Comparand;
}

#if defined(__i386__)
static_assert(sizeof(DISPATCHER_HEADER) == 16, "DISPATCHER_HEADER");
static_assert(sizeof(KEVENT) == 16, "KEVENT");
static_assert(sizeof(KDPC) == 32, "KDPC");
static_assert(sizeof(KTIMER) == 40, "KTIMER");
static_assert(sizeof(KDEVICE_QUEUE_ENTRY) == 16, "KDEVICE_QUEUE_ENTRY");
static_assert(sizeof(KDEVICE_QUEUE) == 20, "KDEVICE_QUEUE");
static_assert(sizeof(KAPC) == 48, "KAPC");
#else
static_assert(sizeof(KEVENT) == 24, "KEVENT");
static_assert(sizeof(KDPC) == 64, "KDPC");
static_assert(sizeof(KTIMER) == 64, "KTIMER");
#endif

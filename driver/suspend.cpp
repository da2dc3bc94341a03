/*
 * Selective suspend: the idle check every 5 seconds, the idle request that
 * hands the hub a callback, the callback's power-down, the request's end and
 * its cancellation, and the end of it all at a stop or removal.
 *
 * Three parties may touch the idle request at once: the code that built it,
 * its completion routine and its canceller. IdleLock, the exchange of
 * IdleIrp and the two releases counted in IdleIrpRefs make exactly one of
 * them free it; IdleRequestBusy stays set until then, so that no next
 * request is built while a release of this one is still owed.
 *
 * A stop or removal must be able to tell when nothing of this runs any more.
 * The timer is therefore armed for one expiry at a time, under IdleLock, and
 * each check (the armed timer, its DPC, the IdleWorker it queues) is counted
 * until it ends; the DPC and the worker arm the timer again only while
 * SuspendEnabled is set, and DisableSelectiveSuspend clears it under the
 * same lock.
 */
#include "driver.h"

/* The period as a relative due time, for the timer armed again after a check. */
#define IDLE_PERIOD_DUE (-(LONGLONG)IDLE_TIMER_PERIOD_MS * 10000)

BOOLEAN CanSuspend(PDEVICE_CONTEXT Context)
{
	return Context->OpenHandleCount == 0 && Context->OutstandingIo == 1;
}

/* A count with the notification event signalled while it is 0; under IdleLock. */
static void AddIdleWait(PLONG Count, PKEVENT Done)
{
	if ((*Count)++ == 0)
		KeClearEvent(Done);
}

static void DropIdleWait(PLONG Count, PKEVENT Done)
{
	ASSERT(*Count > 0);
	if (--(*Count) == 0)
		KeSetEvent(Done, IO_NO_INCREMENT, FALSE);
}

/*
 * Under IdleLock: the next check, unless one is armed, the checks are ending,
 * or an idle request exists (its last release arms the timer).
 */
static void ArmIdleTimer(PDEVICE_CONTEXT Context, LONGLONG Due)
{
	LARGE_INTEGER DueTime;

	if (!Context->SuspendEnabled || Context->IdleTimerArmed || Context->IdleRequestBusy)
		return;
	DueTime.QuadPart = Due;
	Context->IdleTimerArmed = 1;
	AddIdleWait(&Context->IdleChecks, &Context->IdleWorkDoneEvent);
	KeSetTimerEx(&Context->IdleTimer, DueTime, 0, &Context->IdleDpc);
}

void StartIdleTimer(PDEVICE_CONTEXT Context)
{
	KIRQL OldIrql;

	Context->IdleIrpRefs = 0;
	KeAcquireSpinLock(&Context->IdleLock, &OldIrql);
	ArmIdleTimer(Context, IDLE_FIRST_DELAY);
	KeReleaseSpinLock(&Context->IdleLock, OldIrql);
}

VOID NTAPI IdleTimerDpc(PKDPC Dpc, PVOID DeferredContext, PVOID SystemArgument1,
			PVOID SystemArgument2)
{
	PDEVICE_OBJECT DeviceObject = (PDEVICE_OBJECT)DeferredContext;
	PDEVICE_CONTEXT Context = (PDEVICE_CONTEXT)DeviceObject->DeviceExtension;
	BOOLEAN Queue;
	KIRQL OldIrql;

	UNREFERENCED_PARAMETER(Dpc);
	UNREFERENCED_PARAMETER(SystemArgument1);
	UNREFERENCED_PARAMETER(SystemArgument2);

	KeAcquireSpinLock(&Context->IdleLock, &OldIrql);
	Context->IdleTimerArmed = 0;
	Queue = Context->SuspendEnabled && !Context->IdleRequestBusy && CanSuspend(Context);
	if (!Queue) {
		/* Armed before the drop, so that the count does not pass 0 between. */
		ArmIdleTimer(Context, IDLE_PERIOD_DUE);
		DropIdleWait(&Context->IdleChecks, &Context->IdleWorkDoneEvent);
	}
	KeReleaseSpinLock(&Context->IdleLock, OldIrql);
	/* The check goes on in the worker, which holds its count. */
	if (Queue)
		QueuePowerWork(DeviceObject, &Context->IdleWorkItem, IdleWorker, DeviceObject);
}

VOID NTAPI IdleWorker(PVOID WorkContext)
{
	PDEVICE_OBJECT DeviceObject = (PDEVICE_OBJECT)WorkContext;
	PDEVICE_CONTEXT Context = (PDEVICE_CONTEXT)DeviceObject->DeviceExtension;
	KIRQL OldIrql;

	if (CanSuspend(Context))
		SubmitIdleRequest(Context);
	KeAcquireSpinLock(&Context->IdleLock, &OldIrql);
	ArmIdleTimer(Context, IDLE_PERIOD_DUE);
	DropIdleWait(&Context->IdleChecks, &Context->IdleWorkDoneEvent);
	KeReleaseSpinLock(&Context->IdleLock, OldIrql);
	EndPowerWork(DeviceObject);
}

/*
 * The last release of the idle request, by whichever side owes it: only now
 * may the next one be claimed. Then the checks go on.
 */
static void ReleaseIdleIrp(PDEVICE_CONTEXT Context, PIRP Irp)
{
	KIRQL OldIrql;

	IoFreeIrp(Irp);
	KeAcquireSpinLock(&Context->IdleLock, &OldIrql);
	InterlockedExchange(&Context->IdleRequestBusy, 0);
	ArmIdleTimer(Context, IDLE_FIRST_DELAY);
	DropIdleWait(&Context->IdleIrpWaits, &Context->IdleIrpDoneEvent);
	KeReleaseSpinLock(&Context->IdleLock, OldIrql);
}

/* The completion side's release: the IRP taken back, or the second of the two owed. */
static void ReleaseIdleIrpAsCompletion(PDEVICE_CONTEXT Context, PIRP Irp, PIRP Taken)
{
	ASSERT(!Taken || Taken == Irp);
	if (Taken || InterlockedDecrement(&Context->IdleIrpRefs) == 0)
		ReleaseIdleIrp(Context, Irp);
}

/* Under IdleLock: a claim that builds nothing after all. */
static void EndIdleClaim(PDEVICE_CONTEXT Context)
{
	InterlockedExchange(&Context->IdleRequestBusy, 0);
	DropIdleWait(&Context->IdleIrpWaits, &Context->IdleIrpDoneEvent);
}

static void FillIdleIrp(PDEVICE_CONTEXT Context, PIRP Irp, PUSB_IDLE_CALLBACK_INFO Info)
{
	PIO_STACK_LOCATION Next = IoGetNextIrpStackLocation(Irp);

	Next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
	Next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION;
	Next->Parameters.DeviceIoControl.InputBufferLength = sizeof(USB_IDLE_CALLBACK_INFO);
	Next->Parameters.DeviceIoControl.Type3InputBuffer = Info;
	IoSetCompletionRoutine(Irp, IdleRequestComplete, Context, TRUE, TRUE, TRUE);
}

NTSTATUS SubmitIdleRequest(PDEVICE_CONTEXT Context)
{
	PUSB_IDLE_CALLBACK_INFO Info;
	PIRP Irp;
	PIRP Taken;
	KIRQL OldIrql;

	if (Context->DevicePower != PowerDeviceD0)
		return STATUS_POWER_STATE_INVALID;

	KeAcquireSpinLock(&Context->IdleLock, &OldIrql);
	/* Once a stop or removal has begun to end the checks, nothing is built. */
	if (!Context->SuspendEnabled || InterlockedExchange(&Context->IdleRequestBusy, 1) == 1) {
		KeReleaseSpinLock(&Context->IdleLock, OldIrql);
		return STATUS_DEVICE_BUSY;
	}
	AddIdleWait(&Context->IdleIrpWaits, &Context->IdleIrpDoneEvent);

	Info = (PUSB_IDLE_CALLBACK_INFO)ExAllocatePoolWithTag(NonPagedPool,
							     sizeof(USB_IDLE_CALLBACK_INFO), POOL_TAG);
	if (!Info) {
		EndIdleClaim(Context);
		KeReleaseSpinLock(&Context->IdleLock, OldIrql);
		return STATUS_INSUFFICIENT_RESOURCES;
	}
	Info->IdleCallback = IdleNotificationCallback;
	Info->IdleContext = Context;
	Context->IdleInfo = Info;

	Irp = IoAllocateIrp(Context->LowerDevice->StackSize, FALSE);
	if (!Irp) {
		Context->IdleInfo = NULL;
		EndIdleClaim(Context);
		KeReleaseSpinLock(&Context->IdleLock, OldIrql);
		ExFreePool(Info);
		return STATUS_INSUFFICIENT_RESOURCES;
	}
	FillIdleIrp(Context, Irp, Info);
	Context->IdleIrp = Irp;
	Context->IdleIrpRefs = 2;
	KeReleaseSpinLock(&Context->IdleLock, OldIrql);

	/*
	 * The counts may have changed since the timer looked. The timer is not
	 * armed while the request exists: it was the one expiry that led here.
	 */
	if (CanSuspend(Context) && Context->DevicePower == PowerDeviceD0)
		return IoCallDriver(Context->LowerDevice, Irp);

	KeAcquireSpinLock(&Context->IdleLock, &OldIrql);
	Context->IdleInfo = NULL;
	Taken = (PIRP)InterlockedExchangePointer((PVOID volatile *)&Context->IdleIrp, NULL);
	KeReleaseSpinLock(&Context->IdleLock, OldIrql);
	ExFreePool(Info);
	ReleaseIdleIrpAsCompletion(Context, Irp, Taken);
	return STATUS_UNSUCCESSFUL;
}

/*
 * Called by the hub when the device may be suspended; returns once the
 * power-down has ended, or at once when none is asked for.
 */
VOID NTAPI IdleNotificationCallback(PVOID CallbackContext)
{
	PDEVICE_CONTEXT Context = (PDEVICE_CONTEXT)CallbackContext;
	PIDLE_POWER_CONTEXT PowerContext;
	POWER_STATE State;
	KEVENT DoneEvent;

	/* Nor once a stop or removal has begun to end the checks. */
	if (Context->PnpState != StateWorking || !Context->SuspendEnabled)
		return;
	if (Context->WakeCapable)
		ArmWaitWake(Context);
	PowerContext = (PIDLE_POWER_CONTEXT)ExAllocatePoolWithTag(NonPagedPool,
								  sizeof(IDLE_POWER_CONTEXT), POOL_TAG);
	if (!PowerContext)
		return;
	AddPowerIoRef(Context);
	KeInitializeEvent(&DoneEvent, NotificationEvent, FALSE);
	PowerContext->Device = Context;
	PowerContext->DoneEvent = &DoneEvent;
	State.DeviceState = Context->SuspendPowerLevel;
	/* The request's address, stored before it is sent, tells the hold whose it is. */
	if (PoRequestPowerIrp(Context->PhysicalDevice, IRP_MN_SET_POWER, State, IdlePowerDone,
			      PowerContext, &Context->IdlePowerIrp) != STATUS_PENDING) {
		ExFreePool(PowerContext);
		DropPowerIoRef(Context);
		return;
	}
	KeWaitForSingleObject(&DoneEvent, Executive, KernelMode, FALSE, NULL);
}

VOID NTAPI IdlePowerDone(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction, POWER_STATE PowerState,
			 PVOID CompletionContext, PIO_STATUS_BLOCK IoStatus)
{
	PIDLE_POWER_CONTEXT PowerContext = (PIDLE_POWER_CONTEXT)CompletionContext;
	PDEVICE_CONTEXT Context;

	UNREFERENCED_PARAMETER(DeviceObject);
	UNREFERENCED_PARAMETER(MinorFunction);
	UNREFERENCED_PARAMETER(PowerState);
	UNREFERENCED_PARAMETER(IoStatus);

	if (!PowerContext)
		return;
	Context = PowerContext->Device;
	Context->IdlePowerIrp = NULL;
	KeSetEvent(PowerContext->DoneEvent, IO_NO_INCREMENT, FALSE);
	DropPowerIoRef(Context);
	ExFreePool(PowerContext);
}

/* The D0 request's own end, and that of what waits for it; the reference goes last. */
static void EndIdlePowerUp(PDEVICE_CONTEXT Context)
{
	KIRQL OldIrql;

	KeAcquireSpinLock(&Context->IdleLock, &OldIrql);
	DropIdleWait(&Context->IdleIrpWaits, &Context->IdleIrpDoneEvent);
	KeReleaseSpinLock(&Context->IdleLock, OldIrql);
	DropPowerIoRef(Context);
}

/*
 * Reads, writes and control codes wait for it as for the request itself:
 * they go on once the device is back in D0, not while it is on its way.
 */
static void RequestIdlePowerUp(PDEVICE_CONTEXT Context)
{
	POWER_STATE State;
	KIRQL OldIrql;

	AddPowerIoRef(Context);
	KeAcquireSpinLock(&Context->IdleLock, &OldIrql);
	AddIdleWait(&Context->IdleIrpWaits, &Context->IdleIrpDoneEvent);
	KeReleaseSpinLock(&Context->IdleLock, OldIrql);
	State.DeviceState = PowerDeviceD0;
	if (PoRequestPowerIrp(Context->PhysicalDevice, IRP_MN_SET_POWER, State, IdlePowerUpDone,
			      Context, NULL) != STATUS_PENDING)
		EndIdlePowerUp(Context);
}

VOID NTAPI IdlePowerUpDone(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction, POWER_STATE PowerState,
			   PVOID CompletionContext, PIO_STATUS_BLOCK IoStatus)
{
	UNREFERENCED_PARAMETER(DeviceObject);
	UNREFERENCED_PARAMETER(MinorFunction);
	UNREFERENCED_PARAMETER(PowerState);
	UNREFERENCED_PARAMETER(IoStatus);

	EndIdlePowerUp((PDEVICE_CONTEXT)CompletionContext);
}

/* A failure other than the hub's refusals leaves a device that is not in D0 to come back. */
static BOOLEAN IdleFailureWantsD0(NTSTATUS Status)
{
	return !NT_SUCCESS(Status) && Status != STATUS_NOT_SUPPORTED &&
	       Status != STATUS_POWER_STATE_INVALID;
}

NTSTATUS NTAPI IdleRequestComplete(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID CompletionContext)
{
	PDEVICE_CONTEXT Context = (PDEVICE_CONTEXT)CompletionContext;
	PUSB_IDLE_CALLBACK_INFO Info;
	PIRP Taken;
	KIRQL OldIrql;

	UNREFERENCED_PARAMETER(DeviceObject);

	if (IdleFailureWantsD0(Irp->IoStatus.Status) && Context->DevicePower != PowerDeviceD0)
		RequestIdlePowerUp(Context);

	KeAcquireSpinLock(&Context->IdleLock, &OldIrql);
	Info = Context->IdleInfo;
	Context->IdleInfo = NULL;
	Taken = (PIRP)InterlockedExchangePointer((PVOID volatile *)&Context->IdleIrp, NULL);
	KeReleaseSpinLock(&Context->IdleLock, OldIrql);
	if (Info)
		ExFreePool(Info);
	ReleaseIdleIrpAsCompletion(Context, Irp, Taken);
	return STATUS_MORE_PROCESSING_REQUIRED;
}

/*
 * Both callers keep CanSuspend false while this runs (a counted handle, a
 * held reference), so it takes the request whenever IdleIrp holds one.
 */
void CancelIdleRequest(PDEVICE_CONTEXT Context)
{
	PIRP Irp = NULL;
	KIRQL OldIrql;

	KeAcquireSpinLock(&Context->IdleLock, &OldIrql);
	if (!CanSuspend(Context))
		Irp = (PIRP)InterlockedExchangePointer((PVOID volatile *)&Context->IdleIrp, NULL);
	KeReleaseSpinLock(&Context->IdleLock, OldIrql);
	if (!Irp)
		return;
	IoCancelIrp(Irp);
	if (InterlockedDecrement(&Context->IdleIrpRefs) == 0)
		ReleaseIdleIrp(Context, Irp);
}

/*
 * For reads, writes and control codes, before they take their reference: a
 * waiter holding one would keep an idle power-down's hold from draining, and
 * so the idle request it waits for from ending.
 */
void WaitForIdleRequest(PDEVICE_CONTEXT Context)
{
	if (Context->SuspendEnabled)
		KeWaitForSingleObject(&Context->IdleIrpDoneEvent, Executive, KernelMode, FALSE, NULL);
}

/*
 * The stop, surprise removal and removal go on as if no idle check could run
 * any more: none does once this returns.
 */
void DisableSelectiveSuspend(PDEVICE_CONTEXT Context)
{
	KIRQL OldIrql;

	/* The timer and its events exist only where selective suspend was enabled. */
	if (Context->WdmLevel != WdmLevelXp || !Context->SuspendEnabled)
		return;

	/*
	 * From here on no check is armed again and no request is built. A timer
	 * that has not expired, or whose DPC has not begun, is taken back here;
	 * a DPC that runs already ends its check itself.
	 */
	KeAcquireSpinLock(&Context->IdleLock, &OldIrql);
	Context->SuspendEnabled = 0;
	if (Context->IdleTimerArmed &&
	    (KeCancelTimer(&Context->IdleTimer) || KeRemoveQueueDpc(&Context->IdleDpc))) {
		Context->IdleTimerArmed = 0;
		DropIdleWait(&Context->IdleChecks, &Context->IdleWorkDoneEvent);
	}
	KeReleaseSpinLock(&Context->IdleLock, OldIrql);
	KeWaitForSingleObject(&Context->IdleWorkDoneEvent, Executive, KernelMode, FALSE, NULL);

	/*
	 * DispatchPnp has cancelled the request that was out; its callback may
	 * still be powering the device down, and that power-down's hold waits
	 * until no other work is in flight. The caller's reference is let go
	 * for the wait, as a query lets its own go; no request can be built
	 * meanwhile.
	 */
	DropIoRef(Context);
	KeWaitForSingleObject(&Context->IdleIrpDoneEvent, Executive, KernelMode, FALSE, NULL);
	AddIoRef(Context);
}

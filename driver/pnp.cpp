/*
 * Plug and Play: the dispatch of PnP requests, the start, the stop and
 * removal queries with their cancellations, the stop, the surprise removal
 * and the removal.
 */
#include "driver.h"

/* Moves to NewState and keeps the state left in PreviousPnpState. */
static void SetPnpState(PDEVICE_CONTEXT Context, PNP_STATE NewState)
{
	KIRQL OldIrql;

	KeAcquireSpinLock(&Context->StateLock, &OldIrql);
	Context->PreviousPnpState = Context->PnpState;
	Context->PnpState = NewState;
	KeReleaseSpinLock(&Context->StateLock, OldIrql);
}

/* Returns to the state before the last transition, as a cancelled query does. */
static void RestorePnpState(PDEVICE_CONTEXT Context)
{
	KIRQL OldIrql;

	KeAcquireSpinLock(&Context->StateLock, &OldIrql);
	Context->PnpState = Context->PreviousPnpState;
	KeReleaseSpinLock(&Context->StateLock, OldIrql);
}

/* Hands a request on to the drivers below; they complete it. */
static NTSTATUS PassDown(PDEVICE_CONTEXT Context, PIRP Irp)
{
	IoSkipCurrentIrpStackLocation(Irp);
	return IoCallDriver(Context->LowerDevice, Irp);
}

/* Hands on a request that this driver has handled, with its outcome. */
static NTSTATUS PassDownWithStatus(PDEVICE_CONTEXT Context, PIRP Irp, NTSTATUS Status)
{
	Irp->IoStatus.Status = Status;
	Irp->IoStatus.Information = 0;
	return PassDown(Context, Irp);
}

NTSTATUS NTAPI DispatchPnp(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
	PDEVICE_CONTEXT Context = (PDEVICE_CONTEXT)DeviceObject->DeviceExtension;
	NTSTATUS Status;

	if (Context->PnpState == StateRemoved)
		return CompleteRequest(Irp, STATUS_DELETE_PENDING);

	AddIoRef(Context);
	/* With the reference held the device is not idle: an idle request out ends now. */
	if (IoGetCurrentIrpStackLocation(Irp)->MinorFunction != IRP_MN_START_DEVICE &&
	    Context->SuspendEnabled)
		CancelIdleRequest(Context);
	switch (IoGetCurrentIrpStackLocation(Irp)->MinorFunction) {
	/* These three drop the reference themselves, before they wait. */
	case IRP_MN_QUERY_STOP_DEVICE:
		return OnQueryStop(DeviceObject, Irp);
	case IRP_MN_QUERY_REMOVE_DEVICE:
		return OnQueryRemove(DeviceObject, Irp);
	case IRP_MN_REMOVE_DEVICE:
		return OnRemoveDevice(DeviceObject, Irp);
	case IRP_MN_START_DEVICE:
		Status = CompleteRequest(Irp, OnStartDevice(DeviceObject, Irp));
		break;
	case IRP_MN_QUERY_CAPABILITIES:
		Status = CompleteRequest(Irp, OnQueryCapabilities(DeviceObject, Irp));
		break;
	case IRP_MN_CANCEL_STOP_DEVICE:
		Status = OnCancelStop(DeviceObject, Irp);
		break;
	case IRP_MN_CANCEL_REMOVE_DEVICE:
		Status = OnCancelRemove(DeviceObject, Irp);
		break;
	case IRP_MN_STOP_DEVICE:
		Status = OnStopDevice(DeviceObject, Irp);
		break;
	case IRP_MN_SURPRISE_REMOVAL:
		Status = OnSurpriseRemoval(DeviceObject, Irp);
		break;
	default:
		Status = PassDown(Context, Irp);
		break;
	}
	DropIoRef(Context);
	return Status;
}

NTSTATUS ForwardAndWait(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
	PDEVICE_CONTEXT Context = (PDEVICE_CONTEXT)DeviceObject->DeviceExtension;
	NTSTATUS Status;
	KEVENT Event;

	KeInitializeEvent(&Event, NotificationEvent, FALSE);
	IoCopyCurrentIrpStackLocationToNext(Irp);
	IoSetCompletionRoutine(Irp, SignalEventCompletion, &Event, TRUE, TRUE, TRUE);
	Status = IoCallDriver(Context->LowerDevice, Irp);
	if (Status != STATUS_PENDING)
		return Status;
	KeWaitForSingleObject(&Event, Executive, KernelMode, FALSE, NULL);
	return Irp->IoStatus.Status;
}

/* Stops the completion here: the request belongs to the waiting caller again. */
NTSTATUS NTAPI SignalEventCompletion(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context)
{
	UNREFERENCED_PARAMETER(DeviceObject);
	UNREFERENCED_PARAMETER(Irp);

	KeSetEvent((PKEVENT)Context, IO_NO_INCREMENT, FALSE);
	return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS OnStartDevice(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
	PDEVICE_CONTEXT Context = (PDEVICE_CONTEXT)DeviceObject->DeviceExtension;
	NTSTATUS Status;

	/*
	 * A stop or removal has released the configuration of an earlier start
	 * already; this only makes sure that nothing of it is left.
	 */
	ReleaseDescriptors(DeviceObject);

	/* The bus must have started the device before it can be read. */
	Status = ForwardAndWait(DeviceObject, Irp);
	if (!NT_SUCCESS(Status))
		return Status;
	Status = ReadDescriptors(DeviceObject);
	if (!NT_SUCCESS(Status))
		return Status;
	Status = IoSetDeviceInterfaceState(&Context->InterfaceName, TRUE);
	if (!NT_SUCCESS(Status))
		return Status;

	SetPnpState(Context, StateWorking);

	/* A stop or removal waited until the last wait-wake request had ended. */
	Context->WakeArmed = 0;
	Context->WakeCancelFlag = 0;
	Context->WakeIrp = NULL;
	Context->WakeDisabled = 0;
	if (Context->WakeCapable)
		ArmWaitWake(Context);

	/* Only a Windows XP hub suspends an idle device; its first check is 5 seconds away. */
	if (Context->WdmLevel == WdmLevelXp) {
		Context->SuspendEnabled = Context->SuspendConfigured != 0;
		if (Context->SuspendEnabled)
			StartIdleTimer(Context);
	}
	return Status;
}

/*
 * The device power state to suspend to: that of the last sleeping state,
 * S1 to S3, whose device state is lighter than D3.
 */
static DEVICE_POWER_STATE SuspendStateFromCapabilities(PDEVICE_CAPABILITIES Capabilities)
{
	DEVICE_POWER_STATE Level = PowerDeviceUnspecified;
	LONG State;

	for (State = PowerSystemSleeping1; State <= PowerSystemSleeping3; State++) {
		if ((LONG)Capabilities->DeviceState[State] < (LONG)PowerDeviceD3)
			Level = Capabilities->DeviceState[State];
	}
	return Level;
}

NTSTATUS OnQueryCapabilities(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
	PDEVICE_CONTEXT Context = (PDEVICE_CONTEXT)DeviceObject->DeviceExtension;
	PDEVICE_CAPABILITIES Capabilities =
		IoGetCurrentIrpStackLocation(Irp)->Parameters.DeviceCapabilities.Capabilities;
	NTSTATUS Status;

	/* A record of an older layout has no room for what is copied below. */
	if (Capabilities->Version < 1 || Capabilities->Size < sizeof(DEVICE_CAPABILITIES))
		return STATUS_UNSUCCESSFUL;

	/* The device may go away unannounced; nobody need be asked first. */
	Capabilities->SurpriseRemovalOK = 1;
	Irp->IoStatus.Status = STATUS_SUCCESS;
	Status = ForwardAndWait(DeviceObject, Irp);

	Context->SuspendPowerLevel = PowerDeviceUnspecified;
	if (NT_SUCCESS(Status)) {
		RtlCopyMemory(&Context->Capabilities, Capabilities, sizeof(DEVICE_CAPABILITIES));
		Context->SuspendPowerLevel = SuspendStateFromCapabilities(&Context->Capabilities);
		/* A lower driver may have cleared it; the record keeps what they said. */
		Capabilities->SurpriseRemovalOK = 1;
	}
	if (Context->SuspendPowerLevel == PowerDeviceUnspecified ||
	    Context->SuspendPowerLevel == PowerDeviceD0)
		Context->SuspendPowerLevel = PowerDeviceD2;
	return Status;
}

/*
 * A transfer that the device never answers would hold the waiter, and the PnP
 * or power manager with it, for ever. After a bounded wait every pipe is
 * aborted so that the bus ends what it holds; FALSE if even then the work does
 * not drain.
 */
static BOOLEAN WaitForDrain(PDEVICE_CONTEXT Context, LONGLONG Timeout, DRAIN_SCOPE Scope)
{
	if (Scope == DrainAllButPower)
		return WaitForPowerDownReady(Context, Timeout);
	return WaitForStopReady(Context, Timeout);
}

BOOLEAN DrainWorkInFlight(PDEVICE_OBJECT DeviceObject, LONGLONG Timeout, DRAIN_SCOPE Scope)
{
	PDEVICE_CONTEXT Context = (PDEVICE_CONTEXT)DeviceObject->DeviceExtension;

	if (WaitForDrain(Context, Timeout, Scope))
		return TRUE;
	AbortAllPipes(DeviceObject);
	return WaitForDrain(Context, Timeout, Scope);
}

/*
 * A query passed down with success leaves no application I/O in flight and
 * lets none start until it is cancelled. One that cannot drain is failed, and
 * the device goes back to the state it was in.
 */
static NTSTATUS QueryStopOrRemove(PDEVICE_OBJECT DeviceObject, PIRP Irp, PNP_STATE PendingState)
{
	PDEVICE_CONTEXT Context = (PDEVICE_CONTEXT)DeviceObject->DeviceExtension;

	/* From here on creates, reads, writes and control codes are refused. */
	SetPnpState(Context, PendingState);
	DropIoRef(Context);
	if (!DrainWorkInFlight(DeviceObject, QUERY_DRAIN_TIMEOUT, DrainAllWork)) {
		RestorePnpState(Context);
		return CompleteRequest(Irp, STATUS_DEVICE_BUSY);
	}
	return PassDownWithStatus(Context, Irp, STATUS_SUCCESS);
}

NTSTATUS OnQueryStop(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
	return QueryStopOrRemove(DeviceObject, Irp, StatePendingStop);
}

NTSTATUS OnQueryRemove(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
	return QueryStopOrRemove(DeviceObject, Irp, StatePendingRemove);
}

/*
 * Only a pending query is undone, once the lower drivers have undone theirs;
 * the request is then completed here. Outside its pending state it is passed on.
 * A cancellation is sent once and must not fail: were the device left pending
 * because a lower driver failed it, it would refuse all I/O for ever. So the
 * query is undone and the cancellation succeeds whatever they answered.
 */
static NTSTATUS CancelQuery(PDEVICE_OBJECT DeviceObject, PIRP Irp, PNP_STATE PendingState)
{
	PDEVICE_CONTEXT Context = (PDEVICE_CONTEXT)DeviceObject->DeviceExtension;

	if (Context->PnpState != PendingState)
		return PassDownWithStatus(Context, Irp, STATUS_SUCCESS);
	ForwardAndWait(DeviceObject, Irp);
	RestorePnpState(Context);
	return CompleteRequest(Irp, STATUS_SUCCESS);
}

NTSTATUS OnCancelStop(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
	return CancelQuery(DeviceObject, Irp, StatePendingStop);
}

NTSTATUS OnCancelRemove(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
	return CancelQuery(DeviceObject, Irp, StatePendingRemove);
}

NTSTATUS OnStopDevice(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
	PDEVICE_CONTEXT Context = (PDEVICE_CONTEXT)DeviceObject->DeviceExtension;

	DisableSelectiveSuspend(Context);
	if (Context->WakeCapable)
		EndWaitWake(Context);
	/* A power-down hold under way aborts pipes: it ends before they go. */
	WaitForPowerWork(Context);
	SetPnpState(Context, StateStopped);
	ReleaseDescriptors(DeviceObject);

	/*
	 * A device that could not be deconfigured is stopped all the same, and a
	 * stop must not fail: the drivers below see it succeeded.
	 */
	DeconfigureDevice(DeviceObject);
	return PassDownWithStatus(Context, Irp, STATUS_SUCCESS);
}

/* The configuration stays: the removal that follows releases it. */
NTSTATUS OnSurpriseRemoval(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
	PDEVICE_CONTEXT Context = (PDEVICE_CONTEXT)DeviceObject->DeviceExtension;

	if (Context->WakeCapable)
		EndWaitWake(Context);
	DisableSelectiveSuspend(Context);
	SetPnpState(Context, StateSurpriseRemoved);
	WithdrawDevice(DeviceObject);
	return PassDownWithStatus(Context, Irp, STATUS_SUCCESS);
}

NTSTATUS OnRemoveDevice(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
	PDEVICE_CONTEXT Context = (PDEVICE_CONTEXT)DeviceObject->DeviceExtension;
	PDEVICE_OBJECT LowerDevice = Context->LowerDevice;
	NTSTATUS Status;

	/* A surprise removal has withdrawn the device already. */
	if (Context->PnpState != StateSurpriseRemoved) {
		if (Context->WakeCapable)
			EndWaitWake(Context);
		DisableSelectiveSuspend(Context);
		WithdrawDevice(DeviceObject);
	}
	SetPnpState(Context, StateRemoved);

	/*
	 * A power-down hold under way lets its references go while it drains: it
	 * has passed its request down, references taken again, before the count
	 * may reach 0.
	 */
	WaitForPowerWork(Context);

	/*
	 * DispatchPnp's reference, then the bias: only now can the count reach 0.
	 * A request that tested the state before it became StateRemoved may take
	 * its reference after the count reached 0; it finds the state, takes
	 * nothing else and drops the reference, which sets the event again: so
	 * the wait is repeated until the count is 0 when it ends.
	 */
	DropIoRef(Context);
	DropIoRef(Context);
	do
		KeWaitForSingleObject(&Context->RemoveReadyEvent, Executive, KernelMode, FALSE, NULL);
	while (Context->OutstandingIo != 0);
	/* A work item that ended a power request last has passed its last access. */
	WaitForPowerWork(Context);

	/* Nothing is in flight any more that could read the configuration. */
	ReleaseDescriptors(DeviceObject);
	Status = PassDownWithStatus(Context, Irp, STATUS_SUCCESS);
	IoDetachDevice(LowerDevice);
	IoDeleteDevice(DeviceObject);
	return Status;
}

/* A stage may go to the bus; FALSE once the device is withdrawn. Up to DISPATCH_LEVEL. */
BOOLEAN BeginStageSend(PDEVICE_CONTEXT Context)
{
	BOOLEAN Open;
	KIRQL OldIrql;

	KeAcquireSpinLock(&Context->StateLock, &OldIrql);
	Open = !Context->StageSendsClosed;
	if (Open)
		Context->StageSends++;
	KeReleaseSpinLock(&Context->StateLock, OldIrql);
	return Open;
}

/*
 * The stage has been handed to the bus. The last send under way lets the
 * waiting withdrawal go on; the event is set after the lock is released and
 * nothing of the context is touched after it.
 */
void EndStageSend(PDEVICE_CONTEXT Context)
{
	BOOLEAN Last;
	KIRQL OldIrql;

	KeAcquireSpinLock(&Context->StateLock, &OldIrql);
	ASSERT(Context->StageSends > 0);
	Last = --Context->StageSends == 0 && Context->StageSendsClosed;
	KeReleaseSpinLock(&Context->StateLock, OldIrql);
	if (Last)
		KeSetEvent(&Context->StageSendsDoneEvent, IO_NO_INCREMENT, FALSE);
}

/* From now on no stage reaches the bus; returns once those under way have. */
static void CloseStageSends(PDEVICE_CONTEXT Context)
{
	BOOLEAN Wait;
	KIRQL OldIrql;

	KeAcquireSpinLock(&Context->StateLock, &OldIrql);
	Context->StageSendsClosed = 1;
	Wait = Context->StageSends != 0;
	KeReleaseSpinLock(&Context->StateLock, OldIrql);
	if (Wait)
		KeWaitForSingleObject(&Context->StageSendsDoneEvent, Executive, KernelMode, FALSE, NULL);
}

/*
 * Takes the device away from applications and WMI, and ends the transfers of
 * open pipes: after the abort nothing of this driver's stays at the bus, for
 * a device reported failed may still be attached and answer nothing.
 */
void WithdrawDevice(PDEVICE_OBJECT DeviceObject)
{
	PDEVICE_CONTEXT Context = (PDEVICE_CONTEXT)DeviceObject->DeviceExtension;

	IoSetDeviceInterfaceState(&Context->InterfaceName, FALSE);
	RtlFreeUnicodeString(&Context->InterfaceName);
	DeregisterWmi(Context);
	CloseStageSends(Context);
	AbortOpenPipes(DeviceObject);
}

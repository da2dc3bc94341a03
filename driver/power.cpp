/*
 * Power: the dispatch of power requests; the system power policy, which turns
 * a system state into the device state that the capabilities give it; the
 * device power transitions, with the hold that lets the I/O in flight drain
 * before the device leaves D0; and wait-wake.
 *
 * The driver owns its device's power policy: it asks for every device power
 * request and wait-wake request itself, on the physical device object, and
 * they come back to DispatchPower like any other power request.
 */
#include "driver.h"

/* Lets a power request go to the drivers below, untouched. */
static NTSTATUS PassPowerIrpDown(PDEVICE_CONTEXT Context, PIRP Irp)
{
	PoStartNextPowerIrp(Irp);
	IoSkipCurrentIrpStackLocation(Irp);
	return PoCallDriver(Context->LowerDevice, Irp);
}

/* Sends a power request down with a completion routine of this driver. */
static void SendPowerIrpDown(PDEVICE_CONTEXT Context, PIRP Irp, PIO_COMPLETION_ROUTINE Routine)
{
	IoCopyCurrentIrpStackLocationToNext(Irp);
	IoSetCompletionRoutine(Irp, Routine, Context, TRUE, TRUE, TRUE);
	PoCallDriver(Context->LowerDevice, Irp);
}

/* Ends a set-power or query-power request here, with its reference. */
static NTSTATUS FailPowerIrp(PDEVICE_CONTEXT Context, PIRP Irp, NTSTATUS Status)
{
	PoStartNextPowerIrp(Irp);
	CompleteRequest(Irp, Status);
	DropPowerIoRef(Context);
	return Status;
}

static void ReportDevicePower(PDEVICE_OBJECT DeviceObject, DEVICE_POWER_STATE State)
{
	POWER_STATE PowerState;

	PowerState.DeviceState = State;
	PoSetPowerState(DeviceObject, DevicePowerState, PowerState);
}

/* A state other than D0 is reported at APC_LEVEL at most. */
static BOOLEAN CanReport(DEVICE_POWER_STATE State)
{
	return State == PowerDeviceD0 || KeGetCurrentIrql() <= APC_LEVEL;
}

static BOOLEAN IsDeviceState(DEVICE_POWER_STATE State)
{
	return (LONG)State >= (LONG)PowerDeviceD0 && (LONG)State <= (LONG)PowerDeviceD3;
}

static NTSTATUS DispatchSetOrQuery(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
	PIO_STACK_LOCATION Stack = IoGetCurrentIrpStackLocation(Irp);

	if (Stack->Parameters.Power.Type == SystemPowerState) {
		if (Stack->MinorFunction == IRP_MN_SET_POWER)
			return OnSystemSetPower(DeviceObject, Irp);
		return OnSystemQueryPower(DeviceObject, Irp);
	}
	if (Stack->MinorFunction == IRP_MN_SET_POWER)
		return OnDeviceSetPower(DeviceObject, Irp);
	return OnDeviceQueryPower(DeviceObject, Irp);
}

NTSTATUS NTAPI DispatchPower(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
	PDEVICE_CONTEXT Context = (PDEVICE_CONTEXT)DeviceObject->DeviceExtension;
	PIO_STACK_LOCATION Stack = IoGetCurrentIrpStackLocation(Irp);
	NTSTATUS Status;

	if (Context->PnpState == StateRemoved) {
		PoStartNextPowerIrp(Irp);
		return CompleteRequest(Irp, STATUS_DELETE_PENDING);
	}
	if (Context->PnpState == StateNotStarted)
		return PassPowerIrpDown(Context, Irp);

	AddPowerIoRef(Context);
	switch (Stack->MinorFunction) {
	case IRP_MN_SET_POWER:
	case IRP_MN_QUERY_POWER:
		/* A power type this driver does not know is not its business. */
		if (Stack->Parameters.Power.Type != SystemPowerState &&
		    Stack->Parameters.Power.Type != DevicePowerState)
			break;
		IoMarkIrpPending(Irp);
		DispatchSetOrQuery(DeviceObject, Irp);
		return STATUS_PENDING;
	case IRP_MN_WAIT_WAKE:
		IoMarkIrpPending(Irp);
		IoCopyCurrentIrpStackLocationToNext(Irp);
		IoSetCompletionRoutine(Irp, WaitWakeComplete, Context, TRUE, TRUE, TRUE);
		PoStartNextPowerIrp(Irp);
		PoCallDriver(Context->LowerDevice, Irp);
		DropPowerIoRef(Context);
		return STATUS_PENDING;
	default:
		break;
	}
	Status = PassPowerIrpDown(Context, Irp);
	DropPowerIoRef(Context);
	return Status;
}

/* The system request goes down first; its way back up asks for the device request. */
static NTSTATUS SendSystemIrpDown(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
	PDEVICE_CONTEXT Context = (PDEVICE_CONTEXT)DeviceObject->DeviceExtension;

	SendPowerIrpDown(Context, Irp, SystemPowerComplete);
	return STATUS_PENDING;
}

NTSTATUS OnSystemQueryPower(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
	PDEVICE_CONTEXT Context = (PDEVICE_CONTEXT)DeviceObject->DeviceExtension;
	LONG State = (LONG)IoGetCurrentIrpStackLocation(Irp)->Parameters.Power.State.SystemState;

	/* Before a deeper sleep: wait-wake where the device can wake the system from it. */
	if (State > (LONG)Context->SystemPower && Context->WakeCapable) {
		if (State > (LONG)Context->Capabilities.SystemWake)
			DisarmWaitWake(Context);
		else
			ArmWaitWake(Context);
	}
	return SendSystemIrpDown(DeviceObject, Irp);
}

NTSTATUS OnSystemSetPower(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
	return SendSystemIrpDown(DeviceObject, Irp);
}

NTSTATUS NTAPI SystemPowerComplete(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID CompletionContext)
{
	PDEVICE_CONTEXT Context = (PDEVICE_CONTEXT)CompletionContext;
	PIO_STACK_LOCATION Stack = IoGetCurrentIrpStackLocation(Irp);

	if (!NT_SUCCESS(Irp->IoStatus.Status)) {
		PoStartNextPowerIrp(Irp);
		DropPowerIoRef(Context);
		return STATUS_SUCCESS;
	}
	if (Stack->MinorFunction == IRP_MN_SET_POWER)
		Context->SystemPower = Stack->Parameters.Power.State.SystemState;
	RequestDevicePowerForSystem(DeviceObject, Irp);
	return STATUS_MORE_PROCESSING_REQUIRED;
}

/*
 * The capabilities map each system state to a device state. Until they have
 * been read, or where they name none, the device works in D0 and sleeps in D3.
 */
static DEVICE_POWER_STATE DeviceStateForSystem(PDEVICE_CONTEXT Context, SYSTEM_POWER_STATE State)
{
	DEVICE_POWER_STATE Mapped = PowerDeviceUnspecified;

	if ((LONG)State >= (LONG)PowerSystemWorking && (LONG)State < POWER_SYSTEM_MAXIMUM)
		Mapped = Context->Capabilities.DeviceState[State];
	if (IsDeviceState(Mapped))
		return Mapped;
	return State == PowerSystemWorking ? PowerDeviceD0 : PowerDeviceD3;
}

/*
 * Lets the system request go with the device request's outcome. A system
 * set-power may not be failed: the system enters the state whatever this
 * device could do, so it keeps the success the drivers below gave it.
 */
static void FinishSystemIrp(PDEVICE_CONTEXT Context, PIRP SystemIrp, NTSTATUS Status)
{
	if (IoGetCurrentIrpStackLocation(SystemIrp)->MinorFunction == IRP_MN_SET_POWER &&
	    !NT_SUCCESS(Status))
		Status = SystemIrp->IoStatus.Status;
	PoStartNextPowerIrp(SystemIrp);
	CompleteRequest(SystemIrp, Status);
	DropPowerIoRef(Context);
}

void RequestDevicePowerForSystem(PDEVICE_OBJECT DeviceObject, PIRP SystemIrp)
{
	PDEVICE_CONTEXT Context = (PDEVICE_CONTEXT)DeviceObject->DeviceExtension;
	PIO_STACK_LOCATION Stack = IoGetCurrentIrpStackLocation(SystemIrp);
	PPOWER_REQUEST_CONTEXT PowerContext;
	POWER_STATE State;
	NTSTATUS Status;

	State.DeviceState = DeviceStateForSystem(Context, Stack->Parameters.Power.State.SystemState);
	PowerContext = (PPOWER_REQUEST_CONTEXT)ExAllocatePoolWithTag(
		NonPagedPool, sizeof(POWER_REQUEST_CONTEXT), POOL_TAG);
	if (!PowerContext) {
		Status = STATUS_INSUFFICIENT_RESOURCES;
		goto finish;
	}
	PowerContext->DeviceObject = DeviceObject;
	PowerContext->SystemIrp = SystemIrp;

	/* The address is stored before the request is sent: the hold knows it on arrival. */
	Status = PoRequestPowerIrp(Context->PhysicalDevice, Stack->MinorFunction, State,
				   DevicePowerRequestDone, PowerContext, &Context->SystemDeviceIrp);
	if (Status == STATUS_PENDING)
		return;
	Context->SystemDeviceIrp = NULL;
	ExFreePool(PowerContext);
finish:
	FinishSystemIrp(Context, SystemIrp, Status);
}

VOID NTAPI DevicePowerRequestDone(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction,
				  POWER_STATE PowerState, PVOID CompletionContext,
				  PIO_STATUS_BLOCK IoStatus)
{
	PPOWER_REQUEST_CONTEXT PowerContext = (PPOWER_REQUEST_CONTEXT)CompletionContext;
	PIRP SystemIrp = PowerContext->SystemIrp;
	PDEVICE_CONTEXT Context = (PDEVICE_CONTEXT)PowerContext->DeviceObject->DeviceExtension;

	UNREFERENCED_PARAMETER(DeviceObject);
	UNREFERENCED_PARAMETER(MinorFunction);
	UNREFERENCED_PARAMETER(PowerState);

	Context->SystemDeviceIrp = NULL;
	ExFreePool(PowerContext);
	FinishSystemIrp(Context, SystemIrp, IoStatus->Status);
}

NTSTATUS OnDeviceSetPower(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
	PDEVICE_CONTEXT Context = (PDEVICE_CONTEXT)DeviceObject->DeviceExtension;
	DEVICE_POWER_STATE State = IoGetCurrentIrpStackLocation(Irp)->Parameters.Power.State.DeviceState;
	NTSTATUS Status;

	if (!IsDeviceState(State))
		return FailPowerIrp(Context, Irp, STATUS_INVALID_PARAMETER);
	if ((LONG)State < (LONG)Context->DevicePower) {
		SendPowerIrpDown(Context, Irp, PowerUpComplete);
		return STATUS_PENDING;
	}
	if (Context->DevicePower == PowerDeviceD0 && State != PowerDeviceD0) {
		Status = HoldIoForPowerDown(DeviceObject, Irp);
		if (NT_SUCCESS(Status))
			return STATUS_PENDING;
		return FailPowerIrp(Context, Irp, Status);
	}
	/*
	 * The power manager hears of a power-down before the device goes, where
	 * the IRQL allows a report of a state other than D0.
	 */
	if (State != PowerDeviceD0 && CanReport(State))
		ReportDevicePower(DeviceObject, State);
	SendPowerIrpDown(Context, Irp, PowerDownComplete);
	return STATUS_PENDING;
}

NTSTATUS OnDeviceQueryPower(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
	PDEVICE_CONTEXT Context = (PDEVICE_CONTEXT)DeviceObject->DeviceExtension;
	DEVICE_POWER_STATE State = IoGetCurrentIrpStackLocation(Irp)->Parameters.Power.State.DeviceState;
	NTSTATUS Status;

	if (!IsDeviceState(State))
		return FailPowerIrp(Context, Irp, STATUS_INVALID_PARAMETER);
	if ((LONG)State >= (LONG)Context->DevicePower) {
		Status = HoldIoForPowerDown(DeviceObject, Irp);
		if (Status == STATUS_PENDING)
			return STATUS_PENDING;
		return FailPowerIrp(Context, Irp, Status);
	}
	/* Marked pending already: it goes on from a location of its own. */
	Irp->IoStatus.Status = STATUS_SUCCESS;
	PoStartNextPowerIrp(Irp);
	IoCopyCurrentIrpStackLocationToNext(Irp);
	Status = PoCallDriver(Context->LowerDevice, Irp);
	DropPowerIoRef(Context);
	return Status;
}

/*
 * An executive work item of this device: it references the device object and
 * is counted until EndPowerWork, so that neither a removal nor the unload that
 * follows it can take the device or the driver from under it.
 */
void QueuePowerWork(PDEVICE_OBJECT DeviceObject, PWORK_QUEUE_ITEM Item,
		    PWORKER_THREAD_ROUTINE Routine, PVOID Parameter)
{
	PDEVICE_CONTEXT Context = (PDEVICE_CONTEXT)DeviceObject->DeviceExtension;
	KIRQL OldIrql;

	ObReferenceObject(DeviceObject);
	KeAcquireSpinLock(&Context->IoCountLock, &OldIrql);
	if (InterlockedIncrement(&Context->PowerWorkItems) == 1)
		KeClearEvent(&Context->PowerWorkDoneEvent);
	KeReleaseSpinLock(&Context->IoCountLock, OldIrql);
	ExInitializeWorkItem(Item, Routine, Parameter);
	ExQueueWorkItem(Item, DelayedWorkQueue);
}

/*
 * A work item's last act. Once the count is down a removal may delete the
 * device object; the reference keeps its memory, the lock's release included,
 * and the driver loaded until this very call.
 */
void EndPowerWork(PDEVICE_OBJECT DeviceObject)
{
	PDEVICE_CONTEXT Context = (PDEVICE_CONTEXT)DeviceObject->DeviceExtension;
	KIRQL OldIrql;

	KeAcquireSpinLock(&Context->IoCountLock, &OldIrql);
	if (InterlockedDecrement(&Context->PowerWorkItems) == 0)
		KeSetEvent(&Context->PowerWorkDoneEvent, IO_NO_INCREMENT, FALSE);
	KeReleaseSpinLock(&Context->IoCountLock, OldIrql);
	ObDereferenceObject(DeviceObject);
}

/* For a stop or removal: every work item of the device has passed its last access to it. */
void WaitForPowerWork(PDEVICE_CONTEXT Context)
{
	KeWaitForSingleObject(&Context->PowerWorkDoneEvent, Executive, KernelMode, FALSE, NULL);
}

NTSTATUS HoldIoForPowerDown(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
	PHOLD_IO_CONTEXT Hold;

	Hold = (PHOLD_IO_CONTEXT)ExAllocatePoolWithTag(NonPagedPool, sizeof(HOLD_IO_CONTEXT),
						       POOL_TAG);
	if (!Hold)
		return STATUS_INSUFFICIENT_RESOURCES;
	Hold->DeviceObject = DeviceObject;
	Hold->Irp = Irp;
	IoMarkIrpPending(Irp);
	QueuePowerWork(DeviceObject, &Hold->WorkItem, HoldIoWorker, Hold);
	return STATUS_PENDING;
}

/*
 * The references that the held request stands for: its own and, when this
 * driver asked for it for a system request or for an idle power-down, its
 * requester's. A request from anyone else carries only its own.
 */
static LONG HeldReferences(PDEVICE_CONTEXT Context, PIRP Irp)
{
	return Irp == Context->SystemDeviceIrp || Irp == Context->IdlePowerIrp ? 2 : 1;
}

VOID NTAPI HoldIoWorker(PVOID WorkContext)
{
	PHOLD_IO_CONTEXT Hold = (PHOLD_IO_CONTEXT)WorkContext;
	PDEVICE_OBJECT DeviceObject = Hold->DeviceObject;
	PDEVICE_CONTEXT Context = (PDEVICE_CONTEXT)DeviceObject->DeviceExtension;
	PIRP Irp = Hold->Irp;
	PIO_STACK_LOCATION Stack = IoGetCurrentIrpStackLocation(Irp);
	LONG References = HeldReferences(Context, Irp);
	LONG Index;

	for (Index = 0; Index < References; Index++)
		DropPowerIoRef(Context);
	/*
	 * The work of the device, not the power requests in progress: one of
	 * them may be queued behind this very request. Bounded: a read that the
	 * device never answers is aborted, and work that even then does not end
	 * does not keep the device from powering down.
	 */
	DrainWorkInFlight(DeviceObject, HOLD_DRAIN_TIMEOUT, DrainAllButPower);
	/*
	 * A request admitted from here on would reach a device on its way out of
	 * D0: it is refused. One admitted between the drain and the flag holds its
	 * reference already and is waited for.
	 */
	if (Stack->MinorFunction == IRP_MN_SET_POWER) {
		InterlockedExchange(&Context->PowerDownUnderway, 1);
		DrainWorkInFlight(DeviceObject, HOLD_DRAIN_TIMEOUT, DrainAllButPower);
	}
	for (Index = 0; Index < References; Index++)
		AddPowerIoRef(Context);

	ExFreePool(Hold);
	if (Stack->MinorFunction == IRP_MN_SET_POWER)
		ReportDevicePower(DeviceObject, Stack->Parameters.Power.State.DeviceState);
	SendPowerIrpDown(Context, Irp, PowerDownComplete);
	EndPowerWork(DeviceObject);
}

/*
 * Whether a request may go to the device now: not while a power-down is on
 * its way, nor while the device is out of D0. The caller holds a reference
 * taken before it asks, so that a hold that has not yet raised the flag
 * waits for its request.
 */
BOOLEAN DeviceServesIo(PDEVICE_CONTEXT Context)
{
	if (InterlockedCompareExchange(&Context->PowerDownUnderway, 0, 0) != 0)
		return FALSE;
	return Context->DevicePower == PowerDeviceD0;
}

NTSTATUS NTAPI PowerUpComplete(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID CompletionContext)
{
	PDEVICE_CONTEXT Context = (PDEVICE_CONTEXT)CompletionContext;

	if (Irp->PendingReturned)
		IoMarkIrpPending(Irp);
	if (!NT_SUCCESS(Irp->IoStatus.Status)) {
		PoStartNextPowerIrp(Irp);
		DropPowerIoRef(Context);
		return STATUS_SUCCESS;
	}
	CommitPowerUp(DeviceObject, Irp, Context);
	return STATUS_MORE_PROCESSING_REQUIRED;
}

/*
 * Reports where the device is after a device set-power request and lets the
 * request go: the state it asked for if the drivers below succeeded, else the
 * state the device stayed in.
 */
static void FinishSetPower(PDEVICE_OBJECT DeviceObject, PIRP Irp, PDEVICE_CONTEXT Context)
{
	DEVICE_POWER_STATE State = IoGetCurrentIrpStackLocation(Irp)->Parameters.Power.State.DeviceState;

	ReportDevicePower(DeviceObject, NT_SUCCESS(Irp->IoStatus.Status) ? State : Context->DevicePower);
	PoStartNextPowerIrp(Irp);
	CompleteRequest(Irp, Irp->IoStatus.Status);
	DropPowerIoRef(Context);
}

static VOID NTAPI FinishSetPowerWorker(PVOID WorkContext)
{
	PDEVICE_OBJECT DeviceObject = (PDEVICE_OBJECT)WorkContext;
	PDEVICE_CONTEXT Context = (PDEVICE_CONTEXT)DeviceObject->DeviceExtension;

	FinishSetPower(DeviceObject, Context->FinishSetPowerIrp, Context);
	EndPowerWork(DeviceObject);
}

/*
 * A state other than D0 is reported at APC_LEVEL at most, and the bus may
 * complete at DISPATCH_LEVEL: the report, and the request with it, then wait
 * for a work item. The request is kept (STATUS_MORE_PROCESSING_REQUIRED).
 */
static void FinishSetPowerAtPassive(PDEVICE_OBJECT DeviceObject, PIRP Irp, PDEVICE_CONTEXT Context)
{
	Context->FinishSetPowerIrp = Irp;
	QueuePowerWork(DeviceObject, &Context->FinishSetPowerItem, FinishSetPowerWorker, DeviceObject);
}

NTSTATUS CommitPowerUp(PDEVICE_OBJECT DeviceObject, PIRP Irp, PDEVICE_CONTEXT Context)
{
	DEVICE_POWER_STATE State = IoGetCurrentIrpStackLocation(Irp)->Parameters.Power.State.DeviceState;

	Context->DevicePower = State;
	Irp->IoStatus.Status = STATUS_SUCCESS;
	if (CanReport(State))
		FinishSetPower(DeviceObject, Irp, Context);
	else
		FinishSetPowerAtPassive(DeviceObject, Irp, Context);
	return STATUS_SUCCESS;
}

NTSTATUS NTAPI PowerDownComplete(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID CompletionContext)
{
	PDEVICE_CONTEXT Context = (PDEVICE_CONTEXT)CompletionContext;
	PIO_STACK_LOCATION Stack = IoGetCurrentIrpStackLocation(Irp);
	DEVICE_POWER_STATE State = Stack->Parameters.Power.State.DeviceState;

	if (Stack->MinorFunction == IRP_MN_SET_POWER) {
		if (NT_SUCCESS(Irp->IoStatus.Status)) {
			Context->DevicePower = State;
			/* A power-down was reported before it went down. */
			if (State == PowerDeviceD0)
				ReportDevicePower(DeviceObject, State);
		}
		/* DevicePower first: from here on it alone decides whether I/O reaches the device. */
		InterlockedExchange(&Context->PowerDownUnderway, 0);
		if (!NT_SUCCESS(Irp->IoStatus.Status) && State != PowerDeviceD0) {
			/* The device stayed where it was after all. */
			if (!CanReport(Context->DevicePower)) {
				FinishSetPowerAtPassive(DeviceObject, Irp, Context);
				return STATUS_MORE_PROCESSING_REQUIRED;
			}
			ReportDevicePower(DeviceObject, Context->DevicePower);
		}
	}
	PoStartNextPowerIrp(Irp);
	DropPowerIoRef(Context);
	return STATUS_SUCCESS;
}

/*
 * The count of wait-wake requests whose callback is still to come, with the
 * event a stop or removal waits on; both change under one hold of the lock.
 */
static void AddWakeRequest(PDEVICE_CONTEXT Context)
{
	KIRQL OldIrql;

	KeAcquireSpinLock(&Context->IoCountLock, &OldIrql);
	if (InterlockedIncrement(&Context->WakeRequests) == 1)
		KeClearEvent(&Context->WakeDoneEvent);
	KeReleaseSpinLock(&Context->IoCountLock, OldIrql);
}

static void DropWakeRequest(PDEVICE_CONTEXT Context)
{
	KIRQL OldIrql;

	KeAcquireSpinLock(&Context->IoCountLock, &OldIrql);
	if (InterlockedDecrement(&Context->WakeRequests) == 0)
		KeSetEvent(&Context->WakeDoneEvent, IO_NO_INCREMENT, FALSE);
	KeReleaseSpinLock(&Context->IoCountLock, OldIrql);
}

static BOOLEAN WakeDisabledNow(PDEVICE_CONTEXT Context)
{
	return InterlockedCompareExchange(&Context->WakeDisabled, 0, 0) != 0;
}

NTSTATUS ArmWaitWake(PDEVICE_CONTEXT Context)
{
	POWER_STATE State;
	NTSTATUS Status;

	/* Nothing to wait for before the capabilities name a state to wake the system from. */
	if (Context->Capabilities.SystemWake == PowerSystemUnspecified)
		return STATUS_INVALID_DEVICE_STATE;
	/*
	 * Counted before the look at WakeDisabled: a stop or removal that set it
	 * after this look waits for the count, and one that set it before is seen.
	 */
	AddWakeRequest(Context);
	if (WakeDisabledNow(Context)) {
		DropWakeRequest(Context);
		return STATUS_INVALID_DEVICE_STATE;
	}
	if (InterlockedExchange(&Context->WakeArmed, 1) != 0) {
		DropWakeRequest(Context);
		return STATUS_DEVICE_BUSY;
	}
	InterlockedExchange(&Context->WakeCancelFlag, 0);

	State.SystemState = Context->Capabilities.SystemWake;
	Status = PoRequestPowerIrp(Context->PhysicalDevice, IRP_MN_WAIT_WAKE, State,
				   WaitWakeCallback, Context, &Context->WakeIrp);
	if (Status != STATUS_PENDING) {
		InterlockedExchange(&Context->WakeArmed, 0);
		DropWakeRequest(Context);
		return Status;
	}
	/*
	 * A stop or removal that ended wait-wake while the request was on its
	 * way found nothing to cancel; the request is stored now and ends here.
	 */
	if (WakeDisabledNow(Context))
		DisarmWaitWake(Context);
	return Status;
}

void DisarmWaitWake(PDEVICE_CONTEXT Context)
{
	PIRP Irp;

	Irp = (PIRP)InterlockedExchangePointer((PVOID volatile *)&Context->WakeIrp, NULL);
	if (!Irp)
		return;
	IoCancelIrp(Irp);
	if (InterlockedExchange(&Context->WakeCancelFlag, 1) == 0)
		return;
	/* The completion routine kept the request for this call to let it go. */
	CompleteRequest(Irp, STATUS_CANCELLED);
}

/*
 * For a stop or removal: no wait-wake request is armed again, the one
 * outstanding is cancelled, and no callback of one runs after the return.
 */
void EndWaitWake(PDEVICE_CONTEXT Context)
{
	InterlockedExchange(&Context->WakeDisabled, 1);
	DisarmWaitWake(Context);
	KeWaitForSingleObject(&Context->WakeDoneEvent, Executive, KernelMode, FALSE, NULL);
}

NTSTATUS NTAPI WaitWakeComplete(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID CompletionContext)
{
	PDEVICE_CONTEXT Context = (PDEVICE_CONTEXT)CompletionContext;
	PIRP Kept;

	UNREFERENCED_PARAMETER(DeviceObject);

	if (Irp->PendingReturned)
		IoMarkIrpPending(Irp);
	Kept = (PIRP)InterlockedCompareExchangePointer((PVOID volatile *)&Context->WakeIrp, NULL,
						       Irp);
	if (Kept == Irp)
		return STATUS_SUCCESS;
	/*
	 * A wait-wake request that this driver did not ask for: another is kept,
	 * or none is armed. It has nothing to do with the handshake below.
	 */
	if (Kept || !Context->WakeArmed)
		return STATUS_SUCCESS;
	/* DisarmWaitWake has taken the request; the second to the flag lets it go. */
	if (InterlockedExchange(&Context->WakeCancelFlag, 1) == 0)
		return STATUS_MORE_PROCESSING_REQUIRED;
	return STATUS_CANCELLED;
}

VOID NTAPI WaitWakeCallback(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction,
			    POWER_STATE PowerState, PVOID CompletionContext, PIO_STATUS_BLOCK IoStatus)
{
	PDEVICE_CONTEXT Context = (PDEVICE_CONTEXT)CompletionContext;
	POWER_STATE State;

	UNREFERENCED_PARAMETER(DeviceObject);
	UNREFERENCED_PARAMETER(MinorFunction);
	UNREFERENCED_PARAMETER(PowerState);

	/*
	 * Held until the very end: the wait of a removal ends with the
	 * DropWakeRequest below, and its wait for the count then outlasts this
	 * routine's last touch of the record, the spin lock's release included.
	 */
	AddPowerIoRef(Context);
	InterlockedExchange(&Context->WakeArmed, 0);
	/* After a stop or removal a wake brings nothing back. */
	if (NT_SUCCESS(IoStatus->Status) && Context->DevicePower != PowerDeviceD0 &&
	    !WakeDisabledNow(Context)) {
		AddPowerIoRef(Context);
		State.DeviceState = PowerDeviceD0;
		if (PoRequestPowerIrp(Context->PhysicalDevice, IRP_MN_SET_POWER, State,
				      PowerUpRequestDone, Context, NULL) != STATUS_PENDING)
			DropPowerIoRef(Context);
		if (Context->WakeCapable)
			ArmWaitWake(Context);
	}
	DropWakeRequest(Context);
	DropPowerIoRef(Context);
}

VOID NTAPI PowerUpRequestDone(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction,
			      POWER_STATE PowerState, PVOID CompletionContext,
			      PIO_STATUS_BLOCK IoStatus)
{
	UNREFERENCED_PARAMETER(DeviceObject);
	UNREFERENCED_PARAMETER(MinorFunction);
	UNREFERENCED_PARAMETER(PowerState);
	UNREFERENCED_PARAMETER(IoStatus);

	DropPowerIoRef((PDEVICE_CONTEXT)CompletionContext);
}

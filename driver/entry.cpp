/*
 * Loading and unloading the driver, creating the functional device object of
 * each device, the one registry read, and the outstanding-I/O count.
 */
#include "driver.h"

UNICODE_STRING DriverRegistryPath;

/* Fixed, not derived from the path given at load. */
static const WCHAR ParametersKeyPath[] = L"" MORVALQUENTIS_PARAMETERS_KEY;
static const WCHAR SuspendValueName[] = L"" MORVALQUENTIS_SUSPEND_VALUE;

/* The registry read copies its key path into a buffer of this many WCHARs. */
#define REGISTRY_PATH_CHARS 256

static_assert(sizeof(ParametersKeyPath) / sizeof(WCHAR) - 1 == 76,
	      "the Parameters key path has 76 characters");
static_assert(sizeof(ParametersKeyPath) / sizeof(WCHAR) <= REGISTRY_PATH_CHARS,
	      "the Parameters key path fits the registry read's buffer");

INIT_CODE static void InstallDispatchTable(PDRIVER_OBJECT DriverObject)
{
	DriverObject->MajorFunction[IRP_MJ_CREATE] = DispatchCreate;
	DriverObject->MajorFunction[IRP_MJ_CLOSE] = DispatchClose;
	DriverObject->MajorFunction[IRP_MJ_READ] = DispatchReadWrite;
	DriverObject->MajorFunction[IRP_MJ_WRITE] = DispatchReadWrite;
	DriverObject->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchDeviceControl;
	DriverObject->MajorFunction[IRP_MJ_CLEANUP] = DispatchCleanup;
	DriverObject->MajorFunction[IRP_MJ_SYSTEM_CONTROL] = DispatchSystemControl;
	DriverObject->MajorFunction[IRP_MJ_PNP] = DispatchPnp;
	DriverObject->MajorFunction[IRP_MJ_POWER] = DispatchPower;
	DriverObject->DriverUnload = DriverUnload;
	DriverObject->DriverExtension->AddDevice = AddDevice;
}

INIT_CODE NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath)
{
	DriverRegistryPath.Length = RegistryPath->Length;
	DriverRegistryPath.MaximumLength = RegistryPath->Length + sizeof(WCHAR);
	DriverRegistryPath.Buffer = (PWSTR)ExAllocatePoolWithTag(
		PagedPool, DriverRegistryPath.MaximumLength, POOL_TAG);
	if (!DriverRegistryPath.Buffer)
		return STATUS_INSUFFICIENT_RESOURCES;

	/* The zeroed tail ends the copy, so it can be read as a C string too. */
	RtlZeroMemory(DriverRegistryPath.Buffer, DriverRegistryPath.MaximumLength);
	RtlCopyMemory(DriverRegistryPath.Buffer, RegistryPath->Buffer, RegistryPath->Length);
	InstallDispatchTable(DriverObject);
	return STATUS_SUCCESS;
}

VOID NTAPI DriverUnload(PDRIVER_OBJECT DriverObject)
{
	UNREFERENCED_PARAMETER(DriverObject);

	/* Every device object is gone by now: each removal deleted its own. */
	if (!DriverRegistryPath.Buffer)
		return;
	ExFreePool(DriverRegistryPath.Buffer);
	DriverRegistryPath.Buffer = NULL;
}

/*
 * The extension comes zero-filled: the states, counts and pointers not set
 * here start at StateNotStarted, 0 and NULL, as the rest of the driver expects.
 */
static void InitializeContext(PDEVICE_CONTEXT Context, PDEVICE_OBJECT DeviceObject,
			      PDEVICE_OBJECT PhysicalDeviceObject)
{
	Context->FunctionalDevice = DeviceObject;
	Context->PhysicalDevice = PhysicalDeviceObject;

	/* Reads and writes arrive with an MDL over the caller's buffer. */
	DeviceObject->Flags |= DO_DIRECT_IO;

	KeInitializeSpinLock(&Context->StateLock);
	KeInitializeSpinLock(&Context->IdleLock);
	KeInitializeEvent(&Context->RemoveReadyEvent, SynchronizationEvent, FALSE);
	KeInitializeEvent(&Context->StopReadyEvent, SynchronizationEvent, TRUE);
	KeInitializeEvent(&Context->PowerDownReadyEvent, NotificationEvent, FALSE);
	KeInitializeEvent(&Context->StageSendsDoneEvent, NotificationEvent, FALSE);
	/* No wait-wake request exists before the first start. */
	KeInitializeEvent(&Context->WakeDoneEvent, NotificationEvent, TRUE);
	KeInitializeEvent(&Context->PowerWorkDoneEvent, NotificationEvent, TRUE);

	/* The bias: only the removal drops it. */
	Context->OutstandingIo = 1;
	KeInitializeSpinLock(&Context->IoCountLock);
}

/* What the idle checks of selective suspend use; nothing of it exists without the setting. */
static void PrepareIdleTimer(PDEVICE_OBJECT DeviceObject, PDEVICE_CONTEXT Context)
{
	KeInitializeDpc(&Context->IdleDpc, IdleTimerDpc, DeviceObject);
	KeInitializeTimerEx(&Context->IdleTimer, NotificationTimer);
	KeInitializeEvent(&Context->IdleWorkDoneEvent, NotificationEvent, TRUE);
	KeInitializeEvent(&Context->IdleIrpDoneEvent, NotificationEvent, TRUE);
}

static void ReportDeviceAtD0(PDEVICE_OBJECT DeviceObject, PDEVICE_CONTEXT Context)
{
	POWER_STATE State;

	Context->DevicePower = PowerDeviceD0;
	Context->SystemPower = PowerSystemWorking;
	State.DeviceState = PowerDeviceD0;
	PoSetPowerState(DeviceObject, DevicePowerState, State);
}

/* Version 1.00 is offered on every system that loads the driver. */
static WDM_LEVEL ProbeWdmLevel(void)
{
	if (IoIsWdmVersionAvailable(1, 0x20))
		return WdmLevelXp;
	if (IoIsWdmVersionAvailable(1, 0x10))
		return WdmLevel2000;
	if (IoIsWdmVersionAvailable(1, 0x05))
		return WdmLevelMe;
	return WdmLevel98;
}

NTSTATUS NTAPI AddDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject)
{
	PDEVICE_OBJECT DeviceObject;
	PDEVICE_CONTEXT Context;
	NTSTATUS Status;

	Status = IoCreateDevice(DriverObject, sizeof(DEVICE_CONTEXT), NULL, FILE_DEVICE_UNKNOWN,
				FILE_AUTOGENERATED_DEVICE_NAME, FALSE, &DeviceObject);
	if (!NT_SUCCESS(Status))
		return Status;
	Context = (PDEVICE_CONTEXT)DeviceObject->DeviceExtension;
	InitializeContext(Context, DeviceObject, PhysicalDeviceObject);

	Status = RegisterWmi(Context);
	if (!NT_SUCCESS(Status))
		goto delete_device;

	/* A device below that powers up at PASSIVE_LEVEL needs the same of us. */
	if (PhysicalDeviceObject->Flags & DO_POWER_PAGABLE)
		DeviceObject->Flags |= DO_POWER_PAGABLE;
	ReportDeviceAtD0(DeviceObject, Context);

	Context->LowerDevice = IoAttachDeviceToDeviceStack(DeviceObject, PhysicalDeviceObject);
	if (!Context->LowerDevice) {
		Status = STATUS_NO_SUCH_DEVICE;
		goto deregister_wmi;
	}

	/* Registered disabled; the start enables it. */
	Status = IoRegisterDeviceInterface(PhysicalDeviceObject, &DEVICE_INTERFACE_GUID, NULL,
					   &Context->InterfaceName);
	if (!NT_SUCCESS(Status))
		goto detach_device;

	Context->WdmLevel = ProbeWdmLevel();
	if (Context->WdmLevel == WdmLevelXp)
		QueryRegistryDword(ParametersKeyPath, SuspendValueName, &Context->SuspendConfigured);
	if (Context->SuspendConfigured)
		PrepareIdleTimer(DeviceObject, Context);

	DeviceObject->Flags &= ~DO_DEVICE_INITIALIZING;
	return Status;

detach_device:
	IoDetachDevice(Context->LowerDevice);
deregister_wmi:
	DeregisterWmi(Context);
delete_device:
	IoDeleteDevice(DeviceObject);
	return Status;
}

/*
 * Stores a value only when it is a REG_DWORD of four bytes. Anything else is
 * treated as absent, so that a value of another type can never write past the
 * caller's ULONG (a direct query would store a string's UNICODE_STRING there).
 */
static NTSTATUS NTAPI StoreRegistryDword(PWSTR ValueName, ULONG ValueType, PVOID ValueData,
					 ULONG ValueLength, PVOID Context, PVOID EntryContext)
{
	UNREFERENCED_PARAMETER(ValueName);
	UNREFERENCED_PARAMETER(Context);

	if (ValueType == REG_DWORD && ValueLength == sizeof(ULONG))
		*(PULONG)EntryContext = *(PULONG)ValueData;
	return STATUS_SUCCESS;
}

/*
 * The length of a zero-terminated key path, or REGISTRY_PATH_CHARS when it
 * has no terminator within that many characters: the scan never reads
 * further than the registry read's buffer could hold.
 */
static SIZE_T KeyPathLength(PCWSTR KeyPath)
{
	SIZE_T Length = 0;

	while (Length < REGISTRY_PATH_CHARS && KeyPath[Length] != 0)
		Length++;
	return Length;
}

/*
 * Reads a REG_DWORD value; *Value is 0 whenever the value is missing, has
 * another type or cannot be read. A key path that does not fit the buffer is
 * refused rather than cut short, which would read another key.
 */
NTSTATUS QueryRegistryDword(PCWSTR KeyPath, PCWSTR ValueName, PULONG Value)
{
	WCHAR Path[REGISTRY_PATH_CHARS];
	RTL_QUERY_REGISTRY_TABLE Table[2];
	ULONG Default = 0;
	SIZE_T Length = KeyPathLength(KeyPath);
	NTSTATUS Status;

	*Value = 0;
	if (Length >= REGISTRY_PATH_CHARS)
		return STATUS_NAME_TOO_LONG;
	RtlZeroMemory(Path, sizeof(Path));
	RtlCopyMemory(Path, KeyPath, Length * sizeof(WCHAR));

	/* The second entry stays zero and ends the table. */
	RtlZeroMemory(Table, sizeof(Table));
	Table[0].QueryRoutine = StoreRegistryDword;
	Table[0].Name = (PWSTR)ValueName;
	Table[0].EntryContext = Value;
	Table[0].DefaultType = REG_DWORD;
	Table[0].DefaultData = &Default;
	Table[0].DefaultLength = sizeof(ULONG);

	Status = RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE | RTL_REGISTRY_OPTIONAL, Path, Table,
					NULL, NULL);
	return NT_SUCCESS(Status) ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

typedef enum _IO_REFERENCE {
	IoReferenceWork = 0,
	IoReferencePower = 1,
} IO_REFERENCE;

/*
 * The count's two kinds of references: work of the device (requests, bus
 * requests, transfers) and power requests in progress. Both count in
 * OutstandingIo, for the queries and the removal; PowerReferences holds the
 * power requests' share. A power request may wait at the power manager
 * behind the very power-down that is held, so the hold before a power-down
 * waits only for the work: PowerDownReadyEvent is set when the work falls
 * back to the bias while a hold waits for it (PowerDownWaiters). Without a
 * hold waiting, the count does what it did before: one event at most.
 */
static LONG WorkInFlight(PDEVICE_CONTEXT Context)
{
	return Context->OutstandingIo - Context->PowerReferences - 1;
}

static LONG AddReference(PDEVICE_CONTEXT Context, IO_REFERENCE Kind)
{
	KIRQL OldIrql;
	LONG Count;

	KeAcquireSpinLock(&Context->IoCountLock, &OldIrql);
	Count = InterlockedIncrement(&Context->OutstandingIo);
	if (Count == 2)
		KeClearEvent(&Context->StopReadyEvent);
	if (Kind == IoReferencePower)
		Context->PowerReferences++;
	KeReleaseSpinLock(&Context->IoCountLock, OldIrql);
	return Count;
}

static LONG DropReference(PDEVICE_CONTEXT Context, IO_REFERENCE Kind)
{
	KIRQL OldIrql;
	LONG Count;

	KeAcquireSpinLock(&Context->IoCountLock, &OldIrql);
	Count = InterlockedDecrement(&Context->OutstandingIo);
	/* Every drop pairs with an add or with the bias: the count never goes below 0. */
	ASSERT(Count >= 0);
	if (Count == 1)
		KeSetEvent(&Context->StopReadyEvent, IO_NO_INCREMENT, FALSE);
	if (Kind == IoReferencePower) {
		Context->PowerReferences--;
		ASSERT(Context->PowerReferences >= 0);
	} else if (Context->PowerDownWaiters != 0 && WorkInFlight(Context) == 0) {
		KeSetEvent(&Context->PowerDownReadyEvent, IO_NO_INCREMENT, FALSE);
	}
	KeReleaseSpinLock(&Context->IoCountLock, OldIrql);

	/*
	 * The last reference lets the waiting removal delete the device object,
	 * and this lock with it: so the lock is released before the event is set,
	 * and nothing of the context is touched after. No reference can be taken
	 * any more once the count is 0.
	 */
	if (Count == 0)
		KeSetEvent(&Context->RemoveReadyEvent, IO_NO_INCREMENT, FALSE);
	return Count;
}

LONG AddIoRef(PDEVICE_CONTEXT Context)
{
	return AddReference(Context, IoReferenceWork);
}

LONG DropIoRef(PDEVICE_CONTEXT Context)
{
	return DropReference(Context, IoReferenceWork);
}

LONG AddPowerIoRef(PDEVICE_CONTEXT Context)
{
	return AddReference(Context, IoReferencePower);
}

LONG DropPowerIoRef(PDEVICE_CONTEXT Context)
{
	return DropReference(Context, IoReferencePower);
}

/*
 * Waits a bounded time until no work is in flight. The caller has dropped its
 * own references first, so a count of 1 means nothing is left even when
 * another waiter took the event's one signal; a waiter that finds the count at
 * 1 hands the signal on, so that every waiter of the same drain is released.
 */
BOOLEAN WaitForStopReady(PDEVICE_CONTEXT Context, LONGLONG Timeout)
{
	LARGE_INTEGER Due;
	KIRQL OldIrql;
	NTSTATUS Status;
	BOOLEAN Drained;

	Due.QuadPart = Timeout;
	Status = KeWaitForSingleObject(&Context->StopReadyEvent, Executive, KernelMode, FALSE, &Due);
	KeAcquireSpinLock(&Context->IoCountLock, &OldIrql);
	Drained = Status == STATUS_SUCCESS || Context->OutstandingIo == 1;
	if (Context->OutstandingIo == 1)
		KeSetEvent(&Context->StopReadyEvent, IO_NO_INCREMENT, FALSE);
	KeReleaseSpinLock(&Context->IoCountLock, OldIrql);
	return Drained;
}

/*
 * Waits a bounded time until no work but power requests is in flight. The
 * caller has dropped its own references first; a waiter released by the
 * event goes on even if new work has come since, as one of StopReadyEvent does.
 */
BOOLEAN WaitForPowerDownReady(PDEVICE_CONTEXT Context, LONGLONG Timeout)
{
	LARGE_INTEGER Due;
	KIRQL OldIrql;
	NTSTATUS Status;
	BOOLEAN Drained;

	KeAcquireSpinLock(&Context->IoCountLock, &OldIrql);
	Drained = WorkInFlight(Context) == 0;
	if (!Drained) {
		Context->PowerDownWaiters++;
		KeClearEvent(&Context->PowerDownReadyEvent);
	}
	KeReleaseSpinLock(&Context->IoCountLock, OldIrql);
	if (Drained)
		return TRUE;

	Due.QuadPart = Timeout;
	Status = KeWaitForSingleObject(&Context->PowerDownReadyEvent, Executive, KernelMode, FALSE,
				       &Due);
	KeAcquireSpinLock(&Context->IoCountLock, &OldIrql);
	Context->PowerDownWaiters--;
	Drained = Status == STATUS_SUCCESS || WorkInFlight(Context) == 0;
	KeReleaseSpinLock(&Context->IoCountLock, OldIrql);
	return Drained;
}

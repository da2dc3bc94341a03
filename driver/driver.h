/*
 * Morvalquentis: the per-device record, the enumerations, the context records,
 * the constants, and the routines of the driver; what applications see of it
 * is in public.h.
 */
#pragma once

#include "wdm/wdm.h"
#include "public.h"

/*
 * Every pool block of the driver carries this tag: "Tolk" in memory order,
 * the first character in the lowest byte, so pool dumps show it as written.
 */
#define POOL_TAG ((ULONG)'T' | ((ULONG)'o' << 8) | ((ULONG)'l' << 16) | ((ULONG)'k' << 24))

/* A read or write (at most MAX_TRANSFER_TOTAL) goes in stages of at most this size. */
#define TRANSFER_STAGE_SIZE 0x2000

/* Stacks before Windows XP refuse a transfer above its pipe's maximum: a stage must fit. */
#define PIPE_MAX_TRANSFER_SIZE TRANSFER_STAGE_SIZE

/*
 * A stop or removal query waits this long (relative, in 100 ns units) for the
 * work in flight, before it aborts the pipes and once more after that.
 */
#define QUERY_DRAIN_TIMEOUT (-50000000LL)

/*
 * A power-down waits this long (relative, in 100 ns units) for the work in
 * flight, before it aborts the pipes and once more after that; then it goes
 * on. A read that the device never answers must not keep the system awake.
 */
#define HOLD_DRAIN_TIMEOUT (-10000000LL)

/*
 * Selective suspend: an idle check runs 5 seconds (relative, in 100 ns
 * units) after the timer is armed, and then every IDLE_TIMER_PERIOD_MS.
 */
#define IDLE_FIRST_DELAY (-50000000LL)
#define IDLE_TIMER_PERIOD_MS 5000

/* The public header writes the control codes out; they are what CTL_CODE makes of them. */
static_assert(IOCTL_GET_CONFIG_DESCRIPTOR ==
		      CTL_CODE(FILE_DEVICE_UNKNOWN, 0, METHOD_BUFFERED, FILE_ANY_ACCESS),
	      "control code of the descriptor read");
static_assert(IOCTL_RESET_DEVICE ==
		      CTL_CODE(FILE_DEVICE_UNKNOWN, 1, METHOD_BUFFERED, FILE_ANY_ACCESS),
	      "control code of the device reset");
static_assert(IOCTL_RESET_PIPE ==
		      CTL_CODE(FILE_DEVICE_UNKNOWN, 2, METHOD_BUFFERED, FILE_ANY_ACCESS),
	      "control code of the pipe reset");
static_assert(IOCTL_GET_CONFIG_DESCRIPTOR == 0x00220000, "control code of the descriptor read");
static_assert(IOCTL_RESET_DEVICE == 0x00220004, "control code of the device reset");
static_assert(IOCTL_RESET_PIPE == 0x00220008, "control code of the pipe reset");
static_assert(TRANSFER_STAGE_SIZE <= MAX_TRANSFER_TOTAL, "a stage never exceeds a request");

/* The WMI data block. */
extern const GUID WMI_DRIVER_INFO_GUID;

/* The copy of the registry path given at load, for the WMI provider. */
extern UNICODE_STRING DriverRegistryPath;

typedef enum _PNP_STATE {
	StateNotStarted = 0,
	StateStopped = 1,
	StateWorking = 2,
	StatePendingStop = 3,
	StatePendingRemove = 4,
	StateSurpriseRemoved = 5,
	StateRemoved = 6,
} PNP_STATE;

/* What a drain waits for: all work in flight, or all but the power requests' own. */
typedef enum _DRAIN_SCOPE {
	DrainAllWork = 0,
	DrainAllButPower = 1,
} DRAIN_SCOPE;

typedef enum _WDM_LEVEL {
	WdmLevelXp = 0,
	WdmLevel2000 = 1,
	WdmLevelMe = 2,
	WdmLevel98 = 3,
} WDM_LEVEL;

static_assert(sizeof(PNP_STATE) == 4, "PNP_STATE is a 32-bit field");
static_assert(sizeof(WDM_LEVEL) == 4, "WDM_LEVEL is a 32-bit field");

/*
 * The functional device object's extension. It starts zero-filled, and the
 * fields that are not set at creation rely on that.
 */
typedef struct _DEVICE_CONTEXT {
	PDEVICE_OBJECT FunctionalDevice;
	PDEVICE_OBJECT LowerDevice;
	PDEVICE_OBJECT PhysicalDevice;
	UNICODE_STRING InterfaceName;
	DEVICE_CAPABILITIES Capabilities;
	PUSB_CONFIGURATION_DESCRIPTOR ConfigDescriptor;
	PUSBD_INTERFACE_INFORMATION InterfaceInfo;
	/* Per pipe, the handles open on it while the device works. */
	PLONG PipeOpenFlags;
	PNP_STATE PnpState;
	PNP_STATE PreviousPnpState;
	KSPIN_LOCK StateLock;
	SYSTEM_POWER_STATE SystemPower;
	DEVICE_POWER_STATE DevicePower;
	KEVENT RemoveReadyEvent;
	KEVENT StopReadyEvent;
	LONG OutstandingIo;
	KSPIN_LOCK IoCountLock;
	ULONG SuspendEnabled;
	ULONG SuspendConfigured;
	PUSB_IDLE_CALLBACK_INFO IdleInfo;
	PIRP IdleIrp;
	LONG IdleRequestBusy;
	LONG IdleIrpRefs;
	KSPIN_LOCK IdleLock;
	KEVENT IdleIrpDoneEvent;
	DEVICE_POWER_STATE SuspendPowerLevel;
	PIRP WakeIrp;
	LONG WakeCancelFlag;
	LONG WakeArmed;
	ULONG WakeCapable;
	LONG OpenHandleCount;
	KTIMER IdleTimer;
	KDPC IdleDpc;
	KEVENT IdleWorkDoneEvent;
	WMILIB_CONTEXT WmiContext;
	WDM_LEVEL WdmLevel;
	/*
	 * Counts the pipe tables built for this device. A pipe handle keeps the
	 * number of the table it was opened on in FsContext2, so that a handle
	 * that outlived a stop never reaches the table that the stop released.
	 */
	ULONG PipeTableGeneration;
	/*
	 * The stages of transfers being sent to the bus, counted under StateLock.
	 * Once the device is withdrawn no stage is sent any more, and the
	 * withdrawal waits for the sends under way before it aborts the pipes:
	 * so nothing reaches the bus after that abort.
	 */
	LONG StageSends;
	ULONG StageSendsClosed;
	KEVENT StageSendsDoneEvent;
	/*
	 * Set by a stop, surprise removal or removal before it disarms: no
	 * wait-wake request is armed again until the next start clears it.
	 */
	LONG WakeDisabled;
	/*
	 * Wait-wake requests whose callback has not yet finished, and the event
	 * (notification, under IoCountLock) that is signalled while there are
	 * none: a stop or removal waits on it, so that no callback runs after it.
	 */
	LONG WakeRequests;
	KEVENT WakeDoneEvent;
	/*
	 * The device power request asked for the system power request in
	 * progress, as PoRequestPowerIrp stored it: it carries its requester's
	 * reference besides its own. NULL when there is none.
	 */
	PIRP SystemDeviceIrp;
	/*
	 * The executive's work items of this device queued and not yet past
	 * their last access to it, and the event (notification, under
	 * IoCountLock) signalled while there are none. Such a work item keeps
	 * neither the device object nor the driver, as the I/O manager's would:
	 * each references the device object until its last step, and a stop or
	 * removal waits here.
	 */
	LONG PowerWorkItems;
	KEVENT PowerWorkDoneEvent;
	/*
	 * Ends a device set-power request at PASSIVE_LEVEL when its completion
	 * came at DISPATCH_LEVEL with a state other than D0 to report. The power
	 * manager lets one device set-power request through at a time, so one
	 * item serves them all.
	 */
	WORK_QUEUE_ITEM FinishSetPowerItem;
	PIRP FinishSetPowerIrp;
	/*
	 * The idle check: IdleTimer is armed once at a time (IdleTimerArmed)
	 * and armed again for each next check, so that every expiry is one
	 * IdleTimerDpc that a stop can account for. IdleChecks counts the
	 * checks under way, the timer armed, its DPC queued or running, or the
	 * IdleWorker it queued; IdleWorkDoneEvent is signalled while there are
	 * none. All four change under IdleLock.
	 */
	LONG IdleTimerArmed;
	LONG IdleChecks;
	WORK_QUEUE_ITEM IdleWorkItem;
	/*
	 * What reads, writes and control codes wait for, with IdleIrpDoneEvent
	 * (signalled while there is nothing), under IdleLock: the idle request
	 * from its claim until it is freed, and the D0 request its completion
	 * asked for until that has ended.
	 */
	LONG IdleIrpWaits;
	/* The idle power-down, as PoRequestPowerIrp stored it, until it ends. */
	PIRP IdlePowerIrp;
	/*
	 * The references of OutstandingIo that power requests hold (those of
	 * AddPowerIoRef); the holds before a power-down waiting until no other
	 * work is in flight, and the event (notification) that releases them.
	 * All three change under IoCountLock.
	 */
	LONG PowerReferences;
	LONG PowerDownWaiters;
	KEVENT PowerDownReadyEvent;
	/*
	 * 1 from the moment a power-down from D0 has drained the work in flight
	 * until its request has completed; from then on DevicePower says where
	 * the device is. Reads, writes and the control codes that reach the
	 * device are refused meanwhile, and while it is not in D0 (DeviceServesIo).
	 */
	LONG PowerDownUnderway;
} DEVICE_CONTEXT, *PDEVICE_CONTEXT;

/* One per read or write in flight; lives until the request's last stage ends. */
typedef struct _TRANSFER_CONTEXT {
	PURB Urb;
	PMDL StageMdl;
	ULONG Remaining;
	ULONG Transferred;
	PUCHAR NextVa;
	PDEVICE_CONTEXT Device;
} TRANSFER_CONTEXT, *PTRANSFER_CONTEXT;

/* One per device power request asked for a system power request. */
typedef struct _POWER_REQUEST_CONTEXT {
	PDEVICE_OBJECT DeviceObject;
	PIRP SystemIrp;
} POWER_REQUEST_CONTEXT, *PPOWER_REQUEST_CONTEXT;

/*
 * One per device power request held until the I/O in flight has drained.
 * The executive's work item, not the I/O manager's: those came with Windows
 * 2000, and an image that imports them does not load on 98 or Me.
 */
typedef struct _HOLD_IO_CONTEXT {
	PDEVICE_OBJECT DeviceObject;
	PIRP Irp;
	WORK_QUEUE_ITEM WorkItem;
} HOLD_IO_CONTEXT, *PHOLD_IO_CONTEXT;

/* One per idle power-down; lives until its power request ends. */
typedef struct _IDLE_POWER_CONTEXT {
	PDEVICE_CONTEXT Device;
	PKEVENT DoneEvent;
} IDLE_POWER_CONTEXT, *PIDLE_POWER_CONTEXT;

/* The records as the i386 build lays them out; a change to any is a deliberate one. */
#if defined(__i386__)
static_assert(sizeof(DEVICE_CONTEXT) == 504, "DEVICE_CONTEXT on i386");
static_assert(sizeof(IDLE_POWER_CONTEXT) == 8, "IDLE_POWER_CONTEXT on i386");
static_assert(sizeof(TRANSFER_CONTEXT) == 24, "TRANSFER_CONTEXT on i386");
static_assert(sizeof(POWER_REQUEST_CONTEXT) == 8, "POWER_REQUEST_CONTEXT on i386");
static_assert(sizeof(HOLD_IO_CONTEXT) == 24, "HOLD_IO_CONTEXT on i386");
#endif

/*
 * Completes a request that the driver ends itself: nothing moved, no boost.
 * Returns the status so that a dispatch routine can return what it stored.
 */
static inline NTSTATUS CompleteRequest(PIRP Irp, NTSTATUS Status)
{
	Irp->IoStatus.Status = Status;
	Irp->IoStatus.Information = 0;
	IoCompleteRequest(Irp, IO_NO_INCREMENT);
	return Status;
}

/* entry.cpp: load, device creation, registry read, the outstanding-I/O count */
/*
 * Code that runs only while the driver loads: the image's INIT section, which
 * the kernel discards once DriverEntry has returned.
 */
#define INIT_CODE __attribute__((section("INIT")))

extern "C" DRIVER_INITIALIZE DriverEntry;
DRIVER_UNLOAD DriverUnload;
DRIVER_ADD_DEVICE AddDevice;
NTSTATUS QueryRegistryDword(PCWSTR KeyPath, PCWSTR ValueName, PULONG Value);
LONG AddIoRef(PDEVICE_CONTEXT Context);
LONG DropIoRef(PDEVICE_CONTEXT Context);
LONG AddPowerIoRef(PDEVICE_CONTEXT Context);
LONG DropPowerIoRef(PDEVICE_CONTEXT Context);
BOOLEAN WaitForStopReady(PDEVICE_CONTEXT Context, LONGLONG Timeout);
BOOLEAN WaitForPowerDownReady(PDEVICE_CONTEXT Context, LONGLONG Timeout);

/* pnp.cpp: PnP dispatch, start, stop, removal */
DRIVER_DISPATCH DispatchPnp;
NTSTATUS ForwardAndWait(PDEVICE_OBJECT DeviceObject, PIRP Irp);
IO_COMPLETION_ROUTINE SignalEventCompletion;
NTSTATUS OnStartDevice(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS OnQueryCapabilities(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS OnQueryStop(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS OnQueryRemove(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS OnCancelStop(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS OnCancelRemove(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS OnStopDevice(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS OnSurpriseRemoval(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS OnRemoveDevice(PDEVICE_OBJECT DeviceObject, PIRP Irp);
void WithdrawDevice(PDEVICE_OBJECT DeviceObject);
BOOLEAN BeginStageSend(PDEVICE_CONTEXT Context);
void EndStageSend(PDEVICE_CONTEXT Context);
BOOLEAN DrainWorkInFlight(PDEVICE_OBJECT DeviceObject, LONGLONG Timeout, DRAIN_SCOPE Scope);

/* usb.cpp: bus requests and device configuration */
NTSTATUS SubmitUrbSync(PDEVICE_OBJECT DeviceObject, PURB Urb);
NTSTATUS QueryPortStatus(PDEVICE_OBJECT DeviceObject, PULONG PortStatus);
NTSTATUS ResetParentPort(PDEVICE_OBJECT DeviceObject);
NTSTATUS ResetDevice(PDEVICE_OBJECT DeviceObject);
NTSTATUS ResetPipe(PDEVICE_OBJECT DeviceObject, PUSBD_PIPE_INFORMATION Pipe);
NTSTATUS AbortOpenPipes(PDEVICE_OBJECT DeviceObject);
NTSTATUS AbortAllPipes(PDEVICE_OBJECT DeviceObject);
NTSTATUS ReadDescriptors(PDEVICE_OBJECT DeviceObject);
NTSTATUS ConfigureDevice(PDEVICE_OBJECT DeviceObject);
NTSTATUS SelectInterfaces(PDEVICE_OBJECT DeviceObject,
			  PUSB_CONFIGURATION_DESCRIPTOR ConfigDescriptor);
NTSTATUS DeconfigureDevice(PDEVICE_OBJECT DeviceObject);
NTSTATUS ReleaseDescriptors(PDEVICE_OBJECT DeviceObject);

/* io.cpp: handles, staged transfers, control codes */
PLONG PipeFlagFromName(PDEVICE_OBJECT DeviceObject, PCUNICODE_STRING FileName);
DRIVER_DISPATCH DispatchCreate;
DRIVER_DISPATCH DispatchClose;
DRIVER_DISPATCH DispatchCleanup;
DRIVER_DISPATCH DispatchReadWrite;
IO_COMPLETION_ROUTINE TransferStageComplete;
DRIVER_DISPATCH DispatchDeviceControl;

/* power.cpp: power dispatch, system and device power, wait-wake */
DRIVER_DISPATCH DispatchPower;
NTSTATUS OnSystemQueryPower(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS OnSystemSetPower(PDEVICE_OBJECT DeviceObject, PIRP Irp);
IO_COMPLETION_ROUTINE SystemPowerComplete;
void RequestDevicePowerForSystem(PDEVICE_OBJECT DeviceObject, PIRP SystemIrp);
REQUEST_POWER_COMPLETE DevicePowerRequestDone;
NTSTATUS OnDeviceSetPower(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS OnDeviceQueryPower(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS HoldIoForPowerDown(PDEVICE_OBJECT DeviceObject, PIRP Irp);
WORKER_THREAD_ROUTINE HoldIoWorker;
IO_COMPLETION_ROUTINE PowerUpComplete;
NTSTATUS CommitPowerUp(PDEVICE_OBJECT DeviceObject, PIRP Irp, PDEVICE_CONTEXT Context);
BOOLEAN DeviceServesIo(PDEVICE_CONTEXT Context);
IO_COMPLETION_ROUTINE PowerDownComplete;
NTSTATUS ArmWaitWake(PDEVICE_CONTEXT Context);
void DisarmWaitWake(PDEVICE_CONTEXT Context);
void EndWaitWake(PDEVICE_CONTEXT Context);
void QueuePowerWork(PDEVICE_OBJECT DeviceObject, PWORK_QUEUE_ITEM Item,
		    PWORKER_THREAD_ROUTINE Routine, PVOID Parameter);
void EndPowerWork(PDEVICE_OBJECT DeviceObject);
void WaitForPowerWork(PDEVICE_CONTEXT Context);
IO_COMPLETION_ROUTINE WaitWakeComplete;
REQUEST_POWER_COMPLETE WaitWakeCallback;
REQUEST_POWER_COMPLETE PowerUpRequestDone;

/* suspend.cpp: selective suspend */
BOOLEAN CanSuspend(PDEVICE_CONTEXT Context);
void StartIdleTimer(PDEVICE_CONTEXT Context);
KDEFERRED_ROUTINE IdleTimerDpc;
WORKER_THREAD_ROUTINE IdleWorker;
NTSTATUS SubmitIdleRequest(PDEVICE_CONTEXT Context);
VOID NTAPI IdleNotificationCallback(PVOID CallbackContext);
REQUEST_POWER_COMPLETE IdlePowerDone;
IO_COMPLETION_ROUTINE IdleRequestComplete;
REQUEST_POWER_COMPLETE IdlePowerUpDone;
void CancelIdleRequest(PDEVICE_CONTEXT Context);
void WaitForIdleRequest(PDEVICE_CONTEXT Context);
void DisableSelectiveSuspend(PDEVICE_CONTEXT Context);

/* wmi.cpp: the WMI provider */
NTSTATUS RegisterWmi(PDEVICE_CONTEXT Context);
NTSTATUS DeregisterWmi(PDEVICE_CONTEXT Context);
DRIVER_DISPATCH DispatchSystemControl;
WMI_QUERY_REGINFO_CALLBACK QueryWmiRegInfo;
WMI_QUERY_DATABLOCK_CALLBACK QueryWmiDataBlock;
WMI_SET_DATABLOCK_CALLBACK SetWmiDataBlock;
WMI_SET_DATAITEM_CALLBACK SetWmiDataItem;

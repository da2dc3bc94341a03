// A minimal function driver for the PnP manager's tests. It builds a one-device stack in AddDevice
// and passes every PnP request down, and records what it saw so a test can read it through the
// exported Fixture* routines. The "Faults" REG_DWORD under its service's Parameters key makes it
// break one rule of the platform at a time.
#include "wdm/wdm.h"

#define FIXTURE_TAG 0x78694654 /* "TFix" */

enum FIXTURE_FAULT {
  FaultLeaveInitializing = 0x01,   // AddDevice leaves DO_DEVICE_INITIALIZING set
  FaultKeepOnRemove = 0x02,        // the removal neither detaches nor deletes
  FaultDeleteOnSurprise = 0x04,    // the surprise removal detaches and deletes
  FaultLeakAtUnload = 0x08,        // the unload routine forgets the block of the load
  FaultFailEntry = 0x10,           // DriverEntry fails
  FaultFailAddDevice = 0x20,       // AddDevice fails, creating nothing
  FaultFailQueryStop = 0x40,       // the stop query is refused
  FaultNoUnload = 0x80,            // no unload routine: the driver cannot be unloaded
  FaultDropPowerPagable = 0x100,   // DO_POWER_PAGABLE not inherited
  FaultLeakQueryString = 0x200,    // the string a registry query allocated is never freed
  FaultCompleteTwice = 0x400,      // a create is completed twice
};

// The fixture's device interface class, so that an application can hold a handle on it.
static const GUID FixtureInterface = {0x5a1f7c3e, 0x2b4d, 0x4e61, {0x9a, 0x0c, 0x31, 0x7e, 0x44, 0xd2, 0x8b, 0x16}};

struct FIXTURE_EXTENSION {
  PDEVICE_OBJECT LowerDevice;
  UNICODE_STRING InterfaceName;
};

#define FIXTURE_MAX_SEEN 32

struct FIXTURE_SEEN {
  UCHAR MinorFunction;
  KIRQL Irql;
  NTSTATUS StatusOnArrival;
};

static ULONG Faults;
static LONG EntryCount;
static ULONG WcslenOfName;
static WCHAR RegistryPathCopy[128];
static FIXTURE_SEEN Seen[FIXTURE_MAX_SEEN];
static ULONG SeenCount;
// Allocated at load and freed by the unload routine, so that a load whose unload routine is
// never called shows as a leak.
static PVOID LoadBlock;

static UNICODE_STRING LeakedName;
// What the work item left by the removal found in its deleted device's extension.
static PDEVICE_OBJECT LowerSeenAfterDelete;

static void ReadFaults(PUNICODE_STRING RegistryPath) {
  static const WCHAR Suffix[] = L"\\Parameters";
  WCHAR Path[160];
  ULONG Characters = RegistryPath->Length / sizeof(WCHAR);
  RTL_QUERY_REGISTRY_TABLE Table[2];
  ULONG Zero = 0;

  RtlZeroMemory(Path, sizeof(Path));
  if (Characters + sizeof(Suffix) / sizeof(WCHAR) > sizeof(Path) / sizeof(WCHAR))
    return;
  RtlCopyMemory(Path, RegistryPath->Buffer, RegistryPath->Length);
  RtlCopyMemory(Path + Characters, Suffix, sizeof(Suffix));
  RtlZeroMemory(Table, sizeof(Table));
  Table[0].Flags = RTL_QUERY_REGISTRY_DIRECT;
  Table[0].Name = (PWSTR)L"Faults";
  Table[0].EntryContext = &Faults;
  Table[0].DefaultType = REG_DWORD;
  Table[0].DefaultData = &Zero;
  Table[0].DefaultLength = sizeof(Zero);
  RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE | RTL_REGISTRY_OPTIONAL, Path, Table, NULL, NULL);
  if (!(Faults & FaultLeakQueryString))
    return;
  /* A string value in direct mode with no buffer: the query allocates one for the driver. */
  Table[0].Name = (PWSTR)L"Name";
  Table[0].EntryContext = &LeakedName;
  Table[0].DefaultType = REG_NONE;
  RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, Path, Table, NULL, NULL);
}

static NTSTATUS PassDown(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  FIXTURE_EXTENSION *Extension = (FIXTURE_EXTENSION *)DeviceObject->DeviceExtension;

  IoSkipCurrentIrpStackLocation(Irp);
  return IoCallDriver(Extension->LowerDevice, Irp);
}

static void WithdrawInterface(PDEVICE_OBJECT DeviceObject) {
  FIXTURE_EXTENSION *Extension = (FIXTURE_EXTENSION *)DeviceObject->DeviceExtension;

  if (Extension->InterfaceName.Buffer == NULL)
    return;
  IoSetDeviceInterfaceState(&Extension->InterfaceName, FALSE);
  RtlFreeUnicodeString(&Extension->InterfaceName);
}

static void LeaveStack(PDEVICE_OBJECT DeviceObject) {
  FIXTURE_EXTENSION *Extension = (FIXTURE_EXTENSION *)DeviceObject->DeviceExtension;

  IoDetachDevice(Extension->LowerDevice);
  IoDeleteDevice(DeviceObject);
}

#ifdef FIXTURE_WORK_AFTER_REMOVE
// Runs after its device object was deleted: the reference the work item holds keeps the device
// object, its extension and the driver's image in place until the routine is done. Built into
// an image of its own, since the kernels before Windows 2000 do not export the work item
// routines.
static VOID NTAPI AfterRemoveWork(PDEVICE_OBJECT DeviceObject, PVOID Context) {
  LowerSeenAfterDelete = ((FIXTURE_EXTENSION *)DeviceObject->DeviceExtension)->LowerDevice;
  IoFreeWorkItem((PIO_WORKITEM)Context);
}

static PIO_WORKITEM WorkForAfterRemove(PDEVICE_OBJECT DeviceObject) { return IoAllocateWorkItem(DeviceObject); }

static void QueueAfterRemove(PIO_WORKITEM Item) {
  if (Item)
    IoQueueWorkItem(Item, AfterRemoveWork, DelayedWorkQueue, Item);
}
#else
static PIO_WORKITEM WorkForAfterRemove(PDEVICE_OBJECT DeviceObject) {
  (void)DeviceObject;
  return NULL;
}

static void QueueAfterRemove(PIO_WORKITEM Item) { (void)Item; }
#endif

static NTSTATUS NTAPI DispatchPnp(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  PIO_STACK_LOCATION Stack = IoGetCurrentIrpStackLocation(Irp);
  NTSTATUS Status;

  if (SeenCount < FIXTURE_MAX_SEEN) {
    Seen[SeenCount].MinorFunction = Stack->MinorFunction;
    Seen[SeenCount].Irql = KeGetCurrentIrql();
    Seen[SeenCount].StatusOnArrival = Irp->IoStatus.Status;
    SeenCount++;
  }
  switch (Stack->MinorFunction) {
  case IRP_MN_QUERY_STOP_DEVICE:
    if (Faults & FaultFailQueryStop) {
      Irp->IoStatus.Status = STATUS_DEVICE_BUSY;
      IoCompleteRequest(Irp, IO_NO_INCREMENT);
      return STATUS_DEVICE_BUSY;
    }
    Irp->IoStatus.Status = STATUS_SUCCESS;
    return PassDown(DeviceObject, Irp);
  case IRP_MN_START_DEVICE:
    // The bus driver below completes at once, so the start is done when the call returns.
    Irp->IoStatus.Status = STATUS_SUCCESS;
    Status = PassDown(DeviceObject, Irp);
    if (NT_SUCCESS(Status))
      IoSetDeviceInterfaceState(&((FIXTURE_EXTENSION *)DeviceObject->DeviceExtension)->InterfaceName, TRUE);
    return Status;
  case IRP_MN_STOP_DEVICE:
  case IRP_MN_CANCEL_STOP_DEVICE:
  case IRP_MN_QUERY_REMOVE_DEVICE:
  case IRP_MN_CANCEL_REMOVE_DEVICE:
    Irp->IoStatus.Status = STATUS_SUCCESS;
    return PassDown(DeviceObject, Irp);
  case IRP_MN_SURPRISE_REMOVAL:
    WithdrawInterface(DeviceObject);
    Irp->IoStatus.Status = STATUS_SUCCESS;
    Status = PassDown(DeviceObject, Irp);
    if (Faults & FaultDeleteOnSurprise)
      LeaveStack(DeviceObject);
    return Status;
  case IRP_MN_REMOVE_DEVICE: {
    PIO_WORKITEM Item = WorkForAfterRemove(DeviceObject);
    WithdrawInterface(DeviceObject);
    Irp->IoStatus.Status = STATUS_SUCCESS;
    Status = PassDown(DeviceObject, Irp);
    QueueAfterRemove(Item);
    if (!(Faults & FaultKeepOnRemove))
      LeaveStack(DeviceObject);
    return Status;
  }
  }
  return PassDown(DeviceObject, Irp);
}

// Power requests go down untouched, as a driver without power management of its own passes
// them: the next one may start, then the bus answers.
static NTSTATUS NTAPI DispatchPower(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  FIXTURE_EXTENSION *Extension = (FIXTURE_EXTENSION *)DeviceObject->DeviceExtension;
  PoStartNextPowerIrp(Irp);
  IoSkipCurrentIrpStackLocation(Irp);
  return PoCallDriver(Extension->LowerDevice, Irp);
}

static NTSTATUS NTAPI DispatchFile(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  UCHAR Major = IoGetCurrentIrpStackLocation(Irp)->MajorFunction;

  (void)DeviceObject;
  Irp->IoStatus.Status = STATUS_SUCCESS;
  Irp->IoStatus.Information = 0;
  IoCompleteRequest(Irp, IO_NO_INCREMENT);
  if ((Faults & FaultCompleteTwice) && Major == IRP_MJ_CREATE)
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
  return STATUS_SUCCESS;
}

static NTSTATUS NTAPI AddDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject) {
  PDEVICE_OBJECT DeviceObject;
  FIXTURE_EXTENSION *Extension;
  NTSTATUS Status;

  if (Faults & FaultFailAddDevice)
    return STATUS_INSUFFICIENT_RESOURCES;
  Status = IoCreateDevice(DriverObject, sizeof(FIXTURE_EXTENSION), NULL, FILE_DEVICE_UNKNOWN,
                          FILE_AUTOGENERATED_DEVICE_NAME, FALSE, &DeviceObject);
  if (!NT_SUCCESS(Status))
    return Status;
  Extension = (FIXTURE_EXTENSION *)DeviceObject->DeviceExtension;
  if ((PhysicalDeviceObject->Flags & DO_POWER_PAGABLE) && !(Faults & FaultDropPowerPagable))
    DeviceObject->Flags |= DO_POWER_PAGABLE;
  Extension->LowerDevice = IoAttachDeviceToDeviceStack(DeviceObject, PhysicalDeviceObject);
  if (Extension->LowerDevice == NULL) {
    IoDeleteDevice(DeviceObject);
    return STATUS_NO_SUCH_DEVICE;
  }
  Status = IoRegisterDeviceInterface(PhysicalDeviceObject, &FixtureInterface, NULL,
                                     &Extension->InterfaceName);
  if (!NT_SUCCESS(Status)) {
    IoDetachDevice(Extension->LowerDevice);
    IoDeleteDevice(DeviceObject);
    return Status;
  }
  if (!(Faults & FaultLeaveInitializing))
    DeviceObject->Flags &= ~DO_DEVICE_INITIALIZING;
  return STATUS_SUCCESS;
}

static VOID NTAPI DriverUnload(PDRIVER_OBJECT DriverObject) {
  (void)DriverObject;
  if (!(Faults & FaultLeakAtUnload))
    ExFreePool(LoadBlock);
}

extern "C" NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath) {
  ULONG Characters = RegistryPath->Length / sizeof(WCHAR);

  EntryCount++;
  WcslenOfName = (ULONG)wcslen(L"Fixture");
  if (Characters < sizeof(RegistryPathCopy) / sizeof(WCHAR))
    RtlCopyMemory(RegistryPathCopy, RegistryPath->Buffer, RegistryPath->Length);
  ReadFaults(RegistryPath);
  if (Faults & FaultFailEntry)
    return STATUS_UNSUCCESSFUL;
  DriverObject->MajorFunction[IRP_MJ_PNP] = DispatchPnp;
  DriverObject->MajorFunction[IRP_MJ_POWER] = DispatchPower;
  DriverObject->MajorFunction[IRP_MJ_CREATE] = DispatchFile;
  DriverObject->MajorFunction[IRP_MJ_CLEANUP] = DispatchFile;
  DriverObject->MajorFunction[IRP_MJ_CLOSE] = DispatchFile;
  DriverObject->DriverExtension->AddDevice = AddDevice;
  if (Faults & FaultNoUnload)
    return STATUS_SUCCESS;
  LoadBlock = ExAllocatePoolWithTag(NonPagedPool, 24, FIXTURE_TAG);
  if (LoadBlock == NULL)
    return STATUS_INSUFFICIENT_RESOURCES;
  DriverObject->DriverUnload = DriverUnload;
  return STATUS_SUCCESS;
}

// What the tests read, through the image's exports.
extern "C" LONG FixtureEntryCount(void) { return EntryCount; }
extern "C" ULONG FixtureWcslenOfName(void) { return WcslenOfName; }
extern "C" const WCHAR *FixtureRegistryPath(void) { return RegistryPathCopy; }
extern "C" ULONG FixtureSeenCount(void) { return SeenCount; }
extern "C" const FIXTURE_SEEN *FixtureSeen(void) { return Seen; }
extern "C" PDEVICE_OBJECT FixtureLowerSeenAfterDelete(void) { return LowerSeenAfterDelete; }

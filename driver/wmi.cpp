/*
 * The WMI provider: each functional device object serves one data block, with
 * one instance that WMI names after the physical device object. The kernel's
 * WMI library decodes the requests and calls the four callbacks below.
 */
#include "driver.h"

const GUID WMI_DRIVER_INFO_GUID = {
	0xBBA21300, 0x6DD3, 0x11D2, {0xB8, 0x44, 0x00, 0xC0, 0x4F, 0xAD, 0x51, 0x71}};

/* The block's items: the value, then the model name as a counted string. */
#define WMI_ITEM_CONTROL_VALUE 1
#define WMI_NAME_LENGTH_OFFSET sizeof(ULONG)
#define WMI_NAME_OFFSET (WMI_NAME_LENGTH_OFFSET + sizeof(USHORT))

/*
 * Stored for WMI consumers and returned to them, nothing else. One aligned
 * word with plain loads and stores: of two sets the later wins, and a query
 * sees the old value or the new one. Never saved, so each load starts here.
 */
static ULONG WmiControlValue = 10000;

static const WCHAR ModelName[] = L"Ostrevain";

/* The string's byte length counts its NUL: 2 * 9 + 2 = 20, and the block is 26 bytes. */
#define WMI_NAME_LENGTH ((USHORT)sizeof(ModelName))
#define WMI_BLOCK_SIZE (WMI_NAME_OFFSET + WMI_NAME_LENGTH)
static_assert(WMI_NAME_LENGTH == 20 && WMI_BLOCK_SIZE == 26, "the data block's size");

/* The compiled MOF in the image's resources is found under this name. */
static const WCHAR WmiMofResourceName[] = L"MofResourceName";

static WMIGUIDREGINFO WmiGuidList[] = {
	{&WMI_DRIVER_INFO_GUID, 1, 0},
};

NTSTATUS RegisterWmi(PDEVICE_CONTEXT Context)
{
	PWMILIB_CONTEXT Wmi = &Context->WmiContext;

	Wmi->GuidCount = sizeof(WmiGuidList) / sizeof(WmiGuidList[0]);
	Wmi->GuidList = WmiGuidList;
	Wmi->QueryWmiRegInfo = QueryWmiRegInfo;
	Wmi->QueryWmiDataBlock = QueryWmiDataBlock;
	Wmi->SetWmiDataBlock = SetWmiDataBlock;
	Wmi->SetWmiDataItem = SetWmiDataItem;
	Wmi->ExecuteWmiMethod = NULL;
	Wmi->WmiFunctionControl = NULL;
	return IoWMIRegistrationControl(Context->FunctionalDevice, WMIREG_ACTION_REGISTER);
}

NTSTATUS DeregisterWmi(PDEVICE_CONTEXT Context)
{
	return IoWMIRegistrationControl(Context->FunctionalDevice, WMIREG_ACTION_DEREGISTER);
}

/*
 * WMI may ask as soon as the device is registered, which AddDevice does before
 * it attaches: until then there is nobody below, and a request that is not
 * ours ends here with the status it came with, as at the bottom of a stack.
 */
static NTSTATUS PassDownSystemControl(PDEVICE_CONTEXT Context, PIRP Irp)
{
	NTSTATUS Status;

	if (!Context->LowerDevice) {
		Status = Irp->IoStatus.Status;
		IoCompleteRequest(Irp, IO_NO_INCREMENT);
		return Status;
	}
	IoSkipCurrentIrpStackLocation(Irp);
	return IoCallDriver(Context->LowerDevice, Irp);
}

NTSTATUS NTAPI DispatchSystemControl(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
	PDEVICE_CONTEXT Context = (PDEVICE_CONTEXT)DeviceObject->DeviceExtension;
	SYSCTL_IRP_DISPOSITION Disposition;
	NTSTATUS Status;

	if (Context->PnpState == StateRemoved)
		return CompleteRequest(Irp, STATUS_DELETE_PENDING);

	/* Held while the library and the callbacks run, so a removal waits for them. */
	AddIoRef(Context);
	Status = WmiSystemControl(&Context->WmiContext, DeviceObject, Irp, &Disposition);
	/* IrpNotWmi and IrpForward: the request is for the drivers below. */
	if (Disposition == IrpNotCompleted)
		IoCompleteRequest(Irp, IO_NO_INCREMENT);
	else if (Disposition != IrpProcessed)
		Status = PassDownSystemControl(Context, Irp);
	DropIoRef(Context);
	return Status;
}

NTSTATUS NTAPI QueryWmiRegInfo(PDEVICE_OBJECT DeviceObject, PULONG RegFlags,
			       PUNICODE_STRING InstanceName, PUNICODE_STRING *RegistryPath,
			       PUNICODE_STRING MofResourceName, PDEVICE_OBJECT *Pdo)
{
	PDEVICE_CONTEXT Context = (PDEVICE_CONTEXT)DeviceObject->DeviceExtension;

	/* WMI names the instance after the device instance of the PDO. */
	UNREFERENCED_PARAMETER(InstanceName);
	*RegFlags = WMIREG_FLAG_INSTANCE_PDO;
	*RegistryPath = &DriverRegistryPath;
	RtlInitUnicodeString(MofResourceName, WmiMofResourceName);
	*Pdo = Context->PhysicalDevice;
	return STATUS_SUCCESS;
}

NTSTATUS NTAPI QueryWmiDataBlock(PDEVICE_OBJECT DeviceObject, PIRP Irp, ULONG GuidIndex,
				 ULONG InstanceIndex, ULONG InstanceCount,
				 PULONG InstanceLengthArray, ULONG BufferAvail, PUCHAR Buffer)
{
	USHORT NameLength = WMI_NAME_LENGTH;
	ULONG BlockSize = WMI_BLOCK_SIZE;
	NTSTATUS Status = STATUS_SUCCESS;
	ULONG Used = BlockSize;

	UNREFERENCED_PARAMETER(InstanceIndex);
	UNREFERENCED_PARAMETER(InstanceCount);

	if (GuidIndex != 0) {
		Status = STATUS_WMI_GUID_NOT_FOUND;
		Used = 0;
	} else if (BufferAvail < BlockSize) {
		/* The size used tells the caller the size needed. */
		Status = STATUS_BUFFER_TOO_SMALL;
	} else {
		RtlCopyMemory(Buffer, &WmiControlValue, sizeof(ULONG));
		RtlCopyMemory(Buffer + WMI_NAME_LENGTH_OFFSET, &NameLength, sizeof(USHORT));
		RtlCopyMemory(Buffer + WMI_NAME_OFFSET, ModelName, NameLength);
		InstanceLengthArray[0] = BlockSize;
	}
	return WmiCompleteRequest(DeviceObject, Irp, Status, Used, IO_NO_INCREMENT);
}

/* A set's buffer holds the value, exactly 4 bytes of it, or it is refused. */
static NTSTATUS StoreControlValue(ULONG BufferSize, PUCHAR Buffer, PULONG Used)
{
	*Used = 0;
	if (BufferSize != sizeof(ULONG))
		return STATUS_INFO_LENGTH_MISMATCH;
	RtlCopyMemory(&WmiControlValue, Buffer, sizeof(ULONG));
	*Used = sizeof(ULONG);
	return STATUS_SUCCESS;
}

/* The value alone is the block that can be written; the name stays. */
NTSTATUS NTAPI SetWmiDataBlock(PDEVICE_OBJECT DeviceObject, PIRP Irp, ULONG GuidIndex,
			       ULONG InstanceIndex, ULONG BufferSize, PUCHAR Buffer)
{
	NTSTATUS Status = STATUS_WMI_GUID_NOT_FOUND;
	ULONG Used = 0;

	UNREFERENCED_PARAMETER(InstanceIndex);

	if (GuidIndex == 0)
		Status = StoreControlValue(BufferSize, Buffer, &Used);
	return WmiCompleteRequest(DeviceObject, Irp, Status, Used, IO_NO_INCREMENT);
}

NTSTATUS NTAPI SetWmiDataItem(PDEVICE_OBJECT DeviceObject, PIRP Irp, ULONG GuidIndex,
			      ULONG InstanceIndex, ULONG DataItemId, ULONG BufferSize,
			      PUCHAR Buffer)
{
	NTSTATUS Status;
	ULONG Used = 0;

	UNREFERENCED_PARAMETER(InstanceIndex);

	/* Whatever the size, every item but the value can only be read. */
	if (GuidIndex != 0)
		Status = STATUS_WMI_GUID_NOT_FOUND;
	else if (DataItemId != WMI_ITEM_CONTROL_VALUE)
		Status = STATUS_WMI_READ_ONLY;
	else
		Status = StoreControlValue(BufferSize, Buffer, &Used);
	return WmiCompleteRequest(DeviceObject, Irp, Status, Used, IO_NO_INCREMENT);
}

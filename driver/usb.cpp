/*
 * Requests to the USB bus driver below, sent synchronously from PnP and
 * control-code handling, and the configuration of the device that rests on
 * them: its descriptors, the selected configuration and the pipe table.
 */
#include "driver.h"

/* Interface numbers are 8-bit: the scan for them ends after 255. */
#define INTERFACE_NUMBER_LIMIT 256

/* The I/O manager frees a request built this way when it completes. */
static PIRP BuildBusRequest(PDEVICE_CONTEXT Context, ULONG IoControlCode, PVOID Argument,
			    PKEVENT Event, PIO_STATUS_BLOCK IoStatus)
{
	PIRP Irp;

	KeInitializeEvent(Event, NotificationEvent, FALSE);
	Irp = IoBuildDeviceIoControlRequest(IoControlCode, Context->LowerDevice, NULL, 0, NULL, 0,
					    TRUE, Event, IoStatus);
	if (Irp)
		IoGetNextIrpStackLocation(Irp)->Parameters.Others.Argument1 = Argument;
	return Irp;
}

/*
 * The event and the status block live in the caller's frame; the kernel-mode
 * wait keeps that frame resident until the bus driver has completed the request.
 */
static NTSTATUS SendBusRequest(PDEVICE_CONTEXT Context, PIRP Irp, PKEVENT Event,
			       PIO_STATUS_BLOCK IoStatus)
{
	NTSTATUS Status = IoCallDriver(Context->LowerDevice, Irp);

	if (Status != STATUS_PENDING)
		return Status;
	KeWaitForSingleObject(Event, Executive, KernelMode, FALSE, NULL);
	return IoStatus->Status;
}

NTSTATUS SubmitUrbSync(PDEVICE_OBJECT DeviceObject, PURB Urb)
{
	PDEVICE_CONTEXT Context = (PDEVICE_CONTEXT)DeviceObject->DeviceExtension;
	IO_STATUS_BLOCK IoStatus;
	KEVENT Event;
	NTSTATUS Status;
	PIRP Irp;

	Irp = BuildBusRequest(Context, IOCTL_INTERNAL_USB_SUBMIT_URB, Urb, &Event, &IoStatus);
	if (!Irp)
		return STATUS_INSUFFICIENT_RESOURCES;

	/* A stop or removal waits for the request, and the device is not idle meanwhile. */
	AddIoRef(Context);
	Status = SendBusRequest(Context, Irp, &Event, &IoStatus);
	DropIoRef(Context);
	return Status;
}

/* Port requests are not counted: only ResetDevice sends them, for a counted request. */
static NTSTATUS CallParentPort(PDEVICE_OBJECT DeviceObject, ULONG IoControlCode, PVOID Argument)
{
	PDEVICE_CONTEXT Context = (PDEVICE_CONTEXT)DeviceObject->DeviceExtension;
	IO_STATUS_BLOCK IoStatus;
	KEVENT Event;
	PIRP Irp;

	Irp = BuildBusRequest(Context, IoControlCode, Argument, &Event, &IoStatus);
	if (!Irp)
		return STATUS_INSUFFICIENT_RESOURCES;
	return SendBusRequest(Context, Irp, &Event, &IoStatus);
}

NTSTATUS QueryPortStatus(PDEVICE_OBJECT DeviceObject, PULONG PortStatus)
{
	/* Whatever fails, the caller reads no stale bits. */
	*PortStatus = 0;
	return CallParentPort(DeviceObject, IOCTL_INTERNAL_USB_GET_PORT_STATUS, PortStatus);
}

NTSTATUS ResetParentPort(PDEVICE_OBJECT DeviceObject)
{
	return CallParentPort(DeviceObject, IOCTL_INTERNAL_USB_RESET_PORT, NULL);
}

/* Only a device that is still attached but whose port was disabled gets a port reset. */
NTSTATUS ResetDevice(PDEVICE_OBJECT DeviceObject)
{
	ULONG PortStatus;
	NTSTATUS Status;

	Status = QueryPortStatus(DeviceObject, &PortStatus);
	if (!NT_SUCCESS(Status))
		return Status;
	if ((PortStatus & USBD_PORT_ENABLED) || !(PortStatus & USBD_PORT_CONNECTED))
		return Status;
	return ResetParentPort(DeviceObject);
}

/*
 * Sends one pipe request and stores its status. FALSE means that its URB
 * could not be allocated and nothing was sent.
 */
static BOOLEAN SendPipeRequest(PDEVICE_OBJECT DeviceObject, USHORT Function,
			       PUSBD_PIPE_INFORMATION Pipe, PNTSTATUS Status)
{
	struct _URB_PIPE_REQUEST *Request;

	Request = (struct _URB_PIPE_REQUEST *)ExAllocatePoolWithTag(
		NonPagedPool, sizeof(struct _URB_PIPE_REQUEST), POOL_TAG);
	if (!Request)
		return FALSE;

	/* Cleared, so that the bus driver finds no stale pool in the fields it owns. */
	RtlZeroMemory(Request, sizeof(*Request));
	Request->Hdr.Length = sizeof(*Request);
	Request->Hdr.Function = Function;
	Request->PipeHandle = Pipe->PipeHandle;
	*Status = SubmitUrbSync(DeviceObject, (PURB)Request);
	ExFreePool(Request);
	return TRUE;
}

NTSTATUS ResetPipe(PDEVICE_OBJECT DeviceObject, PUSBD_PIPE_INFORMATION Pipe)
{
	NTSTATUS Status;

	if (!SendPipeRequest(DeviceObject, URB_FUNCTION_RESET_PIPE, Pipe, &Status))
		return STATUS_INSUFFICIENT_RESOURCES;
	return NT_SUCCESS(Status) ? STATUS_SUCCESS : Status;
}

/*
 * Aborts, one after the other, the pipes that an open handle has marked. A
 * pipe whose abort succeeded has nothing left to abort, and its count is
 * cleared.
 */
NTSTATUS AbortOpenPipes(PDEVICE_OBJECT DeviceObject)
{
	PDEVICE_CONTEXT Context = (PDEVICE_CONTEXT)DeviceObject->DeviceExtension;
	PUSBD_INTERFACE_INFORMATION Interface = Context->InterfaceInfo;
	PLONG OpenFlags = Context->PipeOpenFlags;
	NTSTATUS Status;
	ULONG Index;

	if (!Interface || !OpenFlags)
		return STATUS_SUCCESS;
	for (Index = 0; Index < Interface->NumberOfPipes; Index++) {
		if (!OpenFlags[Index])
			continue;
		if (!SendPipeRequest(DeviceObject, URB_FUNCTION_ABORT_PIPE, &Interface->Pipes[Index],
				     &Status))
			return STATUS_INSUFFICIENT_RESOURCES;
		/* A pipe whose abort failed keeps its marker, so a later abort tries it again. */
		if (NT_SUCCESS(Status))
			OpenFlags[Index] = 0;
	}
	return STATUS_SUCCESS;
}

/*
 * Aborts every pipe of the table, marked or not, and leaves the markers as
 * they are: a stop or removal query uses it to end transfers that would never
 * complete, and the handles that stay open keep their pipes marked for the
 * abort of a later removal.
 */
NTSTATUS AbortAllPipes(PDEVICE_OBJECT DeviceObject)
{
	PDEVICE_CONTEXT Context = (PDEVICE_CONTEXT)DeviceObject->DeviceExtension;
	PUSBD_INTERFACE_INFORMATION Interface = Context->InterfaceInfo;
	NTSTATUS Status;
	ULONG Index;

	if (!Interface)
		return STATUS_SUCCESS;
	for (Index = 0; Index < Interface->NumberOfPipes; Index++) {
		if (!SendPipeRequest(DeviceObject, URB_FUNCTION_ABORT_PIPE, &Interface->Pipes[Index],
				     &Status))
			return STATUS_INSUFFICIENT_RESOURCES;
	}
	return STATUS_SUCCESS;
}

/*
 * Reads a descriptor of Length bytes at index 0. A device that sends fewer
 * bytes than asked is refused here, so that nothing later reads a byte that
 * the device did not send.
 */
static NTSTATUS ReadDescriptor(PDEVICE_OBJECT DeviceObject, PURB Urb, UCHAR DescriptorType,
			       PVOID Buffer, ULONG Length)
{
	struct _URB_CONTROL_DESCRIPTOR_REQUEST *Request = &Urb->UrbControlDescriptorRequest;
	NTSTATUS Status;

	/* Cleared: no MDL, no link, index 0, language 0. */
	RtlZeroMemory(Request, sizeof(*Request));
	Request->Hdr.Length = sizeof(*Request);
	Request->Hdr.Function = URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE;
	Request->TransferBufferLength = Length;
	Request->TransferBuffer = Buffer;
	Request->DescriptorType = DescriptorType;

	Status = SubmitUrbSync(DeviceObject, Urb);
	if (NT_SUCCESS(Status) && Request->TransferBufferLength != Length)
		return STATUS_DEVICE_DATA_ERROR;
	return Status;
}

static PURB AllocateDescriptorRequest(void)
{
	return (PURB)ExAllocatePoolWithTag(NonPagedPool,
					   sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST), POOL_TAG);
}

NTSTATUS ReadDescriptors(PDEVICE_OBJECT DeviceObject)
{
	PVOID DeviceDescriptor;
	NTSTATUS Status;
	PURB Urb;

	Urb = AllocateDescriptorRequest();
	if (!Urb)
		return STATUS_INSUFFICIENT_RESOURCES;
	DeviceDescriptor =
		ExAllocatePoolWithTag(NonPagedPool, sizeof(USB_DEVICE_DESCRIPTOR), POOL_TAG);
	if (!DeviceDescriptor) {
		Status = STATUS_INSUFFICIENT_RESOURCES;
		goto free_urb;
	}

	/* Not examined: a device that cannot send it is not worth configuring. */
	Status = ReadDescriptor(DeviceObject, Urb, USB_DEVICE_DESCRIPTOR_TYPE, DeviceDescriptor,
				sizeof(USB_DEVICE_DESCRIPTOR));
	if (NT_SUCCESS(Status))
		Status = ConfigureDevice(DeviceObject);

	ExFreePool(DeviceDescriptor);
free_urb:
	ExFreePool(Urb);
	return Status;
}

/* Reads the 9-byte configuration header for the length of the whole configuration. */
static NTSTATUS ReadConfigLength(PDEVICE_OBJECT DeviceObject, PURB Urb, PUSHORT TotalLength)
{
	PUSB_CONFIGURATION_DESCRIPTOR Header;
	NTSTATUS Status;

	Header = (PUSB_CONFIGURATION_DESCRIPTOR)ExAllocatePoolWithTag(
		NonPagedPool, sizeof(USB_CONFIGURATION_DESCRIPTOR), POOL_TAG);
	if (!Header)
		return STATUS_INSUFFICIENT_RESOURCES;
	Status = ReadDescriptor(DeviceObject, Urb, USB_CONFIGURATION_DESCRIPTOR_TYPE, Header,
				sizeof(USB_CONFIGURATION_DESCRIPTOR));
	if (NT_SUCCESS(Status))
		*TotalLength = Header->wTotalLength;
	ExFreePool(Header);
	return Status;
}

/* The bytes that the parsers read of a descriptor of this type. */
static ULONG MinimumDescriptorLength(UCHAR DescriptorType)
{
	switch (DescriptorType) {
	case USB_CONFIGURATION_DESCRIPTOR_TYPE:
		return sizeof(USB_CONFIGURATION_DESCRIPTOR);
	case USB_INTERFACE_DESCRIPTOR_TYPE:
		return sizeof(USB_INTERFACE_DESCRIPTOR);
	case USB_ENDPOINT_DESCRIPTOR_TYPE:
		return sizeof(USB_ENDPOINT_DESCRIPTOR);
	default:
		return sizeof(USB_COMMON_DESCRIPTOR);
	}
}

/*
 * The USBD library and the bus driver walk a configuration by bLength and by
 * each interface's bNumEndpoints, and the descriptor read hands the block out
 * by its wTotalLength. They stay inside the Length bytes received when the
 * block begins with its own configuration descriptor, whose wTotalLength is
 * Length; every descriptor in it is long enough for its type and ends inside
 * the block; every interface is followed by as many endpoint descriptors as it
 * declares; and it declares an interface at all, without which there is no
 * pipe table to build.
 */
static BOOLEAN IsUsableConfiguration(PUSB_CONFIGURATION_DESCRIPTOR Descriptor, ULONG Length)
{
	PUCHAR Bytes = (PUCHAR)Descriptor;
	ULONG EndpointsOwed = 0;
	ULONG Offset;

	if (Descriptor->bDescriptorType != USB_CONFIGURATION_DESCRIPTOR_TYPE ||
	    Descriptor->wTotalLength != Length || Descriptor->bNumInterfaces == 0)
		return FALSE;
	for (Offset = 0; Offset < Length; Offset += Bytes[Offset]) {
		PUSB_COMMON_DESCRIPTOR Common = (PUSB_COMMON_DESCRIPTOR)(Bytes + Offset);

		if (Length - Offset < sizeof(USB_COMMON_DESCRIPTOR) ||
		    Common->bLength < MinimumDescriptorLength(Common->bDescriptorType) ||
		    Common->bLength > Length - Offset)
			return FALSE;
		if (Common->bDescriptorType == USB_INTERFACE_DESCRIPTOR_TYPE) {
			if (EndpointsOwed != 0)
				return FALSE;
			EndpointsOwed = ((PUSB_INTERFACE_DESCRIPTOR)Common)->bNumEndpoints;
		} else if (Common->bDescriptorType == USB_ENDPOINT_DESCRIPTOR_TYPE &&
			   EndpointsOwed != 0) {
			EndpointsOwed--;
		}
	}
	return EndpointsOwed == 0;
}

/* Reads the whole configuration and keeps it only if it is safe to parse. */
static NTSTATUS ReadConfigDescriptor(PDEVICE_OBJECT DeviceObject, PURB Urb, USHORT TotalLength,
				     PUSB_CONFIGURATION_DESCRIPTOR *Result)
{
	PUSB_CONFIGURATION_DESCRIPTOR Descriptor;
	NTSTATUS Status;

	if (TotalLength < sizeof(USB_CONFIGURATION_DESCRIPTOR))
		return STATUS_DEVICE_DATA_ERROR;
	Descriptor = (PUSB_CONFIGURATION_DESCRIPTOR)ExAllocatePoolWithTag(NonPagedPool,
									   TotalLength, POOL_TAG);
	if (!Descriptor)
		return STATUS_INSUFFICIENT_RESOURCES;

	Status = ReadDescriptor(DeviceObject, Urb, USB_CONFIGURATION_DESCRIPTOR_TYPE, Descriptor,
				TotalLength);
	if (NT_SUCCESS(Status) && !IsUsableConfiguration(Descriptor, TotalLength))
		Status = STATUS_DEVICE_DATA_ERROR;
	if (!NT_SUCCESS(Status)) {
		ExFreePool(Descriptor);
		return Status;
	}
	*Result = Descriptor;
	return Status;
}

NTSTATUS ConfigureDevice(PDEVICE_OBJECT DeviceObject)
{
	PDEVICE_CONTEXT Context = (PDEVICE_CONTEXT)DeviceObject->DeviceExtension;
	PUSB_CONFIGURATION_DESCRIPTOR Descriptor;
	USHORT TotalLength;
	NTSTATUS Status;
	PURB Urb;

	/* One request serves both reads; each fills it anew. */
	Urb = AllocateDescriptorRequest();
	if (!Urb)
		return STATUS_INSUFFICIENT_RESOURCES;
	Status = ReadConfigLength(DeviceObject, Urb, &TotalLength);
	if (!NT_SUCCESS(Status))
		goto free_urb;
	Status = ReadConfigDescriptor(DeviceObject, Urb, TotalLength, &Descriptor);
	if (!NT_SUCCESS(Status))
		goto free_urb;

	/* From here on the descriptor is the device's, released with the rest at stop or removal. */
	Context->ConfigDescriptor = Descriptor;
	Context->WakeCapable = (Descriptor->bmAttributes & USB_CONFIG_REMOTE_WAKEUP) ? 1 : 0;
	Status = SelectInterfaces(DeviceObject, Descriptor);

free_urb:
	ExFreePool(Urb);
	return Status;
}

/*
 * Lists alternate setting 0 of each interface, lowest number first, ends the
 * list with an empty entry and returns how many interfaces it found. It stops
 * when it has found as many as the configuration declares, or when the
 * interface numbers run out.
 */
static ULONG ListInterfaces(PUSB_CONFIGURATION_DESCRIPTOR ConfigDescriptor,
			    PUSBD_INTERFACE_LIST_ENTRY List)
{
	ULONG Wanted = ConfigDescriptor->bNumInterfaces;
	ULONG Found = 0;
	LONG Number;

	for (Number = 0; Number < INTERFACE_NUMBER_LIMIT && Found < Wanted; Number++) {
		PUSB_INTERFACE_DESCRIPTOR Interface = USBD_ParseConfigurationDescriptorEx(
			ConfigDescriptor, ConfigDescriptor, Number, 0, -1, -1, -1);

		if (!Interface)
			continue;
		List[Found].InterfaceDescriptor = Interface;
		List[Found].Interface = NULL;
		Found++;
	}
	List[Found].InterfaceDescriptor = NULL;
	List[Found].Interface = NULL;
	return Found;
}

/*
 * The pipe table is a copy of the first interface's entry of the completed
 * select-configuration request, with one open marker per pipe. Handles of
 * earlier tables tell themselves apart by the table's number. FALSE when a
 * block could not be allocated; whichever was allocated stays for the release.
 */
static BOOLEAN BuildPipeTable(PDEVICE_CONTEXT Context, PUSBD_INTERFACE_INFORMATION Interface)
{
	ULONG Pipes = Interface->NumberOfPipes;

	Context->PipeTableGeneration++;
	Context->InterfaceInfo = (PUSBD_INTERFACE_INFORMATION)ExAllocatePoolWithTag(
		NonPagedPool, Interface->Length, POOL_TAG);
	if (Context->InterfaceInfo)
		RtlCopyMemory(Context->InterfaceInfo, Interface, Interface->Length);
	if (Pipes != 0) {
		Context->PipeOpenFlags = (PLONG)ExAllocatePoolWithTag(
			NonPagedPool, Pipes * sizeof(LONG), POOL_TAG);
		if (Context->PipeOpenFlags)
			RtlZeroMemory(Context->PipeOpenFlags, Pipes * sizeof(LONG));
	}
	return Context->InterfaceInfo && (Pipes == 0 || Context->PipeOpenFlags);
}

NTSTATUS SelectInterfaces(PDEVICE_OBJECT DeviceObject, PUSB_CONFIGURATION_DESCRIPTOR ConfigDescriptor)
{
	PDEVICE_CONTEXT Context = (PDEVICE_CONTEXT)DeviceObject->DeviceExtension;
	ULONG Count = ConfigDescriptor->bNumInterfaces;
	PUSBD_INTERFACE_INFORMATION Interface;
	PUSBD_INTERFACE_LIST_ENTRY List;
	NTSTATUS Status;
	ULONG Index;
	PURB Urb;

	List = (PUSBD_INTERFACE_LIST_ENTRY)ExAllocatePoolWithTag(
		NonPagedPool, (Count + 1) * sizeof(USBD_INTERFACE_LIST_ENTRY), POOL_TAG);
	if (!List)
		return STATUS_INSUFFICIENT_RESOURCES;

	/* A configuration that declares interfaces it does not hold is refused. */
	if (ListInterfaces(ConfigDescriptor, List) < Count) {
		Status = STATUS_DEVICE_DATA_ERROR;
		goto free_list;
	}
	Urb = USBD_CreateConfigurationRequestEx(ConfigDescriptor, List);
	if (!Urb) {
		Status = STATUS_INSUFFICIENT_RESOURCES;
		goto free_list;
	}

	/*
	 * Only the first interface's pipes carry the driver's transfers. Their
	 * maximum is one stage, not the largest request: a stack before XP refuses
	 * any transfer above it, and the driver never sends more than a stage.
	 */
	Interface = &Urb->UrbSelectConfiguration.Interface;
	for (Index = 0; Index < Interface->NumberOfPipes; Index++)
		Interface->Pipes[Index].MaximumTransferSize = PIPE_MAX_TRANSFER_SIZE;

	Status = SubmitUrbSync(DeviceObject, Urb);
	if (NT_SUCCESS(Status) && !BuildPipeTable(Context, Interface))
		Status = STATUS_INSUFFICIENT_RESOURCES;
	ExFreePool(Urb);
free_list:
	ExFreePool(List);
	return Status;
}

NTSTATUS DeconfigureDevice(PDEVICE_OBJECT DeviceObject)
{
	struct _URB_SELECT_CONFIGURATION *Request;
	NTSTATUS Status;

	Request = (struct _URB_SELECT_CONFIGURATION *)ExAllocatePoolWithTag(
		NonPagedPool, sizeof(struct _URB_SELECT_CONFIGURATION), POOL_TAG);
	if (!Request)
		return STATUS_INSUFFICIENT_RESOURCES;

	/* No configuration descriptor: the device goes back to the unconfigured state. */
	RtlZeroMemory(Request, sizeof(*Request));
	Request->Hdr.Length = sizeof(*Request);
	Request->Hdr.Function = URB_FUNCTION_SELECT_CONFIGURATION;
	Status = SubmitUrbSync(DeviceObject, (PURB)Request);
	ExFreePool(Request);
	return Status;
}

static void FreeBlock(PVOID Block)
{
	if (Block)
		ExFreePool(Block);
}

NTSTATUS ReleaseDescriptors(PDEVICE_OBJECT DeviceObject)
{
	PDEVICE_CONTEXT Context = (PDEVICE_CONTEXT)DeviceObject->DeviceExtension;

	FreeBlock(Context->ConfigDescriptor);
	Context->ConfigDescriptor = NULL;
	FreeBlock(Context->InterfaceInfo);
	Context->InterfaceInfo = NULL;
	FreeBlock(Context->PipeOpenFlags);
	Context->PipeOpenFlags = NULL;
	return STATUS_SUCCESS;
}

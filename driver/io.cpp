/*
 * Application I/O: whole-device and pipe handles, reads and writes sent to
 * the bus in stages, and the control codes.
 *
 * Every routine here that reads the pipe table or the configuration takes
 * its I/O reference before it tests PnpState. A stop or removal query sets
 * its pending state before it waits for the count: so either the query waits
 * for the routine, or the routine sees the pending state and stays away from
 * what the stop will release.
 *
 * A removed device is the exception: the removal has waited for the count to
 * reach 0 and goes on to delete the device, and before Windows 2000 it comes
 * with handles still open, whose requests reach this driver until it has
 * left the stack. Each routine therefore refuses them before it takes a
 * reference, and touches nothing of the context but the state.
 *
 * Reads, writes and control codes wait for an idle request to end before
 * they take that reference, never holding it: the idle power-down's hold
 * waits until no other reference is held, and the idle request's end waits
 * for the power-down. Their handle keeps the device from going idle again
 * between the wait and the reference.
 *
 * A power-down does not wait for requests that come after its drain: from
 * then until the device is back in D0, the reads, writes and control codes
 * that would reach the device are refused with STATUS_POWER_STATE_INVALID,
 * tested after their reference is taken, so that a hold that has not yet
 * closed the way waits for them instead.
 */
#include "driver.h"

/* Only the ASCII digits count; the digits of other scripts do not. */
static BOOLEAN IsDecimalDigit(WCHAR Character)
{
	return (USHORT)Character >= 0x0030 && (USHORT)Character <= 0x0039;
}

PLONG PipeFlagFromName(PDEVICE_OBJECT DeviceObject, PCUNICODE_STRING FileName)
{
	PDEVICE_CONTEXT Context = (PDEVICE_CONTEXT)DeviceObject->DeviceExtension;
	ULONG Index = FileName->Length / sizeof(WCHAR);
	ULONG Multiplier = 1;
	ULONG Value = 0;

	/* The pipe number is the last run of digits; whatever follows it is ignored. */
	while (Index > 0 && !IsDecimalDigit(FileName->Buffer[Index - 1]))
		Index--;
	if (Index == 0)
		return NULL;

	/* Least significant digit first; the value wraps as a 32-bit number does. */
	while (Index > 0 && IsDecimalDigit(FileName->Buffer[Index - 1])) {
		Value += (ULONG)(FileName->Buffer[Index - 1] - 0x0030) * Multiplier;
		Multiplier *= 10;
		Index--;
	}
	if (Value >= PIPE_INDEX_LIMIT || !Context->PipeOpenFlags)
		return NULL;
	return &Context->PipeOpenFlags[Value];
}

/* The index in the current pipe table of the pipe that a name selects. */
static BOOLEAN PipeIndexFromName(PDEVICE_OBJECT DeviceObject, PCUNICODE_STRING FileName,
				 PULONG Index)
{
	PDEVICE_CONTEXT Context = (PDEVICE_CONTEXT)DeviceObject->DeviceExtension;
	PLONG Flag = PipeFlagFromName(DeviceObject, FileName);

	if (!Flag || !Context->InterfaceInfo)
		return FALSE;
	*Index = (ULONG)(Flag - Context->PipeOpenFlags);
	return *Index < Context->InterfaceInfo->NumberOfPipes;
}

/*
 * The pipe that a handle was opened on. NULL for a whole-device handle, and
 * for a handle that outlived the table it was opened on: the stop released
 * that table, and such a handle is treated as one without a pipe.
 */
static PUSBD_PIPE_INFORMATION PipeOfHandle(PDEVICE_CONTEXT Context, PFILE_OBJECT FileObject)
{
	if (!FileObject || !FileObject->FsContext)
		return NULL;
	if ((ULONG_PTR)FileObject->FsContext2 != Context->PipeTableGeneration)
		return NULL;
	return (PUSBD_PIPE_INFORMATION)FileObject->FsContext;
}

static NTSTATUS OpenPipe(PDEVICE_OBJECT DeviceObject, PFILE_OBJECT FileObject)
{
	PDEVICE_CONTEXT Context = (PDEVICE_CONTEXT)DeviceObject->DeviceExtension;
	ULONG Index;

	if (!PipeIndexFromName(DeviceObject, &FileObject->FileName, &Index))
		return STATUS_INVALID_PARAMETER;
	FileObject->FsContext = &Context->InterfaceInfo->Pipes[Index];
	/* A count: a removal aborts the pipe while any handle on it is open. */
	InterlockedIncrement(&Context->PipeOpenFlags[Index]);
	InterlockedIncrement(&Context->OpenHandleCount);
	return STATUS_SUCCESS;
}

static NTSTATUS OpenHandle(PDEVICE_OBJECT DeviceObject, PFILE_OBJECT FileObject)
{
	PDEVICE_CONTEXT Context = (PDEVICE_CONTEXT)DeviceObject->DeviceExtension;

	if (Context->PnpState != StateWorking || !Context->InterfaceInfo)
		return STATUS_INVALID_DEVICE_STATE;
	if (!FileObject)
		return STATUS_INVALID_PARAMETER;

	FileObject->FsContext = NULL;
	FileObject->FsContext2 = (PVOID)(ULONG_PTR)Context->PipeTableGeneration;
	if (FileObject->FileName.Length != 0)
		return OpenPipe(DeviceObject, FileObject);
	InterlockedIncrement(&Context->OpenHandleCount);
	return STATUS_SUCCESS;
}

NTSTATUS NTAPI DispatchCreate(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
	PDEVICE_CONTEXT Context = (PDEVICE_CONTEXT)DeviceObject->DeviceExtension;
	PFILE_OBJECT FileObject = IoGetCurrentIrpStackLocation(Irp)->FileObject;
	NTSTATUS Status;

	if (Context->PnpState == StateRemoved)
		return CompleteRequest(Irp, STATUS_INVALID_DEVICE_STATE);
	AddIoRef(Context);
	Status = OpenHandle(DeviceObject, FileObject);
	/* The handle is counted: the device is no longer idle, and an idle request out ends. */
	if (NT_SUCCESS(Status) && Context->SuspendEnabled)
		CancelIdleRequest(Context);
	CompleteRequest(Irp, Status);
	DropIoRef(Context);
	return Status;
}

/*
 * Takes a closing pipe handle off its pipe's count. Only a working device
 * has counts that still matter, and only in the table the handle was opened
 * on; the name is parsed again, the entry that FsContext points to is not
 * read. An abort may have cleared the count already: it never goes below 0.
 */
static void ClosePipe(PDEVICE_OBJECT DeviceObject, PFILE_OBJECT FileObject)
{
	PDEVICE_CONTEXT Context = (PDEVICE_CONTEXT)DeviceObject->DeviceExtension;
	ULONG Index;
	LONG Seen;

	if (Context->PnpState != StateWorking || !PipeOfHandle(Context, FileObject))
		return;
	if (FileObject->FileName.Length == 0)
		return;
	if (!PipeIndexFromName(DeviceObject, &FileObject->FileName, &Index))
		return;
	Seen = Context->PipeOpenFlags[Index];
	while (Seen > 0) {
		LONG Was = InterlockedCompareExchange(&Context->PipeOpenFlags[Index], Seen - 1, Seen);
		if (Was == Seen)
			return;
		Seen = Was;
	}
}

NTSTATUS NTAPI DispatchClose(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
	PDEVICE_CONTEXT Context = (PDEVICE_CONTEXT)DeviceObject->DeviceExtension;
	LONG Handles;

	/* A removed device's counts matter no more. */
	if (Context->PnpState == StateRemoved)
		return CompleteRequest(Irp, STATUS_SUCCESS);
	AddIoRef(Context);
	ClosePipe(DeviceObject, IoGetCurrentIrpStackLocation(Irp)->FileObject);
	CompleteRequest(Irp, STATUS_SUCCESS);
	/* The handle counts until its close has completed. */
	Handles = InterlockedDecrement(&Context->OpenHandleCount);
	ASSERT(Handles >= 0);
	UNREFERENCED_PARAMETER(Handles);
	DropIoRef(Context);
	return STATUS_SUCCESS;
}

NTSTATUS NTAPI DispatchCleanup(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
	PDEVICE_CONTEXT Context = (PDEVICE_CONTEXT)DeviceObject->DeviceExtension;

	if (Context->PnpState == StateRemoved)
		return CompleteRequest(Irp, STATUS_SUCCESS);
	AddIoRef(Context);
	CompleteRequest(Irp, STATUS_SUCCESS);
	DropIoRef(Context);
	return STATUS_SUCCESS;
}

/* Points the stage MDL and the URB at the next stage, of at most TRANSFER_STAGE_SIZE bytes. */
static void BuildStage(PTRANSFER_CONTEXT Transfer, PIRP Irp)
{
	ULONG Stage = Transfer->Remaining < TRANSFER_STAGE_SIZE ? Transfer->Remaining
								 : TRANSFER_STAGE_SIZE;

	ASSERT(Stage != 0);

	IoBuildPartialMdl(Irp->MdlAddress, Transfer->StageMdl, Transfer->NextVa, Stage);
	Transfer->Urb->UrbBulkOrInterruptTransfer.TransferBufferLength = Stage;
	Transfer->NextVa += Stage;
	Transfer->Remaining -= Stage;
}

/*
 * The bus driver's location was cleared when it completed the last stage:
 * fill it anew. FALSE, with nothing sent, once the device is withdrawn.
 */
static BOOLEAN SendStage(PTRANSFER_CONTEXT Transfer, PIRP Irp, NTSTATUS *Status)
{
	PDEVICE_CONTEXT Context = Transfer->Device;
	PIO_STACK_LOCATION Next = IoGetNextIrpStackLocation(Irp);

	if (!BeginStageSend(Context))
		return FALSE;
	Next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
	Next->Parameters.Others.Argument1 = Transfer->Urb;
	Next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
	IoSetCompletionRoutine(Irp, TransferStageComplete, Transfer, TRUE, TRUE, TRUE);
	*Status = IoCallDriver(Context->LowerDevice, Irp);
	EndStageSend(Context);
	return TRUE;
}

/*
 * The request's reference goes last: a removal waiting for the device's I/O
 * to drain may go on, and the driver unload, as soon as it is dropped.
 */
static void FinishTransfer(PTRANSFER_CONTEXT Transfer)
{
	PDEVICE_CONTEXT Context = Transfer->Device;

	ExFreePool(Transfer->Urb);
	IoFreeMdl(Transfer->StageMdl);
	ExFreePool(Transfer);
	DropIoRef(Context);
}

/*
 * One URB and one MDL, sized for the whole range, serve every stage, so that
 * no stage allocates. The direction is the request's: a read is an IN
 * transfer, a write an OUT transfer, whatever the endpoint says.
 */
static NTSTATUS PrepareTransfer(PTRANSFER_CONTEXT Transfer, PDEVICE_CONTEXT Context, PIRP Irp,
				PUSBD_PIPE_INFORMATION Pipe, ULONG Total)
{
	struct _URB_BULK_OR_INTERRUPT_TRANSFER *Request;
	PUCHAR Va = (PUCHAR)MmGetMdlVirtualAddress(Irp->MdlAddress);
	BOOLEAN Read = IoGetCurrentIrpStackLocation(Irp)->MajorFunction == IRP_MJ_READ;
	PMDL Mdl;

	Mdl = IoAllocateMdl(Va, Total, FALSE, FALSE, NULL);
	if (!Mdl)
		return STATUS_INSUFFICIENT_RESOURCES;
	Request = (struct _URB_BULK_OR_INTERRUPT_TRANSFER *)ExAllocatePoolWithTag(
		NonPagedPool, sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER), POOL_TAG);
	if (!Request) {
		IoFreeMdl(Mdl);
		return STATUS_INSUFFICIENT_RESOURCES;
	}

	/* The header's status and device handle and the host controller area are the bus's. */
	Request->Hdr.Length = sizeof(*Request);
	Request->Hdr.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
	Request->PipeHandle = Pipe->PipeHandle;
	Request->TransferFlags = Read ? USBD_SHORT_TRANSFER_OK | USBD_TRANSFER_DIRECTION_IN
				      : USBD_SHORT_TRANSFER_OK;
	Request->TransferBuffer = NULL;
	Request->TransferBufferMDL = Mdl;
	Request->UrbLink = NULL;

	Transfer->Urb = (PURB)Request;
	Transfer->StageMdl = Mdl;
	Transfer->Remaining = Total;
	Transfer->Transferred = 0;
	Transfer->NextVa = Va;
	Transfer->Device = Context;
	BuildStage(Transfer, Irp);
	return STATUS_SUCCESS;
}

/* A send that failed for another reason than a cancel or a gone device may have halted the pipe. */
static void RecoverFailedSend(PDEVICE_OBJECT DeviceObject, PUSBD_PIPE_INFORMATION Pipe,
			      NTSTATUS Status)
{
	if (NT_SUCCESS(Status) || Status == STATUS_CANCELLED || Status == STATUS_DEVICE_NOT_CONNECTED)
		return;
	if (!NT_SUCCESS(ResetPipe(DeviceObject, Pipe)))
		ResetDevice(DeviceObject);
}

static NTSTATUS StartTransfer(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
	PDEVICE_CONTEXT Context = (PDEVICE_CONTEXT)DeviceObject->DeviceExtension;
	PUSBD_PIPE_INFORMATION Pipe;
	PTRANSFER_CONTEXT Transfer;
	NTSTATUS Status;
	ULONG Total;

	if (Context->PnpState != StateWorking)
		return CompleteRequest(Irp, STATUS_INVALID_DEVICE_STATE);
	Pipe = PipeOfHandle(Context, IoGetCurrentIrpStackLocation(Irp)->FileObject);
	if (!Pipe || (Pipe->PipeType != UsbdPipeTypeBulk && Pipe->PipeType != UsbdPipeTypeInterrupt))
		return CompleteRequest(Irp, STATUS_INVALID_HANDLE);
	Transfer = (PTRANSFER_CONTEXT)ExAllocatePoolWithTag(NonPagedPool, sizeof(TRANSFER_CONTEXT),
							     POOL_TAG);
	if (!Transfer)
		return CompleteRequest(Irp, STATUS_INSUFFICIENT_RESOURCES);

	/* The byte count is the MDL's; the length in the stack location is not read. */
	Total = Irp->MdlAddress ? MmGetMdlByteCount(Irp->MdlAddress) : 0;
	Status = STATUS_SUCCESS;
	if (Total == 0)
		goto free_transfer;
	Status = STATUS_INVALID_PARAMETER;
	if (Total > MAX_TRANSFER_TOTAL)
		goto free_transfer;
	Status = PrepareTransfer(Transfer, Context, Irp, Pipe, Total);
	if (!NT_SUCCESS(Status))
		goto free_transfer;

	/* The request's own reference, dropped when its last stage ends. */
	IoMarkIrpPending(Irp);
	AddIoRef(Context);
	if (SendStage(Transfer, Irp, &Status)) {
		RecoverFailedSend(DeviceObject, Pipe, Status);
		return STATUS_PENDING;
	}
	/* The device was withdrawn since the state test: the request never reached the bus. */
	FinishTransfer(Transfer);
	Irp->IoStatus.Status = STATUS_INVALID_DEVICE_STATE;
	Irp->IoStatus.Information = 0;
	IoCompleteRequest(Irp, IO_NO_INCREMENT);
	return STATUS_PENDING;

free_transfer:
	ExFreePool(Transfer);
	return CompleteRequest(Irp, Status);
}

/*
 * Besides the reference that a request in flight holds from its first send to
 * its end, the dispatch holds one of its own until it returns: so the pipe
 * table stays while the request is built and while a failed first send is
 * recovered, when the request itself may have ended already.
 */
NTSTATUS NTAPI DispatchReadWrite(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
	PDEVICE_CONTEXT Context = (PDEVICE_CONTEXT)DeviceObject->DeviceExtension;
	NTSTATUS Status;

	/* Refused at once outside StateWorking; else not while an idle request is out. */
	if (Context->PnpState != StateWorking)
		return CompleteRequest(Irp, STATUS_INVALID_DEVICE_STATE);
	WaitForIdleRequest(Context);
	AddIoRef(Context);
	/* A device powering down or asleep gets nothing: the caller hears so at once. */
	if (DeviceServesIo(Context))
		Status = StartTransfer(DeviceObject, Irp);
	else
		Status = CompleteRequest(Irp, STATUS_POWER_STATE_INVALID);
	DropIoRef(Context);
	return Status;
}

/*
 * Runs as each stage completes, at up to DISPATCH_LEVEL, and sends the next
 * one from here. The dispatch marked the request pending before its first
 * send, so completion may go on from here without marking it again.
 */
NTSTATUS NTAPI TransferStageComplete(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context)
{
	PTRANSFER_CONTEXT Transfer = (PTRANSFER_CONTEXT)Context;
	NTSTATUS Status = Irp->IoStatus.Status;
	ULONG Asked;
	ULONG Moved;

	UNREFERENCED_PARAMETER(DeviceObject);

	/* A failed stage reports no bytes, not even those of the stages before it. */
	if (!NT_SUCCESS(Status))
		goto finish;
	Asked = MmGetMdlByteCount(Transfer->StageMdl);
	Moved = Transfer->Urb->UrbBulkOrInterruptTransfer.TransferBufferLength;
	ASSERT(Moved <= Asked);
	Transfer->Transferred += Moved;
	ASSERT(Transfer->Transferred <= MmGetMdlByteCount(Irp->MdlAddress));

	/*
	 * A short stage ends the request as a short packet ends a transfer: the
	 * bytes moved so far are contiguous from the start of the buffer, and the
	 * next stage would leave a gap where this one fell short.
	 */
	if (Transfer->Remaining == 0 || Moved < Asked) {
		Irp->IoStatus.Information = Transfer->Transferred;
		goto finish;
	}
	MmPrepareMdlForReuse(Transfer->StageMdl);
	BuildStage(Transfer, Irp);
	/* A send that fails comes back here as a failed stage. */
	if (SendStage(Transfer, Irp, &Status))
		return STATUS_MORE_PROCESSING_REQUIRED;
	/* The device was withdrawn: the request ends here, without its bytes. */
	Status = STATUS_INVALID_DEVICE_STATE;
	Irp->IoStatus.Status = Status;
	Irp->IoStatus.Information = 0;

finish:
	FinishTransfer(Transfer);
	return Status;
}

static NTSTATUS CopyConfigDescriptor(PDEVICE_CONTEXT Context, PIRP Irp, PULONG_PTR Information)
{
	ULONG OutputLength =
		IoGetCurrentIrpStackLocation(Irp)->Parameters.DeviceIoControl.OutputBufferLength;
	ULONG Length;

	if (!Context->ConfigDescriptor)
		return STATUS_UNSUCCESSFUL;
	/* The start made sure that wTotalLength is the size of the stored block. */
	Length = Context->ConfigDescriptor->wTotalLength;
	if (OutputLength < Length)
		return STATUS_BUFFER_TOO_SMALL;
	RtlCopyMemory(Irp->AssociatedIrp.SystemBuffer, Context->ConfigDescriptor, Length);
	*Information = Length;
	return STATUS_SUCCESS;
}

static NTSTATUS ServeControlCode(PDEVICE_OBJECT DeviceObject, PIRP Irp, PULONG_PTR Information)
{
	PDEVICE_CONTEXT Context = (PDEVICE_CONTEXT)DeviceObject->DeviceExtension;
	PIO_STACK_LOCATION Stack = IoGetCurrentIrpStackLocation(Irp);
	PUSBD_PIPE_INFORMATION Pipe;

	switch (Stack->Parameters.DeviceIoControl.IoControlCode) {
	case IOCTL_GET_CONFIG_DESCRIPTOR:
		return CopyConfigDescriptor(Context, Irp, Information);
	case IOCTL_RESET_DEVICE:
		if (!DeviceServesIo(Context))
			return STATUS_POWER_STATE_INVALID;
		return ResetDevice(DeviceObject);
	case IOCTL_RESET_PIPE:
		Pipe = PipeOfHandle(Context, Stack->FileObject);
		if (!Pipe)
			return STATUS_INVALID_PARAMETER;
		if (!DeviceServesIo(Context))
			return STATUS_POWER_STATE_INVALID;
		return ResetPipe(DeviceObject, Pipe);
	default:
		return STATUS_INVALID_DEVICE_REQUEST;
	}
}

NTSTATUS NTAPI DispatchDeviceControl(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
	PDEVICE_CONTEXT Context = (PDEVICE_CONTEXT)DeviceObject->DeviceExtension;
	ULONG_PTR Information = 0;
	NTSTATUS Status = STATUS_INVALID_DEVICE_STATE;

	if (Context->PnpState == StateRemoved)
		return CompleteRequest(Irp, STATUS_INVALID_DEVICE_STATE);
	if (Context->PnpState == StateWorking)
		WaitForIdleRequest(Context);
	/* The reference first, then the state: see the top of this file. */
	AddIoRef(Context);
	if (Context->PnpState == StateWorking)
		Status = ServeControlCode(DeviceObject, Irp, &Information);
	Irp->IoStatus.Status = Status;
	Irp->IoStatus.Information = Information;
	IoCompleteRequest(Irp, IO_NO_INCREMENT);
	DropIoRef(Context);
	return Status;
}

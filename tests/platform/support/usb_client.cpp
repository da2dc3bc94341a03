/*
 * Sends URBs and other internal control requests to a device's physical device object on behalf of
 * the tests, and records how each asynchronous one ended. Start allocates an IRP and sends it,
 * RecordCompletion fills the shared AsyncRequest and signals its event, and Wait blocks on that
 * event before it frees the IRP, so a started request must be waited for while its record is still
 * alive. The request builders return zeroed pool blocks that the caller keeps until the request
 * has completed. SelectFirstConfiguration combines them into the reads and the selection that
 * produce usable pipe handles.
 */
#include "tests/platform/support/usb_client.h"

#include <cassert>
#include <cstring>

#include "platform/ke/clock.h"
#include "platform/ke/scheduler.h"
#include "tests/support/submit_and_wait.h"
#include "tests/support/wait_for.h"

namespace tk::usb::fixture {
namespace {

constexpr ULONG kTestTag = 0x74736554; // "Test"

NTSTATUS NTAPI RecordCompletion(PDEVICE_OBJECT, PIRP irp, PVOID context) {
  auto& request = *static_cast<AsyncRequest*>(context);
  request.completed = true;
  request.completedInsideCall = !request.sent;
  request.status = irp->IoStatus.Status;
  request.completionIrql = KeGetCurrentIrql();
  request.completionContext = CurrentContext().Kind();
  request.completionTime = CurrentMachine().Clock().Now();
  request.completionPoint = CurrentMachine().Scheduler().PreemptionPoints();
  // Signalled last: once the event is set, the waiter may run, free the IRP and drop the record.
  KeSetEvent(&request.done, IO_NO_INCREMENT, FALSE);
  // The request is the client's own: it frees it after the wait.
  return STATUS_MORE_PROCESSING_REQUIRED;
}

} // namespace

PoolBuffer::PoolBuffer(std::size_t size)
    : data_(static_cast<std::uint8_t*>(ExAllocatePoolWithTag(NonPagedPool, size, kTestTag))),
      size_(size) {
  assert(data_ && "the test's pool block");
  // PipeRequest relies on this, since it writes three fields and leaves the rest zero.
  std::memset(data_, 0, size);
}

PoolBuffer::~PoolBuffer() { ExFreePool(data_); }

NTSTATUS BusClient::Call(ULONG ioControlCode, PVOID argument1) {
  return support::SubmitAndWait(physicalDevice_, ioControlCode, argument1);
}

std::unique_ptr<AsyncRequest> BusClient::Start(ULONG ioControlCode, PVOID argument1,
                                               PVOID type3InputBuffer, ULONG inputLength,
                                               SendAs sendAs) {
  auto request = std::make_unique<AsyncRequest>();
  // A notification event stays signalled, so Wait also returns when the request completed before
  // Wait was called.
  KeInitializeEvent(&request->done, NotificationEvent, FALSE);
  request->irp = IoAllocateIrp(physicalDevice_->StackSize, FALSE);
  assert(request->irp && "the test's request");
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(request->irp);
  next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
  next->Parameters.DeviceIoControl.IoControlCode = ioControlCode;
  next->Parameters.DeviceIoControl.InputBufferLength = inputLength;
  next->Parameters.DeviceIoControl.Type3InputBuffer = type3InputBuffer;
  // Parameters is a union, and Argument1 shares its storage with the output length, which Start
  // leaves unset. The control code and the input fields lie beyond it and survive.
  if (argument1)
    next->Parameters.Others.Argument1 = argument1;
  IoSetCompletionRoutine(request->irp, RecordCompletion, request.get(), TRUE, TRUE, TRUE);
  // No driver has set a cancel routine yet, so this only marks the IRP as cancelled.
  if (sendAs == SendAs::CancelledBeforeSending)
    IoCancelIrp(request->irp);
  request->returned = IoCallDriver(physicalDevice_, request->irp);
  // Set only after the call returns; a completion that ran during the call saw false and recorded
  // completedInsideCall.
  request->sent = true;
  return request;
}

NTSTATUS BusClient::Wait(AsyncRequest& request) {
  KeWaitForSingleObject(&request.done, Executive, KernelMode, FALSE, nullptr);
  IoFreeIrp(request.irp);
  request.irp = nullptr;
  return request.status;
}

std::unique_ptr<PoolBuffer> DescriptorRequest(UCHAR type, UCHAR index, PVOID buffer, ULONG length) {
  // The block is smaller than the whole URB union, so only the header and the descriptor request
  // member may be touched through As<URB>().
  auto block = std::make_unique<PoolBuffer>(sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST));
  UsbBuildGetDescriptorRequest(block->As<URB>(), sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST), type,
                               index, 0, buffer, nullptr, length, nullptr);
  return block;
}

std::unique_ptr<PoolBuffer> TransferRequest(USBD_PIPE_HANDLE pipe, PVOID buffer, ULONG length,
                                           ULONG flags) {
  auto block = std::make_unique<PoolBuffer>(sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER));
  UsbBuildInterruptOrBulkTransferRequest(block->As<URB>(),
                                         sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER), pipe,
                                         buffer, nullptr, length, flags, nullptr);
  return block;
}

std::unique_ptr<PoolBuffer> PipeRequest(USHORT function, USBD_PIPE_HANDLE pipe) {
  auto block = std::make_unique<PoolBuffer>(sizeof(struct _URB_PIPE_REQUEST));
  URB* urb = block->As<URB>();
  urb->UrbHeader.Length = sizeof(struct _URB_PIPE_REQUEST);
  urb->UrbHeader.Function = function;
  urb->UrbPipeRequest.PipeHandle = pipe;
  return block;
}

Selection::~Selection() {
  // Null when a descriptor read failed before the request was built.
  if (urb)
    ExFreePool(urb);
}

std::unique_ptr<Selection> SelectFirstConfiguration(BusClient& client,
                                                    const std::function<void(URB&)>& adjust) {
  auto selection = std::make_unique<Selection>();
  // The first read fetches only the header, whose wTotalLength sizes the second. After a failure
  // in either read urb stays null, so callers check status before they ask for pipes.
  PoolBuffer header(sizeof(USB_CONFIGURATION_DESCRIPTOR));
  auto read = DescriptorRequest(USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, header.data(),
                                sizeof(USB_CONFIGURATION_DESCRIPTOR));
  selection->status = client.Submit(*read->As<URB>());
  if (!NT_SUCCESS(selection->status))
    return selection;
  const USHORT total = header.As<USB_CONFIGURATION_DESCRIPTOR>()->wTotalLength;
  selection->descriptor = std::make_unique<PoolBuffer>(total);
  read = DescriptorRequest(USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, selection->descriptor->data(), total);
  selection->status = client.Submit(*read->As<URB>());
  if (!NT_SUCCESS(selection->status))
    return selection;
  auto* configuration = selection->descriptor->As<USB_CONFIGURATION_DESCRIPTOR>();
  std::vector<USBD_INTERFACE_LIST_ENTRY> list;
  // Interface numbers may have gaps: with two interfaces numbered 0 and 3, the loop skips 1 and 2
  // and stops after 3. The upper bound ends it when the descriptor promises more interfaces than
  // it holds.
  for (LONG number = 0; number <= 0xFF && list.size() < configuration->bNumInterfaces; ++number) {
    PUSB_INTERFACE_DESCRIPTOR interface =
        USBD_ParseConfigurationDescriptorEx(configuration, configuration, number, 0, -1, -1, -1);
    if (interface)
      list.push_back({interface, nullptr});
  }
  // The entry with a null descriptor ends the list for the USBD library.
  list.push_back({nullptr, nullptr});
  selection->urb = USBD_CreateConfigurationRequestEx(configuration, list.data());
  if (adjust)
    adjust(*selection->urb);
  selection->status = client.Submit(*selection->urb);
  return selection;
}

void Sleep(std::int64_t duration) { support::WaitFor(duration); }

UsbMachine::UsbMachine(MachineConfig config, UsbBusConfig busConfig)
    : machine(config), bus(machine.Component<UsbBus>()) {
  bus.Config() = busConfig;
}

} // namespace tk::usb::fixture

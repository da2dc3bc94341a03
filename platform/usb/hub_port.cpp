#include "platform/usb/hub_port.h"

#include <algorithm>
#include <cassert>
#include <cstring>

#include "platform/bench/machine.h"
#include "platform/ke/trace.h"
#include "platform/pnp/pnp_manager.h"
#include "platform/usb/endpoint_queue.h"
#include "platform/usb/unfilled_bytes.h"
#include "platform/usb/usb_bus.h"
#include "platform/usb/usbd_status.h"

namespace tk::usb {
namespace {

NTSTATUS CompleteIrp(PIRP irp, NTSTATUS status) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = 0;
  IofCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

NTSTATUS CompleteUrb(PIRP irp, PURB urb, USBD_STATUS status) {
  urb->UrbHeader.Status = status;
  return CompleteIrp(irp, NtStatusFromUsbd(status));
}

// Setup, the data stage's packets, status.
std::uint32_t ControlPackets(std::uint32_t dataLength, std::uint16_t maxPacketSize0) {
  return 2 + (dataLength + maxPacketSize0 - 1) / maxPacketSize0;
}

std::uint16_t MaxPacketSize0(const UsbDevice& device) {
  // bMaxPacketSize0 is one of 8, 16, 32 and 64; a device that says less is read as 8.
  const Bytes& descriptor = device.DeviceDescriptor();
  if (descriptor.size() <= offsetof(USB_DEVICE_DESCRIPTOR, bMaxPacketSize0))
    return 8;
  return std::max<std::uint16_t>(descriptor[offsetof(USB_DEVICE_DESCRIPTOR, bMaxPacketSize0)], 8);
}

} // namespace

HubPort::HubPort(UsbBus& bus, std::uint32_t number, std::unique_ptr<UsbDevice> device)
    : bus_(bus), number_(number), device_(std::move(device)), configuration_(number) {
  controlQueue_ = &bus_.Controller().OpenQueue(*device_, 0, EndpointType::Control,
                                               MaxPacketSize0(*device_), 0);
  device_->SetReadyHandler([this](std::uint8_t address) {
    bus_.Controller().EndpointReady(*device_, address);
  });
}

HubPort::~HubPort() {
  assert(requests_.empty() && "a port goes only once its requests are out");
  Clock& clock = bus_.OwnerMachine().Clock();
  if (idleEvent_)
    clock.Cancel(*idleEvent_);
  for (Clock::EventId event : resetEvents_)
    clock.Cancel(event);
  if (device_)
    CloseQueues();
}

void HubPort::SetPhysicalDevice(PDEVICE_OBJECT physicalDevice, DeviceNode* node) {
  physicalDevice_ = physicalDevice;
  node_ = node;
}

std::unique_ptr<UsbDevice> HubPort::TakeDevice() {
  assert(!connected_ && "a device is taken from a port it has left");
  return std::move(device_);
}

// ---------------------------------------------------------------------------------------------
// The internal control requests.

NTSTATUS HubPort::DispatchInternalDeviceControl(PDEVICE_OBJECT, PIRP irp) {
  PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
  const ULONG code = location->Parameters.DeviceIoControl.IoControlCode;
  switch (code) {
  case IOCTL_INTERNAL_USB_SUBMIT_URB:
    return SubmitUrb(irp, static_cast<PURB>(location->Parameters.Others.Argument1));
  case IOCTL_INTERNAL_USB_GET_PORT_STATUS:
    return GetPortStatus(irp, static_cast<PULONG>(location->Parameters.Others.Argument1));
  case IOCTL_INTERNAL_USB_RESET_PORT:
    return ResetPort(irp);
  case IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION:
    return SubmitIdleNotification(irp, location);
  }
  // A hub answers the internal codes it does not know as not supported.
  return CompleteIrp(irp, STATUS_NOT_SUPPORTED);
}

NTSTATUS HubPort::SubmitUrb(PIRP irp, PURB urb) {
  if (!urb)
    return CompleteIrp(irp, STATUS_INVALID_PARAMETER);
  TraceF("usb: port %u URB function %04X", number_, urb->UrbHeader.Function);
  if (!connected_)
    return CompleteUrb(irp, urb, USBD_STATUS_DEVICE_GONE);
  if (requests_.size() == kMaxRequests)
    return CompleteUrb(irp, urb, kUsbdStatusInsufficientResources);
  switch (urb->UrbHeader.Function) {
  case URB_FUNCTION_SELECT_CONFIGURATION:
    return SelectConfiguration(irp, urb);
  case URB_FUNCTION_ABORT_PIPE:
    return AbortPipe(irp, urb);
  case URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER:
    return BulkOrInterruptTransfer(irp, urb);
  case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE:
    return GetDescriptor(irp, urb);
  case URB_FUNCTION_RESET_PIPE:
    return ResetPipe(irp, urb);
  }
  return CompleteUrb(irp, urb, USBD_STATUS_INVALID_URB_FUNCTION);
}

NTSTATUS HubPort::SelectConfiguration(PIRP irp, PURB urb) {
  struct _URB_SELECT_CONFIGURATION& request = urb->UrbSelectConfiguration;
  // Interfaces without endpoints make a request shorter than the record with its one pipe; the
  // entries themselves are checked against the length below.
  if (request.Hdr.Length < offsetof(struct _URB_SELECT_CONFIGURATION, Interface))
    return CompleteUrb(irp, urb, USBD_STATUS_INVALID_PARAMETER);
  std::vector<DeviceConfiguration::InterfacePlan> plans;
  if (request.ConfigurationDescriptor) {
    const USBD_STATUS checked = DeviceConfiguration::Check(request, plans);
    if (!USBD_SUCCESS(checked))
      return CompleteUrb(irp, urb, checked);
  }
  if (!enabled_)
    return CompleteUrb(irp, urb, USBD_STATUS_DEV_NOT_RESPONDING);
  const ScriptedAnswer answer = device_->Script(UsbDevice::kControlEndpoint).Next();
  if (answer.kind == ScriptedAnswer::Kind::Unplug) {
    Unplug();
    return CompleteUrb(irp, urb, USBD_STATUS_DEVICE_GONE);
  }
  BusRequest& set = NewNoDataControlRequest(irp, urb, answer);
  const UCHAR value = request.ConfigurationDescriptor
                          ? request.ConfigurationDescriptor->bConfigurationValue
                          : UCHAR{0};
  // The device takes SET_CONFIGURATION only for a value it has; the bus changes nothing then.
  if (USBD_SUCCESS(set.usbdStatus) && answer.kind != ScriptedAnswer::Kind::NeverAnswer) {
    if (!device_->SetConfiguration(value)) {
      set.usbdStatus = kUsbdStatusSetConfigFailed;
    } else {
      // The pipes of the configuration it leaves go with it, and their transfers end.
      for (Pipe& pipe : configuration_.Pipes())
        AbandonQueued(pipe.queue, USBD_STATUS_CANCELED);
      if (request.ConfigurationDescriptor)
        configuration_.Select(request, plans, *device_, bus_.Controller());
      else
        configuration_.Clear(bus_.Controller());
    }
  }
  return Start(set, *controlQueue_);
}

NTSTATUS HubPort::GetDescriptor(PIRP irp, PURB urb) {
  struct _URB_CONTROL_DESCRIPTOR_REQUEST& request = urb->UrbControlDescriptorRequest;
  if (request.Hdr.Length != sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST))
    return CompleteUrb(irp, urb, USBD_STATUS_INVALID_PARAMETER);
  std::uint8_t* buffer = nullptr;
  if (!MapBuffer(request.TransferBuffer, request.TransferBufferMDL, request.TransferBufferLength,
                 buffer))
    return CompleteUrb(irp, urb, USBD_STATUS_INVALID_PARAMETER);
  if (!enabled_)
    return CompleteUrb(irp, urb, USBD_STATUS_DEV_NOT_RESPONDING);
  const ScriptedAnswer answer = device_->Script(UsbDevice::kControlEndpoint).Next();
  if (answer.kind == ScriptedAnswer::Kind::Unplug) {
    Unplug();
    return CompleteUrb(irp, urb, USBD_STATUS_DEVICE_GONE);
  }
  BusRequest& read = NewRequest(BusRequest::Kind::Control, irp, urb);
  read.answer = answer;
  read.direction = BusRequest::Direction::In;
  read.buffer = buffer;
  read.length = request.TransferBufferLength;
  read.usbdStatus = USBD_STATUS_SUCCESS;
  std::optional<Bytes> descriptor =
      device_->GetDescriptor(request.DescriptorType, request.Index);
  if (answer.kind == ScriptedAnswer::Kind::Stall || !descriptor) {
    read.usbdStatus = USBD_STATUS_STALL_PID;
  } else if (answer.kind == ScriptedAnswer::Kind::Error) {
    read.usbdStatus = answer.usbdStatus;
  } else {
    std::size_t length = std::min<std::size_t>(read.length, descriptor->size());
    if (answer.kind == ScriptedAnswer::Kind::Short)
      length = std::min<std::size_t>(length, answer.length);
    read.data.assign(descriptor->begin(), descriptor->begin() + static_cast<std::ptrdiff_t>(length));
  }
  read.controlPackets = ControlPackets(static_cast<std::uint32_t>(read.data.size()),
                                       controlQueue_->maxPacketSize);
  return Start(read, *controlQueue_);
}

NTSTATUS HubPort::BulkOrInterruptTransfer(PIRP irp, PURB urb) {
  struct _URB_BULK_OR_INTERRUPT_TRANSFER& request = urb->UrbBulkOrInterruptTransfer;
  if (request.Hdr.Length != sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER))
    return CompleteUrb(irp, urb, USBD_STATUS_INVALID_PARAMETER);
  Pipe* pipe = configuration_.Find(request.PipeHandle);
  if (!pipe)
    return CompleteUrb(irp, urb, USBD_STATUS_INVALID_PIPE_HANDLE);
  // Control and isochronous pipes have functions of their own.
  if (pipe->type != EndpointType::Bulk && pipe->type != EndpointType::Interrupt)
    return CompleteUrb(irp, urb, USBD_STATUS_INVALID_PARAMETER);
  // Before Windows XP the bus refuses a transfer larger than the pipe's MaximumTransferSize,
  // the size the driver chose at selection; from XP on the value is kept and reported back,
  // and the bus splits a longer transfer itself.
  if (bus_.OwnerMachine().Config().kernelLevel < KernelLevel::WindowsXp &&
      request.TransferBufferLength > pipe->maximumTransferSize)
    return CompleteUrb(irp, urb, USBD_STATUS_INVALID_PARAMETER);
  std::uint8_t* buffer = nullptr;
  if (!MapBuffer(request.TransferBuffer, request.TransferBufferMDL, request.TransferBufferLength,
                 buffer))
    return CompleteUrb(irp, urb, USBD_STATUS_INVALID_PARAMETER);
  if (!enabled_)
    return CompleteUrb(irp, urb, USBD_STATUS_DEV_NOT_RESPONDING);
  const ScriptedAnswer answer = device_->Script(pipe->endpointAddress).Next();
  if (answer.kind == ScriptedAnswer::Kind::Unplug) {
    Unplug();
    return CompleteUrb(irp, urb, USBD_STATUS_DEVICE_GONE);
  }
  BusRequest& transfer = NewRequest(BusRequest::Kind::Data, irp, urb);
  // The direction is the request's, whatever the endpoint's: a write to an IN endpoint goes
  // out to an endpoint the device does not have.
  const bool in = (request.TransferFlags & USBD_TRANSFER_DIRECTION_IN) != 0;
  transfer.direction = in ? BusRequest::Direction::In : BusRequest::Direction::Out;
  transfer.endpointAddress = static_cast<std::uint8_t>((pipe->endpointAddress & 0x0F) | (in ? 0x80 : 0));
  transfer.buffer = buffer;
  transfer.length = request.TransferBufferLength;
  transfer.shortTransferOk = (request.TransferFlags & USBD_SHORT_TRANSFER_OK) != 0;
  transfer.answer = answer;
  if (answer.kind == ScriptedAnswer::Kind::Short && !in)
    transfer.answer = ScriptedAnswer::Normal();
  return Start(transfer, *pipe->queue);
}

NTSTATUS HubPort::AbortPipe(PIRP irp, PURB urb) {
  struct _URB_PIPE_REQUEST& request = urb->UrbPipeRequest;
  if (request.Hdr.Length != sizeof(struct _URB_PIPE_REQUEST))
    return CompleteUrb(irp, urb, USBD_STATUS_INVALID_PARAMETER);
  Pipe* pipe = configuration_.Find(request.PipeHandle);
  if (!pipe)
    return CompleteUrb(irp, urb, USBD_STATUS_INVALID_PIPE_HANDLE);
  BusRequest& abort = NewRequest(BusRequest::Kind::Answer, irp, urb);
  abort.usbdStatus = USBD_STATUS_SUCCESS;
  if (!bus_.CompleteInCaller()) {
    // Behind the aborted transfers in the DPC's list, so that every one of them has completed
    // before the abort does.
    AbandonQueued(pipe->queue, USBD_STATUS_CANCELED);
    Pend(abort);
    bus_.Controller().Complete(abort);
    return STATUS_PENDING;
  }
  std::vector<BusRequest*> ended = bus_.Controller().TakeFinished(*pipe->queue);
  for (auto& [id, owned] : requests_) {
    BusRequest& transfer = *owned;
    if (transfer.queue == pipe->queue && bus_.Controller().Remove(transfer)) {
      transfer.usbdStatus = USBD_STATUS_CANCELED;
      transfer.finished = true;
      ended.push_back(&transfer);
    }
  }
  for (BusRequest* transfer : ended)
    Deliver(*transfer);
  return Complete(abort);
}

NTSTATUS HubPort::ResetPipe(PIRP irp, PURB urb) {
  struct _URB_PIPE_REQUEST& request = urb->UrbPipeRequest;
  if (request.Hdr.Length != sizeof(struct _URB_PIPE_REQUEST))
    return CompleteUrb(irp, urb, USBD_STATUS_INVALID_PARAMETER);
  Pipe* pipe = configuration_.Find(request.PipeHandle);
  if (!pipe)
    return CompleteUrb(irp, urb, USBD_STATUS_INVALID_PIPE_HANDLE);
  if (!enabled_)
    return CompleteUrb(irp, urb, USBD_STATUS_DEV_NOT_RESPONDING);
  // The bus clears the endpoint's halt on the device (CLEAR_FEATURE on the default pipe) and
  // restarts its own queue of the pipe.
  const ScriptedAnswer answer = device_->Script(UsbDevice::kControlEndpoint).Next();
  if (answer.kind == ScriptedAnswer::Kind::Unplug) {
    Unplug();
    return CompleteUrb(irp, urb, USBD_STATUS_DEVICE_GONE);
  }
  BusRequest& reset = NewNoDataControlRequest(irp, urb, answer);
  if (USBD_SUCCESS(reset.usbdStatus) && answer.kind != ScriptedAnswer::Kind::NeverAnswer) {
    device_->ClearHalt(pipe->endpointAddress);
    bus_.Controller().ClearHalt(*pipe->queue);
  }
  return Start(reset, *controlQueue_);
}

NTSTATUS HubPort::GetPortStatus(PIRP irp, PULONG portStatus) {
  if (!portStatus)
    return CompleteIrp(irp, STATUS_INVALID_PARAMETER);
  if (!connected_)
    return CompleteIrp(irp, STATUS_DEVICE_NOT_CONNECTED);
  BusRequest& query = NewRequest(BusRequest::Kind::Answer, irp, nullptr);
  query.ntStatus = STATUS_SUCCESS;
  if (std::optional<NTSTATUS> scripted = ScriptedPortAnswer(IOCTL_INTERNAL_USB_GET_PORT_STATUS)) {
    query.ntStatus = *scripted;
  } else {
    *portStatus = USBD_PORT_CONNECTED | (enabled_ ? USBD_PORT_ENABLED : 0);
  }
  return Answer(query);
}

NTSTATUS HubPort::ResetPort(PIRP irp) {
  if (!connected_)
    return CompleteIrp(irp, STATUS_DEVICE_NOT_CONNECTED);
  BusRequest& reset = NewRequest(BusRequest::Kind::Answer, irp, nullptr);
  reset.ntStatus = STATUS_SUCCESS;
  if (std::optional<NTSTATUS> scripted = ScriptedPortAnswer(IOCTL_INTERNAL_USB_RESET_PORT)) {
    reset.ntStatus = *scripted;
    return Answer(reset);
  }
  portResets_++;
  // The reset takes the transfers on the bus with it; the hub then gives the device its
  // address and configuration back, so that the driver's handles stay good.
  for (Pipe& pipe : configuration_.Pipes())
    AbandonQueued(pipe.queue, USBD_STATUS_CANCELED);
  const std::uint8_t value = device_->configurationValue();
  device_->BusReset();
  device_->SetConfiguration(value);
  for (Pipe& pipe : configuration_.Pipes())
    bus_.Controller().ClearHalt(*pipe.queue);
  enabled_ = true;
  if (bus_.CompleteInCaller())
    return Complete(reset);
  Pend(reset);
  Clock& clock = bus_.OwnerMachine().Clock();
  const std::uint32_t id = reset.id;
  resetEvents_.push_back(clock.Schedule(
      clock.Now() + bus_.Config().portResetDuration, "usb port reset done", [this, id] {
        auto found = requests_.find(id);
        assert(found != requests_.end() && "a port reset stays held until it is done");
        bus_.Controller().Complete(*found->second);
      }));
  return STATUS_PENDING;
}

NTSTATUS HubPort::SubmitIdleNotification(PIRP irp, PIO_STACK_LOCATION location) {
  auto* info = static_cast<PUSB_IDLE_CALLBACK_INFO>(location->Parameters.DeviceIoControl.Type3InputBuffer);
  if (!info || location->Parameters.DeviceIoControl.InputBufferLength < sizeof(USB_IDLE_CALLBACK_INFO) ||
      !info->IdleCallback)
    return CompleteIrp(irp, STATUS_INVALID_PARAMETER);
  if (!connected_)
    return CompleteIrp(irp, STATUS_DEVICE_NOT_CONNECTED);
  // One idle request per device at a time.
  if (idle_)
    return CompleteIrp(irp, STATUS_DEVICE_BUSY);
  IdleAnswer answer;
  if (!idleAnswers_.empty()) {
    answer = idleAnswers_.front();
    idleAnswers_.pop_front();
  }
  if (answer.kind == IdleAnswer::Kind::Refuse) {
    BusRequest& refusal = NewRequest(BusRequest::Kind::Answer, irp, nullptr);
    refusal.ntStatus = answer.status;
    return Answer(refusal);
  }
  BusRequest& request = NewRequest(BusRequest::Kind::Idle, irp, nullptr);
  request.idleCallback = info->IdleCallback;
  request.idleContext = info->IdleContext;
  request.ntStatus = STATUS_CANCELLED;
  idle_ = &request;
  if (answer.kind == IdleAnswer::Kind::Callback) {
    Clock& clock = bus_.OwnerMachine().Clock();
    const std::uint32_t id = request.id;
    idleEvent_ = clock.Schedule(clock.Now() + bus_.Config().idleCallbackDelay, "usb idle callback due",
                                [this, id] {
                                  idleEvent_.reset();
                                  bus_.RunOnHub([this, id] { CallIdleCallback(id); });
                                });
  }
  return Pend(request);
}

// On the hub's context: the hub calls the driver back and waits for it to return.
void HubPort::CallIdleCallback(std::uint32_t requestId) {
  auto found = requests_.find(requestId);
  if (found == requests_.end() || idle_ != found->second.get())
    return;
  BusRequest& request = *found->second;
  request.callbackRunning = true;
  idleCallbacks_++;
  TraceF("usb: port %u calls the idle callback", number_);
  request.idleCallback(request.idleContext);
  request.callbackRunning = false;
  // Suspending the port once the device is in a low-power state belongs to the power side.
  if (!request.completeAfterCallback)
    return;
  idle_ = nullptr;
  Deliver(request);
}

// ---------------------------------------------------------------------------------------------
// Pending requests, their completion and cancellation.

// A control transfer without a data stage on the default pipe (SET_CONFIGURATION,
// CLEAR_FEATURE), answered as the device's script says.
BusRequest& HubPort::NewNoDataControlRequest(PIRP irp, PURB urb, const ScriptedAnswer& answer) {
  BusRequest& request = NewRequest(BusRequest::Kind::Control, irp, urb);
  request.answer = answer;
  request.controlPackets = ControlPackets(0, controlQueue_->maxPacketSize);
  request.usbdStatus = USBD_STATUS_SUCCESS;
  if (answer.kind == ScriptedAnswer::Kind::Stall)
    request.usbdStatus = USBD_STATUS_STALL_PID;
  if (answer.kind == ScriptedAnswer::Kind::Error)
    request.usbdStatus = answer.usbdStatus;
  return request;
}

BusRequest& HubPort::NewRequest(BusRequest::Kind kind, PIRP irp, PURB urb) {
  auto request = std::make_unique<BusRequest>();
  request->id = bus_.NextRequestId();
  request->kind = kind;
  request->port = this;
  request->irp = irp;
  request->urb = urb;
  if (urb)
    urb->UrbHeader.Status = USBD_STATUS_PENDING;
  BusRequest& added = *request;
  requests_.emplace(added.id, std::move(request));
  return added;
}

NTSTATUS HubPort::Start(BusRequest& request, EndpointQueue& queue) {
  HostController& controller = bus_.Controller();
  if (!bus_.CompleteInCaller()) {
    controller.Submit(queue, request);
    return Pend(request);
  }
  if (controller.RunInline(queue, request))
    return Complete(request);
  return Pend(request);
}

NTSTATUS HubPort::Answer(BusRequest& request) {
  if (bus_.CompleteInCaller())
    return Complete(request);
  Pend(request);
  bus_.Controller().Complete(request);
  return STATUS_PENDING;
}

NTSTATUS HubPort::Pend(BusRequest& request) {
  PIRP irp = request.irp;
  IoMarkIrpPending(irp);
  irp->Tail.Overlay.DriverContext[0] = &request;
  IoSetCancelRoutine(irp, &HubPort::CancelRoutine);
  // IoCancelIrp came before the cancel routine was set and only set the flag: this path plays
  // the cancel routine's part.
  if (irp->Cancel && IoSetCancelRoutine(irp, nullptr)) {
    if (TakeForCancel(request))
      Complete(request);
    else
      request.cancelRoutineRan = true;
  }
  return STATUS_PENDING;
}

bool HubPort::TakeForCancel(BusRequest& request) {
  if (request.kind == BusRequest::Kind::Idle && idle_ == &request) {
    // The hub is inside the driver's callback: the request ends when the callback returns.
    if (request.callbackRunning) {
      request.completeAfterCallback = true;
      return false;
    }
    idle_ = nullptr;
    if (idleEvent_) {
      bus_.OwnerMachine().Clock().Cancel(*idleEvent_);
      idleEvent_.reset();
    }
    request.taken = true;
    return true;
  }
  if (!bus_.Controller().Remove(request))
    return false;
  request.usbdStatus = USBD_STATUS_CANCELED;
  request.ntStatus = STATUS_CANCELLED;
  request.taken = true;
  return true;
}

void HubPort::OnFinished(BusRequest& request) { Deliver(request); }

void HubPort::Deliver(BusRequest& request) {
  if (!IoSetCancelRoutine(request.irp, nullptr) && !request.cancelRoutineRan) {
    // IoCancelIrp holds the cancel routine and is about to run it: it completes the request.
    request.completeInCancel = true;
    return;
  }
  Complete(request);
}

NTSTATUS HubPort::Complete(BusRequest& request) {
  PIRP irp = request.irp;
  PURB urb = request.urb;
  NTSTATUS status = request.ntStatus;
  if (urb) {
    switch (request.kind) {
    case BusRequest::Kind::Data:
      urb->UrbBulkOrInterruptTransfer.TransferBufferLength = request.moved;
      break;
    case BusRequest::Kind::Control:
      if (urb->UrbHeader.Function == URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE) {
        const ULONG filled = USBD_SUCCESS(request.usbdStatus)
                                 ? static_cast<ULONG>(request.data.size())
                                 : ULONG{0};
        UnpoisonForWrite(request.buffer, filled);
        if (filled != 0)
          std::memcpy(request.buffer, request.data.data(), filled);
        urb->UrbControlDescriptorRequest.TransferBufferLength = filled;
        if (bus_.Config().poisonUnfilledDescriptorBytes)
          PoisonUnfilled(request.buffer, filled, request.length);
      }
      break;
    case BusRequest::Kind::Answer:
    case BusRequest::Kind::Idle:
      break;
    }
    urb->UrbHeader.Status = request.usbdStatus;
    status = NtStatusFromUsbd(request.usbdStatus);
  }
  TraceF("usb: port %u completes request #%u with %08X", number_, request.id,
         static_cast<unsigned>(status));
  requests_.erase(request.id);
  return CompleteIrp(irp, status);
}

void NTAPI HubPort::CancelRoutine(PDEVICE_OBJECT, PIRP irp) {
  auto& request = *static_cast<BusRequest*>(irp->Tail.Overlay.DriverContext[0]);
  HubPort& port = *request.port;
  const KIRQL irql = irp->CancelIrql;
  // Decided before the cancel lock is let go, while nothing else can touch the request.
  bool complete = port.TakeForCancel(request) || request.completeInCancel;
  if (!complete)
    request.cancelRoutineRan = true;
  IoReleaseCancelSpinLock(irql);
  if (complete)
    port.CompleteOnHubOrHere(request);
}

void HubPort::CompleteOnHubOrHere(BusRequest& request) {
  if (bus_.CompleteCancelInside()) {
    Complete(request);
    return;
  }
  const std::uint32_t id = request.id;
  bus_.RunOnHub([this, id] {
    auto found = requests_.find(id);
    assert(found != requests_.end() && "a cancelled request waits for the hub to complete it");
    Complete(*found->second);
  });
}

void HubPort::AbandonQueued(EndpointQueue* queue, std::int32_t usbdStatus) {
  for (auto& [id, owned] : requests_) {
    if (owned->queue == queue)
      bus_.Controller().Abandon(*owned, usbdStatus);
  }
}

// ---------------------------------------------------------------------------------------------
// The port as the test drives it, and its part in PnP.

void HubPort::Unplug() {
  if (!connected_)
    return;
  TraceF("usb: device unplugged from port %u", number_);
  connected_ = false;
  enabled_ = false;
  for (auto& [id, owned] : requests_) {
    BusRequest& request = *owned;
    if (request.taken)
      continue;
    if (request.kind == BusRequest::Kind::Idle) {
      request.ntStatus = STATUS_DEVICE_NOT_CONNECTED;
      if (request.callbackRunning) {
        request.completeAfterCallback = true;
        continue;
      }
      if (idleEvent_) {
        bus_.OwnerMachine().Clock().Cancel(*idleEvent_);
        idleEvent_.reset();
      }
      idle_ = nullptr;
      bus_.Controller().Complete(request);
      continue;
    }
    bus_.Controller().Abandon(request, USBD_STATUS_DEVICE_GONE);
  }
  CloseQueues();
  if (node_)
    bus_.OwnerMachine().Component<PnpManager>().ReportMissing(*node_);
}

void HubPort::CloseQueues() {
  device_->SetReadyHandler(nullptr);
  configuration_.Clear(bus_.Controller());
  if (controlQueue_)
    bus_.Controller().CloseQueue(*controlQueue_);
  controlQueue_ = nullptr;
}

void HubPort::DisablePort() { enabled_ = false; }

void HubPort::FailNextPortRequest(ULONG ioControlCode, NTSTATUS status) {
  portAnswers_[ioControlCode].push_back(status);
}

void HubPort::AnswerNextIdle(IdleAnswer answer) { idleAnswers_.push_back(answer); }

std::optional<NTSTATUS> HubPort::ScriptedPortAnswer(ULONG ioControlCode) {
  auto found = portAnswers_.find(ioControlCode);
  if (found == portAnswers_.end() || found->second.empty())
    return std::nullopt;
  NTSTATUS status = found->second.front();
  found->second.pop_front();
  return status;
}

bool HubPort::MapBuffer(PVOID buffer, PMDL mdl, ULONG length, std::uint8_t*& mapped) {
  mapped = static_cast<std::uint8_t*>(buffer);
  if (mdl) {
    // A bus maps the caller's MDL for the host controller; it must cover the transfer.
    if (length > MmGetMdlByteCount(mdl))
      return false;
    mapped = static_cast<std::uint8_t*>(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority));
  }
  return mapped || length == 0;
}

void HubPort::QueryCapabilities(PDEVICE_OBJECT, DEVICE_CAPABILITIES& capabilities) {
  const PowerCapabilities& power = device_ ? device_->capabilities() : PowerCapabilities::Ordinary();
  for (std::size_t state = 0; state < power.deviceState.size(); ++state)
    capabilities.DeviceState[state] = static_cast<DEVICE_POWER_STATE>(power.deviceState[state]);
  capabilities.SystemWake = static_cast<SYSTEM_POWER_STATE>(power.systemWake);
  capabilities.DeviceWake = static_cast<DEVICE_POWER_STATE>(power.deviceWake);
  capabilities.DeviceD1 = power.deviceD1;
  capabilities.DeviceD2 = power.deviceD2;
  const DeviceState wake = power.deviceWake;
  capabilities.WakeFromD0 = wake >= DeviceState::D0;
  capabilities.WakeFromD1 = wake >= DeviceState::D1 && power.deviceD1;
  capabilities.WakeFromD2 = wake >= DeviceState::D2 && power.deviceD2;
  capabilities.WakeFromD3 = wake >= DeviceState::D3;
  // A USB device can leave at any moment, and must not be pulled without the user's say.
  capabilities.Removable = TRUE;
  capabilities.SurpriseRemovalOK = FALSE;
  capabilities.Address = number_;
  capabilities.UINumber = number_;
}

void HubPort::SurpriseRemoval(PDEVICE_OBJECT) {
  // The device left the bus before the PnP manager heard of it; if it has not, it has now.
  Unplug();
}

void HubPort::RemoveDevice(PDEVICE_OBJECT) {
  if (!device_)
    return;
  // The function driver has let go: the hub closes the device's pipes and ends whatever a
  // driver left behind, and the device goes back to its unconfigured state.
  for (auto& [id, owned] : requests_) {
    if (owned->queue)
      bus_.Controller().Abandon(*owned, USBD_STATUS_DEVICE_GONE);
  }
  if (connected_) {
    configuration_.Clear(bus_.Controller());
    device_->SetConfiguration(0);
  }
}

std::size_t HubPort::DropAll() {
  const std::size_t count = requests_.size();
  for (auto& [id, owned] : requests_)
    bus_.Controller().Remove(*owned);
  requests_.clear();
  idle_ = nullptr;
  return count;
}

} // namespace tk::usb

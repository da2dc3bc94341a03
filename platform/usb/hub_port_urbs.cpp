// The port's answers to the URBs a function driver sends down.
#include <algorithm>
#include <array>

#include "platform/io/request_names.h"
#include "platform/ke/trace.h"
#include "platform/machine/machine.h"
#include "platform/usb/endpoint_queue.h"
#include "platform/usb/hub_port.h"
#include "platform/usb/usb_bus.h"
#include "platform/usb/usbd_status.h"
#include "platform/verifier/verifier.h"

namespace tk::usb {
namespace {

// The standard requests the bus sends for the URBs it answers, and the feature a pipe reset
// clears.
constexpr std::uint8_t kClearFeature = 1;
constexpr std::uint8_t kGetDescriptor = 6;
constexpr std::uint8_t kSetConfiguration = 9;
constexpr std::uint16_t kEndpointHalt = 0;

// A setup packet: bmRequestType, bRequest, wValue, wIndex, wLength, little-endian.
std::array<std::uint8_t, 8> SetupPacket(std::uint8_t requestType, std::uint8_t request,
                                        std::uint16_t value, std::uint16_t index,
                                        std::uint16_t length) {
  return {requestType,
          request,
          static_cast<std::uint8_t>(value),
          static_cast<std::uint8_t>(value >> 8),
          static_cast<std::uint8_t>(index),
          static_cast<std::uint8_t>(index >> 8),
          static_cast<std::uint8_t>(length),
          static_cast<std::uint8_t>(length >> 8)};
}

const char* DescriptorTypeName(UCHAR type) {
  switch (type) {
  case USB_DEVICE_DESCRIPTOR_TYPE:
    return "DEVICE";
  case USB_CONFIGURATION_DESCRIPTOR_TYPE:
    return "CONFIGURATION";
  case USB_STRING_DESCRIPTOR_TYPE:
    return "STRING";
  case USB_INTERFACE_DESCRIPTOR_TYPE:
    return "INTERFACE";
  case USB_ENDPOINT_DESCRIPTOR_TYPE:
    return "ENDPOINT";
  }
  return "type ?";
}

// Setup, the data stage's packets, status.
std::uint32_t ControlPackets(std::uint32_t dataLength, std::uint16_t maxPacketSize0) {
  return 2 + (dataLength + maxPacketSize0 - 1) / maxPacketSize0;
}

} // namespace

NTSTATUS HubPort::SubmitUrb(PIRP irp, PURB urb) {
  if (!urb)
    return CompleteIrp(irp, STATUS_INVALID_PARAMETER);
  if (Tracing())
    TraceF("usb: port %u %s", number_, UrbFunctionText(urb->UrbHeader.Function).c_str());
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

HubPort::DeviceAnswer HubPort::ReachDevice(std::uint8_t endpointAddress) {
  // A disabled or a suspended port passes no packets: the host's transactions time out.
  if (!enabled_ || suspended_)
    return {ScriptedAnswer::Normal(), USBD_STATUS_DEV_NOT_RESPONDING};
  const ScriptedAnswer answer = device_->Script(endpointAddress).Next();
  if (answer.kind == ScriptedAnswer::Kind::Unplug) {
    Unplug();
    return {answer, USBD_STATUS_DEVICE_GONE};
  }
  return {answer, USBD_STATUS_SUCCESS};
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
  const DeviceAnswer reached = ReachDevice(UsbDevice::kControlEndpoint);
  if (!USBD_SUCCESS(reached.failure))
    return CompleteUrb(irp, urb, reached.failure);
  const ScriptedAnswer& answer = reached.answer;
  BusRequest& set = NewNoDataControlRequest(irp, urb, answer);
  const UCHAR value = request.ConfigurationDescriptor
                          ? request.ConfigurationDescriptor->bConfigurationValue
                          : UCHAR{0};
  set.setup = SetupPacket(0x00, kSetConfiguration, value, 0, 0);
  TraceF("usb: port %u SET_CONFIGURATION(%u)", number_, value);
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
  const DeviceAnswer reached = ReachDevice(UsbDevice::kControlEndpoint);
  if (!USBD_SUCCESS(reached.failure))
    return CompleteUrb(irp, urb, reached.failure);
  const ScriptedAnswer& answer = reached.answer;
  BusRequest& read = NewRequest(BusRequest::Kind::Control, irp, urb);
  read.answer = answer;
  read.direction = BusRequest::Direction::In;
  read.buffer = buffer;
  read.length = request.TransferBufferLength;
  read.usbdStatus = USBD_STATUS_SUCCESS;
  TraceF("usb: port %u GET_DESCRIPTOR(%s, %u) wLength %u", number_,
         DescriptorTypeName(request.DescriptorType), request.Index,
         static_cast<unsigned>(request.TransferBufferLength));
  read.setup = SetupPacket(0x80, kGetDescriptor,
                           static_cast<std::uint16_t>(request.DescriptorType << 8 | request.Index),
                           request.LanguageId,
                           static_cast<std::uint16_t>(request.TransferBufferLength));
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
  Pipe* pipe = nullptr;
  const USBD_STATUS named = FindPipe(request, pipe);
  if (!USBD_SUCCESS(named))
    return CompleteUrb(irp, urb, named);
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
  const DeviceAnswer reached = ReachDevice(pipe->endpointAddress);
  if (!USBD_SUCCESS(reached.failure))
    return CompleteUrb(irp, urb, reached.failure);
  BusRequest& transfer = NewRequest(BusRequest::Kind::Data, irp, urb);
  // The direction is the request's, whatever the endpoint's: a write to an IN endpoint goes
  // out to an endpoint the device does not have.
  const bool in = (request.TransferFlags & USBD_TRANSFER_DIRECTION_IN) != 0;
  transfer.direction = in ? BusRequest::Direction::In : BusRequest::Direction::Out;
  transfer.endpointAddress = static_cast<std::uint8_t>((pipe->endpointAddress & 0x0F) | (in ? 0x80 : 0));
  transfer.buffer = buffer;
  transfer.length = request.TransferBufferLength;
  transfer.shortTransferOk = (request.TransferFlags & USBD_SHORT_TRANSFER_OK) != 0;
  transfer.answer = reached.answer;
  if (reached.answer.kind == ScriptedAnswer::Kind::Short && !in)
    transfer.answer = ScriptedAnswer::Normal();
  return Start(transfer, *pipe->queue);
}

NTSTATUS HubPort::AbortPipe(PIRP irp, PURB urb) {
  struct _URB_PIPE_REQUEST& request = urb->UrbPipeRequest;
  Pipe* pipe = nullptr;
  const USBD_STATUS named = FindPipe(request, pipe);
  if (!USBD_SUCCESS(named))
    return CompleteUrb(irp, urb, named);
  BusRequest& abort = NewRequest(BusRequest::Kind::Answer, irp, urb);
  abort.usbdStatus = USBD_STATUS_SUCCESS;
  if (bus_.AbortCompletesFirst()) {
    // The transfers end from the DPC, after the abort has completed.
    if (bus_.CompleteInCaller()) {
      AbandonQueued(pipe->queue, USBD_STATUS_CANCELED);
      return Complete(abort);
    }
    Pend(abort);
    bus_.Controller().Complete(abort);
    AbandonQueued(pipe->queue, USBD_STATUS_CANCELED);
    return STATUS_PENDING;
  }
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
    CompleteFinished(*transfer);
  return Complete(abort);
}

NTSTATUS HubPort::ResetPipe(PIRP irp, PURB urb) {
  RequireIrqlAtMost("URB_FUNCTION_RESET_PIPE", kPassiveLevel);
  struct _URB_PIPE_REQUEST& request = urb->UrbPipeRequest;
  Pipe* pipe = nullptr;
  const USBD_STATUS named = FindPipe(request, pipe);
  if (!USBD_SUCCESS(named))
    return CompleteUrb(irp, urb, named);
  // A pipe is reset only once nothing is outstanding on it: its transfers must have completed
  // or been aborted first.
  if (HasTransfersOn(*pipe))
    return CompleteUrb(irp, urb, USBD_STATUS_ERROR_BUSY);
  // The bus clears the endpoint's halt on the device (CLEAR_FEATURE on the default pipe) and
  // restarts its own queue of the pipe.
  const DeviceAnswer reached = ReachDevice(UsbDevice::kControlEndpoint);
  if (!USBD_SUCCESS(reached.failure))
    return CompleteUrb(irp, urb, reached.failure);
  BusRequest& reset = NewNoDataControlRequest(irp, urb, reached.answer);
  reset.setup = SetupPacket(0x02, kClearFeature, kEndpointHalt,
                            pipe->endpointAddress, 0);
  TraceF("usb: port %u CLEAR_FEATURE(ENDPOINT_HALT, endpoint 0x%02X)", number_,
         pipe->endpointAddress);
  if (USBD_SUCCESS(reset.usbdStatus) && reached.answer.kind != ScriptedAnswer::Kind::NeverAnswer) {
    device_->ClearHalt(pipe->endpointAddress);
    bus_.Controller().ClearHalt(*pipe->queue);
  }
  return Start(reset, *controlQueue_);
}

bool HubPort::HasTransfersOn(const Pipe& pipe) const {
  return std::any_of(requests_.begin(), requests_.end(), [&pipe](const auto& entry) {
    return entry.second->kind == BusRequest::Kind::Data && entry.second->queue == pipe.queue;
  });
}

// A control transfer without a data stage on the default pipe (SET_CONFIGURATION,
// CLEAR_FEATURE), answered as the device's script says.
BusRequest& HubPort::NewNoDataControlRequest(PIRP irp, PURB urb, const ScriptedAnswer& answer) {
  BusRequest& request = NewRequest(BusRequest::Kind::Control, irp, urb);
  request.answer = answer;
  request.direction = BusRequest::Direction::Out;
  request.controlPackets = ControlPackets(0, controlQueue_->maxPacketSize);
  request.usbdStatus = USBD_STATUS_SUCCESS;
  if (answer.kind == ScriptedAnswer::Kind::Stall)
    request.usbdStatus = USBD_STATUS_STALL_PID;
  if (answer.kind == ScriptedAnswer::Kind::Error)
    request.usbdStatus = answer.usbdStatus;
  return request;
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

} // namespace tk::usb

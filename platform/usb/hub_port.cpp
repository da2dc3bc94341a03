#include "platform/usb/hub_port.h"

#include <algorithm>
#include <cassert>

#include <sanitizer/asan_interface.h>

#include "platform/machine/machine.h"
#include "platform/pnp/pnp_manager.h"
#include "platform/verifier/verifier.h"
#include "platform/usb/endpoint_queue.h"
#include "platform/usb/usb_bus.h"

namespace tk::usb {
namespace {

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
  device_->SetRemoteWakeupHandler([this] { OnRemoteWakeup(); });
}

HubPort::~HubPort() {
  assert(requests_.empty() && "a port goes only once its requests are out");
  for (auto& entry : spareRequests_)
    ASAN_UNPOISON_MEMORY_REGION(entry.mapped().get(), sizeof(BusRequest));
  Clock& clock = bus_.OwnerMachine().Clock();
  if (idleEvent_)
    clock.Cancel(*idleEvent_);
  for (Clock::EventId event : resetEvents_)
    clock.Cancel(event);
  if (resumeEvent_)
    clock.Cancel(*resumeEvent_);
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

NTSTATUS HubPort::GetPortStatus(PIRP irp, PULONG portStatus) {
  RequireIrqlAtMost("IOCTL_INTERNAL_USB_GET_PORT_STATUS", kPassiveLevel);
  if (!portStatus)
    return CompleteIrp(irp, STATUS_INVALID_PARAMETER);
  // The port of a device that has gone answers, with its connected bit clear.
  if (!connected_) {
    *portStatus = 0;
    return CompleteIrp(irp, STATUS_SUCCESS);
  }
  BusRequest& query = NewRequest(BusRequest::Kind::Answer, irp, nullptr);
  query.ntStatus = STATUS_SUCCESS;
  if (std::optional<NTSTATUS> scripted = ScriptedPortAnswer(IOCTL_INTERNAL_USB_GET_PORT_STATUS)) {
    query.ntStatus = *scripted;
  } else {
    *portStatus = USBD_PORT_CONNECTED | (enabled_ ? USBD_PORT_ENABLED : 0);
  }
  return CompleteNowOrFromDpc(query);
}

NTSTATUS HubPort::ResetPort(PIRP irp) {
  RequireIrqlAtMost("IOCTL_INTERNAL_USB_RESET_PORT", kPassiveLevel);
  if (!connected_)
    return CompleteIrp(irp, STATUS_DEVICE_NOT_CONNECTED);
  BusRequest& reset = NewRequest(BusRequest::Kind::Answer, irp, nullptr);
  reset.ntStatus = STATUS_SUCCESS;
  if (std::optional<NTSTATUS> scripted = ScriptedPortAnswer(IOCTL_INTERNAL_USB_RESET_PORT)) {
    reset.ntStatus = *scripted;
    return CompleteNowOrFromDpc(reset);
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
  // The reset signalling takes its time on the port whatever the context chosen for answers.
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

void HubPort::SurpriseRemoval(PDEVICE_OBJECT) {
  // The device will not be suspended any more: the hub gives its idle request back.
  EndIdle(STATUS_CANCELLED);
  // A device reported failed is still there, and so is what it holds.
  if (reportedFailed_)
    return;
  // The device left the bus before the PnP manager heard of it; if it has not, it has now.
  Unplug();
}

void HubPort::RemoveDevice(PDEVICE_OBJECT) {
  EndIdle(STATUS_CANCELLED);
  if (!device_)
    return;
  // The function driver has let go: the hub closes the device's pipes and ends whatever a
  // driver left behind, and the device goes back to its unconfigured state.
  EndWaitWake(STATUS_DEVICE_NOT_CONNECTED);
  for (auto& [id, owned] : requests_) {
    if (owned->queue)
      bus_.Controller().Abandon(*owned, USBD_STATUS_DEVICE_GONE);
  }
  if (connected_) {
    configuration_.Clear(bus_.Controller());
    device_->SetConfiguration(0);
  }
}

void HubPort::CloseQueues() {
  device_->SetReadyHandler(nullptr);
  device_->SetRemoteWakeupHandler(nullptr);
  configuration_.Clear(bus_.Controller());
  if (controlQueue_)
    bus_.Controller().CloseQueue(*controlQueue_);
  controlQueue_ = nullptr;
}

std::size_t HubPort::DropAll() {
  const std::size_t count = requests_.size();
  for (auto& [id, owned] : requests_)
    bus_.Controller().Drop(*owned);
  requests_.clear();
  idle_ = nullptr;
  wake_ = nullptr;
  return count;
}

} // namespace tk::usb

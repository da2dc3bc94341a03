/*
 * Validates a select-configuration request against the descriptors it carries, then turns it into
 * open pipes. Check runs first and changes nothing; it yields one plan per interface entry,
 * pointing into the caller's request and descriptor memory. Select consumes those plans without
 * rechecking them, so both buffers must stay in place and unchanged between the two calls. Select
 * opens one controller queue per endpoint, and Clear closes them again.
 */
#include "platform/usb/device_configuration.h"

#include <cassert>

#include "platform/usb/descriptor_walk.h"
#include "platform/usb/host_controller.h"
#include "platform/usb/usbd_status.h"

namespace tk::usb {
namespace {

const USB_INTERFACE_DESCRIPTOR* FindInterface(const USB_CONFIGURATION_DESCRIPTOR& configuration,
                                              UCHAR number, UCHAR alternateSetting,
                                              std::size_t& offset) {
  // The walk starts at 0, so it meets the configuration descriptor first and passes over it by its
  // type.
  const USB_COMMON_DESCRIPTOR* found = FindDescriptor(
      configuration, 0, [&](const USB_COMMON_DESCRIPTOR& common, std::size_t at) {
        if (!IsInterface(common))
          return false;
        const auto& descriptor = reinterpret_cast<const USB_INTERFACE_DESCRIPTOR&>(common);
        // Written for every interface descriptor looked at; the walk stops at the match, so the
        // last value is its offset. Meaningful only when the result is not null.
        offset = at;
        return descriptor.bInterfaceNumber == number &&
               descriptor.bAlternateSetting == alternateSetting;
      });
  return reinterpret_cast<const USB_INTERFACE_DESCRIPTOR*>(found);
}

// The endpoint descriptors between an interface descriptor and the next one.
std::vector<const USB_ENDPOINT_DESCRIPTOR*> EndpointsOf(
    const USB_CONFIGURATION_DESCRIPTOR& configuration, const USB_INTERFACE_DESCRIPTOR& interface,
    std::size_t interfaceOffset) {
  std::vector<const USB_ENDPOINT_DESCRIPTOR*> endpoints;
  // The walk is used for its side effect and its result dropped: returning true merely stops it.
  // Other descriptor types between the endpoints are skipped, and the list never outgrows
  // bNumEndpoints.
  FindDescriptor(configuration, interfaceOffset + interface.bLength,
                 [&](const USB_COMMON_DESCRIPTOR& common, std::size_t) {
                   if (IsInterface(common) || endpoints.size() == interface.bNumEndpoints)
                     return true;
                   if (IsEndpoint(common))
                     endpoints.push_back(reinterpret_cast<const USB_ENDPOINT_DESCRIPTOR*>(&common));
                   return false;
                 });
  return endpoints;
}

USBD_PIPE_TYPE PipeTypeOf(EndpointType type) {
  switch (type) {
  case EndpointType::Control:
    return UsbdPipeTypeControl;
  case EndpointType::Isochronous:
    return UsbdPipeTypeIsochronous;
  case EndpointType::Bulk:
    return UsbdPipeTypeBulk;
  case EndpointType::Interrupt:
    return UsbdPipeTypeInterrupt;
  }
  assert(false && "an endpoint has one of four types");
  return UsbdPipeTypeControl;
}

} // namespace

// Each port's handles start from its own base: port 1 has base 0x100000, so its first handle is
// 0x100010, while port 2 starts from 0x200000.
DeviceConfiguration::DeviceConfiguration(std::uint32_t portNumber)
    : handles_(static_cast<std::uintptr_t>(portNumber) << 20) {}

// Expects `plans` to be empty, as entries already there would count as duplicates. After a failure
// it may hold the interfaces accepted so far.
USBD_STATUS DeviceConfiguration::Check(const struct _URB_SELECT_CONFIGURATION& request,
                                       std::vector<InterfacePlan>& plans) {
  const USB_CONFIGURATION_DESCRIPTOR& configuration = *request.ConfigurationDescriptor;
  if (configuration.bLength < sizeof(USB_CONFIGURATION_DESCRIPTOR) ||
      configuration.bDescriptorType != USB_CONFIGURATION_DESCRIPTOR_TYPE ||
      configuration.wTotalLength < sizeof(USB_CONFIGURATION_DESCRIPTOR))
    return kUsbdStatusInvalidConfigurationDescriptor;

  const auto* requestBytes = reinterpret_cast<const UCHAR*>(&request);
  const std::size_t requestLength = request.Hdr.Length;
  std::size_t offset = offsetof(struct _URB_SELECT_CONFIGURATION, Interface);
  for (UCHAR i = 0; i < configuration.bNumInterfaces; ++i) {
    // The fixed part of the entry must lie within the request before its Length and interface
    // numbers are read.
    if (offset + offsetof(USBD_INTERFACE_INFORMATION, Pipes) > requestLength)
      return kUsbdStatusBufferTooSmall;
    // The entries follow each other by their Length; one that leaves the next misaligned is
    // not a request any library builds.
    if (offset % alignof(USBD_INTERFACE_INFORMATION) != 0)
      return USBD_STATUS_INVALID_PARAMETER;
    // The request is const here, but Select later writes handles and pipe information through this
    // pointer.
    auto* entry = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(const_cast<UCHAR*>(requestBytes + offset));
    std::size_t interfaceOffset = 0;
    const USB_INTERFACE_DESCRIPTOR* descriptor = FindInterface(
        configuration, entry->InterfaceNumber, entry->AlternateSetting, interfaceOffset);
    if (!descriptor)
      return kUsbdStatusInterfaceNotFound;
    // An interface may be selected once: naming two alternate settings of interface 0 is refused
    // too.
    for (const InterfacePlan& plan : plans) {
      if (plan.descriptor->bInterfaceNumber == descriptor->bInterfaceNumber)
        return USBD_STATUS_INVALID_PARAMETER;
    }
    std::vector<const USB_ENDPOINT_DESCRIPTOR*> endpoints =
        EndpointsOf(configuration, *descriptor, interfaceOffset);
    // Fewer endpoints than declared means the set is cut short or malformed. Select relies on this
    // when it indexes the plan by bNumEndpoints.
    if (endpoints.size() < descriptor->bNumEndpoints)
      return kUsbdStatusInvalidConfigurationDescriptor;
    const std::size_t needed = GET_USBD_INTERFACE_SIZE(descriptor->bNumEndpoints);
    // Entry and request must both have room for every pipe Select fills in. This also keeps Length
    // from being 0, so the loop moves on.
    if (entry->Length < needed || offset + needed > requestLength)
      return kUsbdStatusBufferTooSmall;
    plans.push_back({entry, descriptor, std::move(endpoints)});
    offset += entry->Length;
  }
  return USBD_STATUS_SUCCESS;
}

PVOID DeviceConfiguration::NewHandle() {
  // Handles are opaque to drivers: distinct small numbers that no pool block can have.
  handles_ += 0x10;
  return reinterpret_cast<PVOID>(handles_);
}

void DeviceConfiguration::Select(struct _URB_SELECT_CONFIGURATION& request,
                                 const std::vector<InterfacePlan>& plans, UsbDevice& device,
                                 HostController& controller) {
  // Closes the earlier pipes before new ones open. It also nulls configurationHandle_, so it has
  // to precede the assignment below.
  Clear(controller);
  configurationHandle_ = NewHandle();
  request.ConfigurationHandle = configurationHandle_;
  for (const InterfacePlan& plan : plans) {
    USBD_INTERFACE_INFORMATION& entry = *plan.entry;
    const USB_INTERFACE_DESCRIPTOR& descriptor = *plan.descriptor;
    entry.Class = descriptor.bInterfaceClass;
    entry.SubClass = descriptor.bInterfaceSubClass;
    entry.Protocol = descriptor.bInterfaceProtocol;
    entry.InterfaceHandle = NewHandle();
    // Replaces whatever count the caller left, so the loop below stays within the room and the
    // endpoints Check verified.
    entry.NumberOfPipes = descriptor.bNumEndpoints;
    for (ULONG i = 0; i < entry.NumberOfPipes; ++i) {
      const USB_ENDPOINT_DESCRIPTOR& endpoint = *plan.endpoints[i];
      Pipe pipe;
      pipe.handle = NewHandle();
      pipe.endpointAddress = endpoint.bEndpointAddress;
      pipe.type = static_cast<EndpointType>(endpoint.bmAttributes & USB_ENDPOINT_TYPE_MASK);
      // Bits 11 and 12 of a high-speed packet size count extra transactions per microframe.
      pipe.maxPacketSize = static_cast<std::uint16_t>(endpoint.wMaxPacketSize & 0x07FF);
      pipe.interval = endpoint.bInterval;
      // An input from the caller, unlike the other pipe fields, which are outputs filled in below.
      pipe.maximumTransferSize = entry.Pipes[i].MaximumTransferSize;
      pipe.queue = &controller.OpenQueue(device, pipe.endpointAddress, pipe.type,
                                         pipe.maxPacketSize, pipe.interval);
      USBD_PIPE_INFORMATION& information = entry.Pipes[i];
      information.MaximumPacketSize = pipe.maxPacketSize;
      information.EndpointAddress = pipe.endpointAddress;
      information.Interval = pipe.interval;
      information.PipeType = PipeTypeOf(pipe.type);
      information.PipeHandle = pipe.handle;
      pipes_.push_back(pipe);
    }
  }
}

// Leaves handles_ as it is, so the next selection continues the numbering instead of repeating old
// handles.
void DeviceConfiguration::Clear(HostController& controller) {
  for (Pipe& pipe : pipes_)
    controller.CloseQueue(*pipe.queue);
  pipes_.clear();
  configurationHandle_ = nullptr;
}

// The pointer refers into pipes_ and is good only until the next Select or Clear. Configuration
// and interface handles come from the same counter, so they match no pipe.
Pipe* DeviceConfiguration::Find(USBD_PIPE_HANDLE handle) {
  if (!handle)
    return nullptr;
  for (Pipe& pipe : pipes_) {
    if (pipe.handle == handle)
      return &pipe;
  }
  return nullptr;
}

} // namespace tk::usb

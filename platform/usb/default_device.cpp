#include "platform/usb/default_device.h"

namespace tk::usb {

DefaultDevice MakeDefaultDevice(RemoteWakeup remoteWakeup) {
  const bool wake = remoteWakeup == RemoteWakeup::Declared;
  DeviceDescriptorFields fields;
  fields.productId = wake ? 0x0102 : 0x0101;
  auto device = std::make_unique<UsbDevice>(Speed::High, BuildDeviceDescriptor(fields));

  const std::uint8_t attributes =
      kConfigurationReserved | (wake ? kConfigurationRemoteWakeup : std::uint8_t{0});
  device->AddConfiguration(
      DescriptorBuilder(1, attributes, 50)
          .Interface(0)
          .Endpoint(DefaultDevice::kBulkIn, EndpointType::Bulk, DefaultDevice::kBulkPacketSize)
          .Endpoint(DefaultDevice::kBulkOut, EndpointType::Bulk, DefaultDevice::kBulkPacketSize)
          .Endpoint(DefaultDevice::kInterruptIn, EndpointType::Interrupt,
                    DefaultDevice::kInterruptPacketSize, DefaultDevice::kInterruptInterval)
          .Build());

  Loopback& loopback = device->Own<Loopback>();
  InterruptEvents& events = device->Own<InterruptEvents>();
  device->Attach(DefaultDevice::kBulkIn, loopback.In());
  device->Attach(DefaultDevice::kBulkOut, loopback.Out());
  device->Attach(DefaultDevice::kInterruptIn, events);
  device->capabilities() = wake ? PowerCapabilities::RemoteWakeup() : PowerCapabilities::Ordinary();
  return {std::move(device), &loopback, &events};
}

} // namespace tk::usb

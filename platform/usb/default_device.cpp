/*
 * Assembles a ready-made USB device: descriptors first, then the endpoint behaviours and power
 * capabilities that have to agree with them. Speed selects the USB version, bulk packet size and
 * interrupt interval; the wakeup choice selects the rest.
 */
#include "platform/usb/default_device.h"

namespace tk::usb {

DefaultDevice MakeDefaultDevice(RemoteWakeup remoteWakeup, Speed speed) {
  const bool wake = remoteWakeup == RemoteWakeup::Declared;
  const bool high = speed == Speed::High;
  DeviceDescriptorFields fields;
  // The two wakeup variants also carry different product ids.
  fields.productId = wake ? 0x0102 : 0x0101;
  // A full-speed function reports USB 1.1, as one that cannot run at high speed does.
  fields.usbVersion = high ? 0x0200 : 0x0110;
  auto device = std::make_unique<UsbDevice>(speed, BuildDeviceDescriptor(fields));
  const std::uint16_t bulkPacket =
      high ? DefaultDevice::kBulkPacketSize : DefaultDevice::kFullSpeedBulkPacketSize;
  const std::uint8_t interval =
      high ? DefaultDevice::kInterruptInterval : DefaultDevice::kFullSpeedInterruptInterval;

  // Gives 0xA0 with remote wakeup and 0x80 without.
  const std::uint8_t attributes =
      kConfigurationReserved | (wake ? kConfigurationRemoteWakeup : std::uint8_t{0});
  device->AddConfiguration(
      DescriptorBuilder(1, attributes, 50)
          .Interface(0)
          .Endpoint(DefaultDevice::kBulkIn, EndpointType::Bulk, bulkPacket)
          .Endpoint(DefaultDevice::kBulkOut, EndpointType::Bulk, bulkPacket)
          .Endpoint(DefaultDevice::kInterruptIn, EndpointType::Interrupt,
                    DefaultDevice::kInterruptPacketSize, interval)
          .Build());

  Loopback& loopback = device->Own<Loopback>();
  InterruptEvents& events = device->Own<InterruptEvents>();
  // The addresses are the constants used in the descriptor above, so each declared endpoint gets
  // its behaviour.
  device->Attach(DefaultDevice::kBulkIn, loopback.In());
  device->Attach(DefaultDevice::kBulkOut, loopback.Out());
  device->Attach(DefaultDevice::kInterruptIn, events);
  device->capabilities() = wake ? PowerCapabilities::RemoteWakeup() : PowerCapabilities::Ordinary();
  // Moving the unique_ptr leaves the device where it is. The two raw pointers do not own what they
  // point to.
  return {std::move(device), &loopback, &events};
}

} // namespace tk::usb

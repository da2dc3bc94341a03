/*
 * Builds a device whose three endpoints answer NAK until their gate is opened, which keeps
 * transfers in flight as long as a test wants. Each GatedEndpoint supplies the callbacks of a
 * ProgrammableEndpoint, and both objects belong to the device.
 */
#include "tests/driver/support/gated_device.h"

#include <algorithm>

#include "platform/usb/default_device.h"
#include "tests/driver/support/driver_machine.h"

namespace drivertest {

GatedEndpoint::GatedEndpoint(tk::usb::UsbDevice& device, std::uint8_t address) {
  // The callbacks capture this, so the object must stay at its address; that is why copying is
  // deleted.
  endpoint_ = &device.Own<tk::usb::ProgrammableEndpoint>(
      [this](std::span<const std::uint8_t>) { return Receive(); },
      [this](std::span<std::uint8_t> packet, std::size_t& length) { return Send(packet, length); });
  device.Attach(address, *endpoint_);
}

void GatedEndpoint::Open() {
  // The flag goes first, so that an endpoint asked again because of Ready finds the gate open.
  open_ = true;
  endpoint_->Ready();
}

tk::usb::Handshake GatedEndpoint::Receive() {
  return open_ ? tk::usb::Handshake::Ack : tk::usb::Handshake::Nak;
}

tk::usb::Handshake GatedEndpoint::Send(std::span<std::uint8_t> packet, std::size_t& length) {
  length = 0;
  if (!open_)
    return tk::usb::Handshake::Nak;
  // A 512-byte packet gets 4 bytes, a short packet that ends the read; a buffer smaller than 4 is
  // just filled.
  length = std::min(kReplyLength, packet.size());
  std::fill_n(packet.begin(), length, std::uint8_t{0xA5});
  return tk::usb::Handshake::Ack;
}

GatedDevice MakeGatedDevice() {
  using tk::usb::DefaultDevice;
  GatedDevice gated;
  gated.device = DeviceWithConfiguration(DefaultConfiguration().Build());
  tk::usb::UsbDevice& device = *gated.device;
  gated.bulkIn = &device.Own<GatedEndpoint>(device, DefaultDevice::kBulkIn);
  gated.bulkOut = &device.Own<GatedEndpoint>(device, DefaultDevice::kBulkOut);
  gated.interruptIn = &device.Own<GatedEndpoint>(device, DefaultDevice::kInterruptIn);
  return gated;
}

} // namespace drivertest

// A device with the default device's configuration whose endpoints hold every transfer until
// the test opens them, so that a test decides when work in flight ends without sending the
// driver anything. An open IN endpoint answers each read with one short packet of
// kReplyLength bytes, which ends it; an open OUT endpoint takes every packet.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/usb/programmable_endpoint.h"
#include "platform/usb/usb_device.h"

namespace drivertest {

class GatedEndpoint {
 public:
  static constexpr std::size_t kReplyLength = 4;

  GatedEndpoint(tk::usb::UsbDevice& device, std::uint8_t address);
  GatedEndpoint(const GatedEndpoint&) = delete;
  GatedEndpoint& operator=(const GatedEndpoint&) = delete;

  // From now on every packet goes through; a transfer held meanwhile goes on.
  void Open();

 private:
  tk::usb::Handshake Receive();
  tk::usb::Handshake Send(std::span<std::uint8_t> packet, std::size_t& length);

  bool open_ = false;
  tk::usb::ProgrammableEndpoint* endpoint_ = nullptr;
};

struct GatedDevice {
  std::unique_ptr<tk::usb::UsbDevice> device;
  GatedEndpoint* bulkIn;      // pipe 0, endpoint 0x81
  GatedEndpoint* bulkOut;     // pipe 1, endpoint 0x02
  GatedEndpoint* interruptIn; // pipe 2, endpoint 0x83
};

GatedDevice MakeGatedDevice();

} // namespace drivertest

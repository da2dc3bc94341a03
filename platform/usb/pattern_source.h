// An IN endpoint that always has data: the pattern, from offset 0 on. With a message length it
// ends every message of that many bytes with a short packet (a zero-length one when the length
// is a multiple of the packet size), as a device that sends records does; without one it only
// sends full packets, so a read ends when the host's buffer is full.
#pragma once

#include "platform/usb/endpoint_behavior.h"
#include "platform/usb/pattern.h"

namespace tk::usb {

class PatternSource final : public EndpointBehavior {
 public:
  explicit PatternSource(Pattern pattern = Pattern(), std::size_t messageLength = 0)
      : pattern_(pattern), messageLength_(messageLength) {}

  Handshake SendPacket(std::span<std::uint8_t> packet, std::size_t& length) override;

  std::uint64_t BytesSent() const { return offset_; }

 private:
  Pattern pattern_;
  std::size_t messageLength_;
  std::uint64_t offset_ = 0;
  std::size_t messageSent_ = 0;
};

} // namespace tk::usb

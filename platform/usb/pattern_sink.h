// An OUT endpoint that checks what it receives against the pattern, from offset 0 on, and
// remembers where the stream first went wrong.
#pragma once

#include <optional>

#include "platform/usb/endpoint_behavior.h"
#include "platform/usb/pattern.h"

namespace tk::usb {

class PatternSink final : public EndpointBehavior {
 public:
  explicit PatternSink(Pattern pattern = Pattern()) : pattern_(pattern) {}

  Handshake ReceivePacket(std::span<const std::uint8_t> packet) override;

  std::uint64_t BytesReceived() const { return offset_; }
  std::uint64_t Mismatches() const { return mismatches_; }
  std::optional<std::uint64_t> FirstMismatch() const { return firstMismatch_; }
  std::uint64_t ZeroLengthPackets() const { return zeroLengthPackets_; }

 private:
  Pattern pattern_;
  std::uint64_t offset_ = 0;
  std::uint64_t mismatches_ = 0;
  std::uint64_t zeroLengthPackets_ = 0;
  std::optional<std::uint64_t> firstMismatch_;
};

} // namespace tk::usb

/*
 * Compares each received byte with the pattern at a running offset that carries over from packet
 * to packet, and acknowledges even mismatching data.
 */
#include "platform/usb/pattern_sink.h"

namespace tk::usb {

Handshake PatternSink::ReceivePacket(std::span<const std::uint8_t> packet) {
  if (packet.empty())
    zeroLengthPackets_++;
  for (std::uint8_t byte : packet) {
    if (byte != pattern_.ByteAt(offset_)) {
      mismatches_++;
      if (!firstMismatch_)
        firstMismatch_ = offset_;
    }
    offset_++;
  }
  return Handshake::Ack;
}

} // namespace tk::usb

#include "platform/usb/pattern_source.h"

#include <algorithm>

namespace tk::usb {

Handshake PatternSource::SendPacket(std::span<std::uint8_t> packet, std::size_t& length) {
  length = packet.size();
  if (messageLength_ != 0)
    length = std::min(length, messageLength_ - messageSent_);
  for (std::size_t i = 0; i < length; ++i)
    packet[i] = pattern_.ByteAt(offset_ + i);
  offset_ += length;
  if (messageLength_ == 0)
    return Handshake::Ack;
  messageSent_ += length;
  // The message is over once it ended with a short packet; a full last packet still owes the
  // host the zero-length packet that ends the message.
  if (length < packet.size())
    messageSent_ = 0;
  return Handshake::Ack;
}

} // namespace tk::usb

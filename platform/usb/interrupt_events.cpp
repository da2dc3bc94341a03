#include "platform/usb/interrupt_events.h"

#include <algorithm>

namespace tk::usb {

bool InterruptEvents::Raise(Bytes event) {
  if (events_.size() == kMaxPending) {
    dropped_++;
    return false;
  }
  const bool wasEmpty = events_.empty();
  events_.push_back(std::move(event));
  if (wasEmpty)
    SignalReady();
  return true;
}

Handshake InterruptEvents::SendPacket(std::span<std::uint8_t> packet, std::size_t& length) {
  length = 0;
  if (events_.empty())
    return Handshake::Nak;
  // An event longer than the packet size is cut to one packet: interrupt reports fit one.
  const Bytes& event = events_.front();
  length = std::min(event.size(), packet.size());
  std::copy_n(event.begin(), length, packet.begin());
  events_.pop_front();
  return Handshake::Ack;
}

} // namespace tk::usb

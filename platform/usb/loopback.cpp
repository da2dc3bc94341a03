#include "platform/usb/loopback.h"

#include <algorithm>
#include <cassert>

namespace tk::usb {

Loopback::Loopback(std::size_t capacity) : capacity_(capacity) {
  assert(capacity > 0 && "a loopback that holds nothing never acknowledges a packet");
}

Handshake Loopback::OutEndpoint::ReceivePacket(std::span<const std::uint8_t> packet) {
  Loopback& loop = owner_;
  if (loop.storedBytes_ + packet.size() > loop.capacity_ ||
      loop.packets_.size() == kMaxPackets) {
    loop.outRefused_ = true;
    return Handshake::Nak;
  }
  const bool wasEmpty = loop.packets_.empty();
  loop.packets_.emplace_back(packet.begin(), packet.end());
  loop.storedBytes_ += packet.size();
  if (wasEmpty)
    loop.in_.SignalReady();
  return Handshake::Ack;
}

Handshake Loopback::InEndpoint::SendPacket(std::span<std::uint8_t> packet, std::size_t& length) {
  Loopback& loop = owner_;
  length = 0;
  if (loop.packets_.empty())
    return Handshake::Nak;
  Bytes& front = loop.packets_.front();
  // A written packet larger than the IN endpoint's packet size goes back in pieces; each piece
  // but the last is a full packet, so the read does not end early.
  length = std::min(front.size(), packet.size());
  std::copy_n(front.begin(), length, packet.begin());
  loop.storedBytes_ -= length;
  if (length == front.size())
    loop.packets_.pop_front();
  else
    front.erase(front.begin(), front.begin() + static_cast<std::ptrdiff_t>(length));
  if (loop.outRefused_) {
    loop.outRefused_ = false;
    loop.out_.SignalReady();
  }
  return Handshake::Ack;
}

} // namespace tk::usb

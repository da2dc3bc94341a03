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
      loop.StoredPackets() == kMaxPackets) {
    loop.outRefused_ = true;
    return Handshake::Nak;
  }
  const bool wasEmpty = loop.StoredPackets() == 0;
  loop.Reserve(packet.size());
  // After the stored bytes, wrapping round the ring's end.
  const std::size_t at = loop.ring_.empty() ? 0 : (loop.first_ + loop.storedBytes_) % loop.ring_.size();
  const std::size_t beforeEnd = std::min(packet.size(), loop.ring_.size() - at);
  std::copy_n(packet.begin(), beforeEnd, loop.ring_.begin() + static_cast<std::ptrdiff_t>(at));
  std::copy(packet.begin() + static_cast<std::ptrdiff_t>(beforeEnd), packet.end(), loop.ring_.begin());
  loop.lengths_.push_back(packet.size());
  loop.storedBytes_ += packet.size();
  if (wasEmpty)
    loop.in_.SignalReady();
  return Handshake::Ack;
}

Handshake Loopback::InEndpoint::SendPacket(std::span<std::uint8_t> packet, std::size_t& length) {
  Loopback& loop = owner_;
  length = 0;
  if (loop.StoredPackets() == 0)
    return Handshake::Nak;
  std::size_t& front = loop.lengths_.front();
  // A written packet larger than the IN endpoint's packet size goes back in pieces; each piece
  // but the last is a full packet, so the read does not end early.
  length = std::min(front, packet.size());
  const std::size_t beforeEnd = std::min(length, loop.ring_.size() - loop.first_);
  const auto from = loop.ring_.begin() + static_cast<std::ptrdiff_t>(loop.first_);
  std::copy_n(from, beforeEnd, packet.begin());
  std::copy_n(loop.ring_.begin(), length - beforeEnd, packet.begin() + static_cast<std::ptrdiff_t>(beforeEnd));
  loop.storedBytes_ -= length;
  loop.first_ = loop.storedBytes_ == 0 ? 0 : (loop.first_ + length) % loop.ring_.size();
  if (length == front)
    loop.lengths_.pop_front();
  else
    front -= length;
  if (loop.outRefused_) {
    loop.outRefused_ = false;
    loop.out_.SignalReady();
  }
  return Handshake::Ack;
}

void Loopback::Reserve(std::size_t more) {
  const std::size_t needed = storedBytes_ + more;
  if (needed <= ring_.size())
    return;
  // Twice the room at least, and a page to begin with, so that a growing fill moves its bytes
  // a few times in all; the stored bytes come first in the new ring.
  constexpr std::size_t kFirstRing = 4096;
  std::vector<std::uint8_t> grown(std::max({needed, 2 * ring_.size(), kFirstRing}));
  const std::size_t beforeEnd = std::min(storedBytes_, ring_.size() - first_);
  const auto from = ring_.begin() + static_cast<std::ptrdiff_t>(first_);
  std::copy_n(from, beforeEnd, grown.begin());
  std::copy_n(ring_.begin(), storedBytes_ - beforeEnd, grown.begin() + static_cast<std::ptrdiff_t>(beforeEnd));
  ring_ = std::move(grown);
  first_ = 0;
}

} // namespace tk::usb

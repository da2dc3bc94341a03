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
  loop.bytes_.insert(loop.bytes_.end(), packet.begin(), packet.end());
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
  std::size_t& front = loop.lengths_[loop.firstLength_];
  // A written packet larger than the IN endpoint's packet size goes back in pieces; each piece
  // but the last is a full packet, so the read does not end early.
  length = std::min(front, packet.size());
  std::copy_n(loop.bytes_.data() + loop.firstByte_, length, packet.begin());
  loop.firstByte_ += length;
  loop.storedBytes_ -= length;
  if (length == front)
    ++loop.firstLength_;
  else
    front -= length;
  loop.DropRead();
  if (loop.outRefused_) {
    loop.outRefused_ = false;
    loop.out_.SignalReady();
  }
  return Handshake::Ack;
}

void Loopback::DropRead() {
  if (StoredPackets() == 0) {
    bytes_.clear();
    lengths_.clear();
    firstByte_ = 0;
    firstLength_ = 0;
    return;
  }
  if (firstByte_ > bytes_.size() / 2) {
    bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(firstByte_));
    firstByte_ = 0;
  }
  if (firstLength_ > lengths_.size() / 2) {
    lengths_.erase(lengths_.begin(), lengths_.begin() + static_cast<std::ptrdiff_t>(firstLength_));
    firstLength_ = 0;
  }
}

} // namespace tk::usb

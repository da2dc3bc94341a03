// A loopback function: what the host writes to its OUT endpoint it reads back from its IN
// endpoint, packet by packet, so packet boundaries survive: a short or zero-length packet written
// comes back as the same short or zero-length packet and ends the read there. The function holds
// at most `capacity` bytes; beyond that it NAKs OUT packets until a read makes room, as a device
// with a full buffer does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "platform/usb/descriptor_builder.h"
#include "platform/usb/endpoint_behavior.h"

namespace tk::usb {

class Loopback {
 public:
  static constexpr std::size_t kDefaultCapacity = 1 << 20;
  // A bound on stored packets, so that a stream of zero-length packets cannot grow it forever.
  static constexpr std::size_t kMaxPackets = 1 << 16;

  explicit Loopback(std::size_t capacity = kDefaultCapacity);
  Loopback(const Loopback&) = delete;
  Loopback& operator=(const Loopback&) = delete;

  EndpointBehavior& Out() { return out_; }
  EndpointBehavior& In() { return in_; }

  std::size_t StoredBytes() const { return storedBytes_; }
  std::size_t StoredPackets() const { return lengths_.size(); }

 private:
  class OutEndpoint final : public EndpointBehavior {
   public:
    explicit OutEndpoint(Loopback& owner) : owner_(owner) {}
    Handshake ReceivePacket(std::span<const std::uint8_t> packet) override;
    using EndpointBehavior::SignalReady;

   private:
    Loopback& owner_;
  };

  class InEndpoint final : public EndpointBehavior {
   public:
    explicit InEndpoint(Loopback& owner) : owner_(owner) {}
    Handshake SendPacket(std::span<std::uint8_t> packet, std::size_t& length) override;
    using EndpointBehavior::SignalReady;

   private:
    Loopback& owner_;
  };

  // Makes room in the ring for `more` bytes beyond those stored.
  void Reserve(std::size_t more);

  std::size_t capacity_;
  std::size_t storedBytes_ = 0;
  bool outRefused_ = false;
  // The stored packets' bytes one after another in a ring from ring_[first_] on, and their
  // lengths (the front packet's what is left of it). The ring keeps its room as it empties and
  // grows only when it is full, so a device written and read in turn stops allocating once
  // its highest fill has been reached.
  std::vector<std::uint8_t> ring_;
  std::size_t first_ = 0;
  std::deque<std::size_t> lengths_;
  OutEndpoint out_{*this};
  InEndpoint in_{*this};
};

} // namespace tk::usb

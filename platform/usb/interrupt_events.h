// An interrupt IN endpoint that reports events: each event the model raises is sent as one
// packet at the endpoint's next poll; with no event pending the endpoint NAKs, so a read waits
// until something happens.
#pragma once

#include <deque>

#include "platform/usb/descriptor_builder.h"
#include "platform/usb/endpoint_behavior.h"

namespace tk::usb {

class InterruptEvents final : public EndpointBehavior {
 public:
  // A device's event FIFO is small; events raised beyond it are lost, as on the device.
  static constexpr std::size_t kMaxPending = 64;

  // Queues one event; returns false when the FIFO is full and the event was dropped.
  bool Raise(Bytes event);

  Handshake SendPacket(std::span<std::uint8_t> packet, std::size_t& length) override;

  std::size_t Pending() const { return events_.size(); }
  std::size_t Dropped() const { return dropped_; }

 private:
  std::deque<Bytes> events_;
  std::size_t dropped_ = 0;
};

} // namespace tk::usb

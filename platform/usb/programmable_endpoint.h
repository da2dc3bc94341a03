// An endpoint whose answers a test writes as functions, for behaviour no ready-made model has.
// A function that NAKs calls Ready() once it would take or give a packet.
#pragma once

#include "platform/usb/endpoint_behavior.h"

namespace tk::usb {

class ProgrammableEndpoint final : public EndpointBehavior {
 public:
  using ReceiveFunction = std::function<Handshake(std::span<const std::uint8_t>)>;
  using SendFunction = std::function<Handshake(std::span<std::uint8_t>, std::size_t&)>;

  ProgrammableEndpoint(ReceiveFunction receive, SendFunction send)
      : receive_(std::move(receive)), send_(std::move(send)) {}

  Handshake ReceivePacket(std::span<const std::uint8_t> packet) override {
    return receive_ ? receive_(packet) : EndpointBehavior::ReceivePacket(packet);
  }
  Handshake SendPacket(std::span<std::uint8_t> packet, std::size_t& length) override {
    return send_ ? send_(packet, length) : EndpointBehavior::SendPacket(packet, length);
  }
  void Ready() const { SignalReady(); }

 private:
  ReceiveFunction receive_;
  SendFunction send_;
};

} // namespace tk::usb

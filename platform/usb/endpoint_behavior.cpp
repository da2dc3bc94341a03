#include "platform/usb/endpoint_behavior.h"

namespace tk::usb {

// An endpoint answers a token of the direction it does not have with a stall, the answer a
// function gives to a request it does not support.
Handshake EndpointBehavior::ReceivePacket(std::span<const std::uint8_t>) {
  return Handshake::Stall;
}

Handshake EndpointBehavior::SendPacket(std::span<std::uint8_t>, std::size_t& length) {
  length = 0;
  return Handshake::Stall;
}

} // namespace tk::usb

// What one endpoint of a device model does on the wire, packet by packet. The host controller
// moves a transfer as a series of packets of at most the endpoint's packet size; the endpoint
// acknowledges, refuses for now (NAK) or stalls each one, as a USB function does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

namespace tk::usb {

enum class Handshake { Ack, Nak, Stall };

// Defined in this header alone, so that tests built with run-time type information can derive
// from it although the test kernel is built without.
class EndpointBehavior {
 public:
  virtual ~EndpointBehavior() = default;

  // An OUT data packet from the host; an empty packet is a zero-length packet. An endpoint
  // answers a token of the direction it does not have with a stall, as a function answers a
  // request it does not support.
  virtual Handshake ReceivePacket(std::span<const std::uint8_t> packet) {
    (void)packet;
    return Handshake::Stall;
  }
  // An IN token: the endpoint writes at most packet.size() bytes (its packet size) and stores
  // how many in `length`. Fewer than packet.size() is a short packet and ends the transfer. An
  // endpoint that NAKs or stalls writes nothing: the packet may be the caller's buffer itself.
  virtual Handshake SendPacket(std::span<std::uint8_t> packet, std::size_t& length) {
    (void)packet;
    length = 0;
    return Handshake::Stall;
  }
  // The host cleared the endpoint's halt or reset the port: forget any per-transfer state.
  virtual void Reset() {}

  // The host controller stops polling an endpoint that NAKs and waits for this signal, so that
  // an idle endpoint costs no virtual time.
  void SetReadyHandler(std::function<void()> handler) { readyHandler_ = std::move(handler); }

 protected:
  // Called by a model when a packet it refused would now be taken.
  void SignalReady() const {
    if (readyHandler_)
      readyHandler_();
  }

 private:
  std::function<void()> readyHandler_;
};

} // namespace tk::usb

// One request in the host controller's schedule: a bulk or interrupt transfer moving bytes
// between the caller's buffer and an endpoint behaviour, or a control transfer whose answer the
// device gave up front and which only has to take its time on the bus.
#pragma once

#include <cstdint>

#include "platform/usb/request_script.h"

struct _IRP;

namespace tk::usb {

class EndpointQueue;

struct Transfer {
  enum class Kind { Data, Control };
  enum class Direction { In, Out };

  std::uint32_t id = 0;
  Kind kind = Kind::Data;
  Direction direction = Direction::In;
  // The endpoint the packets go to: the pipe's endpoint number with the direction of the request.
  std::uint8_t endpointAddress = 0;
  std::uint8_t* buffer = nullptr;
  std::uint32_t length = 0;
  std::uint32_t moved = 0;
  bool shortTransferOk = false;
  ScriptedAnswer answer;

  // Control transfers: the packets of the setup, data and status stages still to go.
  std::uint32_t controlPackets = 0;

  // Set by the host controller.
  EndpointQueue* queue = nullptr;
  std::uint64_t firstFrame = 0;
  bool started = false;
  bool finished = false;
  std::uint32_t usbdStatus = 0;

  // The request this transfer answers; the host controller does not look at it.
  _IRP* irp = nullptr;
};

} // namespace tk::usb

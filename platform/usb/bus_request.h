// One request a hub port holds for a driver between its dispatch and its completion. A data or
// control request goes through the host controller's schedule: a bulk or interrupt transfer
// moves bytes between the caller's buffer and an endpoint behaviour, packet by packet; a
// control transfer's answer was given by the device up front and it only takes its time on the
// bus. An answer is a request the port has answered already and completes later, from the host
// controller's DPC. An idle notification stays with the port until it is cancelled. A power
// request is a set-power the port answers once its state has changed; a wait-wake request stays
// until the device signals remote wakeup, it is cancelled or the device goes.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "platform/usb/request_script.h"
#include "wdm/wdm.h"

namespace tk::usb {

class EndpointQueue;
class HubPort;

struct BusRequest {
  enum class Kind { Data, Control, Answer, Idle, Power, WaitWake };
  enum class Direction { In, Out };

  std::uint32_t id = 0;
  Kind kind = Kind::Data;
  HubPort* port = nullptr;
  PIRP irp = nullptr;
  PURB urb = nullptr;

  // Data and control requests. The endpoint the packets go to: the pipe's endpoint number with
  // the direction of the request.
  Direction direction = Direction::In;
  std::uint8_t endpointAddress = 0;
  std::uint8_t* buffer = nullptr;
  std::uint32_t length = 0;
  std::uint32_t moved = 0;
  bool shortTransferOk = false;
  ScriptedAnswer answer;
  // Control requests: the packets of the setup, data and status stages still to go, and the
  // bytes of the device's answer that the data stage carries.
  std::uint32_t controlPackets = 0;
  std::vector<std::uint8_t> data;
  // The setup packet the bus sends for the request: bmRequestType, bRequest, wValue, wIndex,
  // wLength, little-endian.
  std::array<std::uint8_t, 8> setup{};

  // Set by the host controller.
  EndpointQueue* queue = nullptr;
  // The next transfer queued on the same pipe.
  BusRequest* nextQueued = nullptr;
  std::uint64_t firstFrame = 0;
  bool started = false;
  bool finished = false;
  // The URB's status once finished; for an answer, the one it will complete with.
  std::int32_t usbdStatus = 0;
  // The request's status when it is not a URB's.
  std::int32_t ntStatus = 0;

  // The hand-over between whoever completes the request and its cancel routine (see HubPort).
  bool cancelRoutineRan = false;
  bool completeInCancel = false;
  // Taken out for its cancellation: its completion is on its way, nobody else ends it.
  bool taken = false;
  // Idle notifications: the driver's callback, and whether the hub is running it (a cancel or
  // an unplug then completes the request once it has returned).
  USB_IDLE_CALLBACK idleCallback = nullptr;
  PVOID idleContext = nullptr;
  bool callbackRunning = false;
  bool completeAfterCallback = false;
  // Wait-wake: the deepest system state from which the device may wake the system.
  SYSTEM_POWER_STATE wakeFrom = PowerSystemUnspecified;
};

} // namespace tk::usb

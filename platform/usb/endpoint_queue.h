// The host controller's queue of one pipe: the transfers waiting on that endpoint, in order,
// and the state the controller keeps for it (halted after an error, parked after a NAK, the
// next poll of a periodic endpoint).
#pragma once

#include <cstdint>
#include <deque>

#include "platform/usb/descriptor_builder.h"
#include "platform/usb/bus_request.h"

namespace tk::usb {

class UsbDevice;
struct BusSchedule;

class EndpointQueue {
 public:
  EndpointQueue(UsbDevice& device, BusSchedule& bus, std::uint64_t order,
                std::uint8_t endpointAddress, EndpointType type, std::uint16_t maxPacketSize,
                std::uint32_t periodFrames)
      : device(device), bus(bus), order(order), endpointAddress(endpointAddress), type(type),
        maxPacketSize(maxPacketSize), periodFrames(periodFrames) {}
  EndpointQueue(const EndpointQueue&) = delete;
  EndpointQueue& operator=(const EndpointQueue&) = delete;

  UsbDevice& device;
  BusSchedule& bus;
  // Its place in the order the controller visits its pipes: the order they were opened in.
  const std::uint64_t order;
  const std::uint8_t endpointAddress;
  const EndpointType type;
  const std::uint16_t maxPacketSize;
  // Interrupt endpoints are polled once per period; 0 for the others.
  const std::uint32_t periodFrames;

  std::deque<BusRequest*> transfers;
  bool halted = false;
  // The endpoint NAKed; it is not polled again until the device says it is ready.
  bool parked = false;
  std::uint64_t nextPollFrame = 0;
};

} // namespace tk::usb

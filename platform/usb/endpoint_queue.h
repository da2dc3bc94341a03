// The host controller's queue of one pipe: the transfers waiting on that endpoint, in order,
// and the state the controller keeps for it (halted after an error, parked after a NAK, the
// next poll of a periodic endpoint).
#pragma once

#include <cassert>
#include <cstdint>

#include "platform/usb/descriptor_builder.h"
#include "platform/usb/bus_request.h"

namespace tk::usb {

class UsbDevice;
struct BusSchedule;

// The transfers of one pipe, in order, linked through the requests themselves: a frame that
// visits many pipes reads each pipe's first transfer straight from the pipe, without a block
// of pointers in between, and queuing one allocates nothing.
class TransferList {
 public:
  bool empty() const { return head_ == nullptr; }
  BusRequest* front() const { return head_; }

  void push_back(BusRequest* transfer) {
    assert(transfer->nextQueued == nullptr && "a transfer is in one list at a time");
    if (head_ == nullptr)
      head_ = transfer;
    else
      tail_->nextQueued = transfer;
    tail_ = transfer;
  }

  void pop_front() {
    assert(head_ != nullptr && "a transfer to take out");
    BusRequest* first = head_;
    head_ = first->nextQueued;
    first->nextQueued = nullptr;
    if (head_ == nullptr)
      tail_ = nullptr;
  }

  // Takes `transfer` out wherever it is; false when it is not in the list.
  bool erase(BusRequest* transfer) {
    BusRequest* previous = nullptr;
    for (BusRequest* entry = head_; entry != nullptr; previous = entry, entry = entry->nextQueued) {
      if (entry != transfer)
        continue;
      (previous != nullptr ? previous->nextQueued : head_) = entry->nextQueued;
      if (tail_ == entry)
        tail_ = previous;
      entry->nextQueued = nullptr;
      return true;
    }
    return false;
  }

 private:
  BusRequest* head_ = nullptr;
  BusRequest* tail_ = nullptr;
};

class EndpointQueue {
 public:
  EndpointQueue(UsbDevice& device, BusSchedule& bus, std::uint64_t order,
                std::uint8_t endpointAddress, EndpointType type, std::uint16_t maxPacketSize,
                std::uint32_t periodFrames)
      : maxPacketSize(maxPacketSize), periodFrames(periodFrames), device(device), bus(bus),
        order(order), endpointAddress(endpointAddress), type(type) {}
  EndpointQueue(const EndpointQueue&) = delete;
  EndpointQueue& operator=(const EndpointQueue&) = delete;

  // What a frame reads of every pipe it visits comes first, within one cache line.
  TransferList transfers;
  bool halted = false;
  // The endpoint NAKed; it is not polled again until the device says it is ready.
  bool parked = false;
  const std::uint16_t maxPacketSize;
  // Interrupt endpoints are polled once per period; 0 for the others.
  const std::uint32_t periodFrames;
  std::uint64_t nextPollFrame = 0;
  UsbDevice& device;
  BusSchedule& bus;
  // Its place in the order the controller visits its pipes: the order they were opened in.
  const std::uint64_t order;
  const std::uint8_t endpointAddress;
  const EndpointType type;
};

} // namespace tk::usb

// The host controller: moves the transfers of every pipe in virtual time, (micro)frame by
// (micro)frame, as a real controller does. A full-speed frame lasts 1 ms and carries at most 19
// packets; a high-speed microframe lasts 125 us and carries at most 13. A transfer begins at the
// earliest in the frame after the one in which it was queued; transfers queued on one pipe run
// back to back, within a frame when there is room. Interrupt pipes are polled once per period;
// bulk and control pipes share what is left, a packet each in turn. An endpoint that NAKs is
// parked until its model signals it is ready again, so an idle bus costs no time. Finished
// transfers are handed back from the controller's DPC at DISPATCH_LEVEL.
//
// Bytes never move faster than the bus. Wherever a completion is delivered (inside the
// caller's IofCallDriver or from the DPC), every byte of a transfer crosses the bus in the
// frames its packets need, so no interval of virtual time carries more than the packets its
// frames hold: 19 x 64 bytes per 1 ms at full speed, 13 x 512 bytes per 125 us at high speed.
// A request completes inside the call only when the bus could have answered it by then without
// moving a byte: a zero-length transfer, an answer known before any packet moves (a scripted
// error or stall, a halted or missing endpoint, an IN answer that is a zero-length packet), or
// a control request refused up front. Everything else pends until its last packet has moved.
//
// A frame visits only the pipes that have work: each bus keeps its pipes with a transfer that
// is neither halted nor parked in sets ordered as the pipes were opened, updated whenever a
// transfer is queued, finishes or is taken out and whenever a pipe halts, parks or resumes. The
// visits keep the order of a walk over every pipe, so many idle devices cost a frame nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "platform/ke/clock.h"
#include "platform/ke/dpc_queue.h"
#include "platform/ke/virtual_time.h"
#include "platform/usb/endpoint_queue.h"
#include "platform/usb/endpoint_queue_set.h"
#include "platform/usb/usb_device.h"
#include "wdm/wdm.h"

namespace tk::usb {

struct BusSchedule {
  Speed speed;
  std::int64_t frameLength;    // 100 ns units
  std::uint32_t packetsPerFrame;
  // Every pipe of the bus, in the order they were opened; the round of the asynchronous pipes
  // starts one further on in it each frame.
  std::vector<EndpointQueue*> queues{};
  std::size_t nextQueue = 0;   // where the round of the asynchronous pipes starts
  // The pipes with work: interrupt pipes, polled first, and the bulk and control ones.
  EndpointQueueSet periodic{};
  EndpointQueueSet asynchronous{};
  std::optional<std::uint64_t> armedFrame{};
  Clock::EventId armedEvent = 0;
  bool inFrame = false;
};

struct HostControllerStatistics {
  std::uint64_t frames = 0;
  std::uint64_t packets = 0;
  std::uint64_t bytes = 0;
  std::uint64_t transfersFinished = 0;
};

class HostController {
 public:
  static constexpr std::int64_t kFullSpeedFrame = kMillisecond;
  static constexpr std::int64_t kHighSpeedFrame = 125 * kMicrosecond;
  static constexpr std::uint32_t kFullSpeedPackets = 19;
  static constexpr std::uint32_t kHighSpeedPackets = 13;

  using FinishedHandler = std::function<void(BusRequest&)>;

  HostController(Clock& clock, DpcQueue& dpcs);
  ~HostController();
  HostController(const HostController&) = delete;
  HostController& operator=(const HostController&) = delete;

  // Called from the controller's DPC for each transfer that finished.
  void SetFinishedHandler(FinishedHandler handler) { finishedHandler_ = std::move(handler); }

  EndpointQueue& OpenQueue(UsbDevice& device, std::uint8_t endpointAddress, EndpointType type,
                           std::uint16_t maxPacketSize, std::uint8_t interval);
  // The queue must be empty: its owner takes every transfer out first.
  void CloseQueue(EndpointQueue& queue);

  // Queues the transfer behind the others of its pipe.
  void Submit(EndpointQueue& queue, BusRequest& transfer);
  // Finishes the transfer at once, without waiting for a frame, when its pipe has nothing queued
  // and the bus needs no time for it (see the rule above). True when it finished; otherwise it
  // has been queued as by Submit and takes the frames its packets need.
  bool RunInline(EndpointQueue& queue, BusRequest& transfer);
  // Takes a transfer out of its queue; false when it is not in one (it finished and waits for
  // the DPC, or it was never queued).
  bool Remove(BusRequest& transfer);
  // Takes a request out of the controller wherever it is, its queue or the finished ones that
  // wait for the DPC: for a port that drops its requests when a stopped machine goes.
  void Drop(BusRequest& request);
  // Ends a queued transfer with `usbdStatus` (an abort, an unplug): it is handed back from the
  // DPC behind those that finished before it. False when it was not queued.
  bool Abandon(BusRequest& transfer, std::int32_t usbdStatus);
  // Hands back from the DPC a request that needs no bus time, behind every one before it.
  void Complete(BusRequest& request);
  // Takes back the finished transfers of a pipe that wait for the DPC, in order.
  std::vector<BusRequest*> TakeFinished(const EndpointQueue& queue);

  bool Halted(const EndpointQueue& queue) const { return queue.halted; }
  void ClearHalt(EndpointQueue& queue);
  // A device model's endpoint that NAKed would now take or give a packet.
  void EndpointReady(UsbDevice& device, std::uint8_t endpointAddress);

  const HostControllerStatistics& statistics() const { return statistics_; }

 private:
  enum class Step { Moved, Parked, Finished };

  static void NTAPI DpcRoutine(PKDPC dpc, PVOID context, PVOID, PVOID);
  BusSchedule& ScheduleFor(Speed speed);
  std::uint64_t FrameAt(const BusSchedule& bus, std::int64_t time) const;
  bool HasWork(const EndpointQueue& queue, std::uint64_t frame) const;
  bool AnsweredWithoutBusTime(const EndpointQueue& queue, const BusRequest& transfer) const;
  void Arm(BusSchedule& bus, std::uint64_t frame);
  void RunFrame(BusSchedule& bus, std::uint64_t frame);
  void ServeAsynchronous(BusSchedule& bus, std::uint64_t frame, std::uint32_t& budget);
  void RearmAfter(BusSchedule& bus, std::uint64_t frame);
  void Settle(EndpointQueue& queue);
  Step Park(EndpointQueue& queue);
  void ServePacket(EndpointQueue& queue);
  Step MovePacket(EndpointQueue& queue, BusRequest& transfer);
  Step MoveDataPacket(EndpointQueue& queue, BusRequest& transfer);
  Step MoveInPacket(EndpointQueue& queue, BusRequest& transfer, EndpointBehavior& behavior);
  Step MoveOutPacket(EndpointQueue& queue, BusRequest& transfer, EndpointBehavior& behavior);
  std::uint32_t ShortPacketStatus(const EndpointQueue& queue, const BusRequest& transfer) const;
  Step Finish(EndpointQueue& queue, BusRequest& transfer, std::uint32_t usbdStatus);
  void DeliverFinished();

  Clock& clock_;
  DpcQueue& dpcs_;
  BusSchedule fullSpeed_;
  BusSchedule highSpeed_;
  std::vector<std::unique_ptr<EndpointQueue>> queues_;
  std::uint64_t queuesOpened_ = 0;
  // The pipes that NAKed and wait for their device, of both buses.
  EndpointQueueSet parked_;
  std::vector<BusRequest*> finished_;
  std::vector<BusRequest*> delivering_; // the DPC's list while it hands them back
  KDPC dpc_;
  bool dpcQueued_ = false;
  FinishedHandler finishedHandler_;
  HostControllerStatistics statistics_;
};

} // namespace tk::usb

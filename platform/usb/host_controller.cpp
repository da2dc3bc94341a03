#include "platform/usb/host_controller.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <cstring>

#include "platform/ke/timeline.h"
#include "platform/ke/trace.h"
#include "platform/usb/usbd_status.h"

namespace tk::usb {
namespace {

// The largest packet of any endpoint this bus carries (a high-speed interrupt endpoint may
// declare up to 1024 bytes).
constexpr std::size_t kMaxPacketSize = 1024;

std::uint32_t PeriodFrames(Speed speed, EndpointType type, std::uint8_t interval) {
  if (type != EndpointType::Interrupt)
    return 0;
  // A high-speed interval is an exponent: 2^(bInterval-1) microframes, bInterval 1 to 16. A
  // full-speed one counts frames, 1 to 255; a device that says 0 is polled every frame.
  if (speed == Speed::High)
    return 1u << (std::clamp<std::uint8_t>(interval, 1, 16) - 1);
  return std::max<std::uint32_t>(interval, 1);
}

} // namespace

HostController::HostController(Clock& clock, DpcQueue& dpcs)
    : clock_(clock), dpcs_(dpcs),
      fullSpeed_{.speed = Speed::Full, .frameLength = kFullSpeedFrame,
                 .packetsPerFrame = kFullSpeedPackets},
      highSpeed_{.speed = Speed::High, .frameLength = kHighSpeedFrame,
                 .packetsPerFrame = kHighSpeedPackets} {
  KeInitializeDpc(&dpc_, &HostController::DpcRoutine, this);
}

HostController::~HostController() {
  for (BusSchedule* bus : {&fullSpeed_, &highSpeed_}) {
    if (bus->armedFrame)
      clock_.Cancel(bus->armedEvent);
  }
  // The DPC lives in this object: it must not run after it.
  dpcs_.Remove(&dpc_);
}

BusSchedule& HostController::ScheduleFor(Speed speed) {
  switch (speed) {
  case Speed::Full:
    return fullSpeed_;
  case Speed::High:
    return highSpeed_;
  }
  assert(false && "a bus has one of two speeds");
  return highSpeed_;
}

EndpointQueue& HostController::OpenQueue(UsbDevice& device, std::uint8_t endpointAddress,
                                         EndpointType type, std::uint16_t maxPacketSize,
                                         std::uint8_t interval) {
  BusSchedule& bus = ScheduleFor(device.speed());
  // A packet size of 0 (a hostile descriptor) would move nothing forever; the controller
  // treats it as the smallest packet the bus allows instead of spinning.
  const std::uint16_t packetSize =
      static_cast<std::uint16_t>(std::clamp<std::size_t>(maxPacketSize, 1, kMaxPacketSize));
  queues_.push_back(std::make_unique<EndpointQueue>(device, bus, queuesOpened_++, endpointAddress,
                                                    type, packetSize,
                                                    PeriodFrames(device.speed(), type, interval)));
  EndpointQueue& queue = *queues_.back();
  bus.queues.push_back(&queue);
  return queue;
}

void HostController::CloseQueue(EndpointQueue& queue) {
  assert(queue.transfers.empty() && "a pipe is closed only once its transfers are out");
  // Finished ones still waiting for the DPC no longer name it: its memory may serve another.
  for (BusRequest* request : finished_) {
    if (request->queue == &queue)
      request->queue = nullptr;
  }
  std::erase(queue.bus.queues, &queue);
  queue.bus.nextQueue = 0;
  queue.bus.periodic.Erase(queue);
  queue.bus.asynchronous.Erase(queue);
  parked_.Erase(queue);
  std::erase_if(queues_, [&](const auto& owned) { return owned.get() == &queue; });
}

std::uint64_t HostController::FrameAt(const BusSchedule& bus, std::int64_t time) const {
  return static_cast<std::uint64_t>(time / bus.frameLength);
}

bool HostController::HasWork(const EndpointQueue& queue, std::uint64_t frame) const {
  if (queue.halted || queue.parked || queue.transfers.empty())
    return false;
  if (queue.transfers.front()->firstFrame > frame)
    return false;
  return queue.periodFrames == 0 || queue.nextPollFrame <= frame;
}

void HostController::Submit(EndpointQueue& queue, BusRequest& transfer) {
  assert(!transfer.queue && !transfer.finished && "a transfer is queued once");
  transfer.queue = &queue;
  transfer.firstFrame = FrameAt(queue.bus, clock_.Now()) + 1;
  queue.transfers.push_back(&transfer);
  Settle(queue);
  TraceF("usb: bus transfer #%u queued on endpoint %02X, %u bytes, from frame %llu", transfer.id,
         transfer.endpointAddress, transfer.length,
         static_cast<unsigned long long>(transfer.firstFrame));
  if (queue.transfers.front() == &transfer && !queue.halted)
    Arm(queue.bus, std::max(transfer.firstFrame, queue.nextPollFrame));
}

bool HostController::AnsweredWithoutBusTime(const EndpointQueue& queue,
                                            const BusRequest& transfer) const {
  if (transfer.kind == BusRequest::Kind::Control)
    return !USBD_SUCCESS(transfer.usbdStatus);
  if (transfer.length == 0)
    return true;
  switch (transfer.answer.kind) {
  case ScriptedAnswer::Kind::Error:
  case ScriptedAnswer::Kind::Stall:
    return true;
  case ScriptedAnswer::Kind::Short:
    if (transfer.answer.length == 0)
      return true;
    break;
  case ScriptedAnswer::Kind::Normal:
  case ScriptedAnswer::Kind::NeverAnswer:
  case ScriptedAnswer::Kind::Unplug:
    break;
  }
  return queue.device.Halted(transfer.endpointAddress) ||
         !queue.device.Endpoint(transfer.endpointAddress);
}

bool HostController::RunInline(EndpointQueue& queue, BusRequest& transfer) {
  if (!queue.transfers.empty() || queue.halted || !AnsweredWithoutBusTime(queue, transfer)) {
    Submit(queue, transfer);
    return false;
  }
  transfer.queue = &queue;
  transfer.firstFrame = 0;
  queue.transfers.push_back(&transfer);
  Settle(queue);
  // A control request refused up front has its status; a data transfer's first packet ends it
  // without a byte, or finds the endpoint not ready.
  const Step step = transfer.kind == BusRequest::Kind::Control
                        ? Finish(queue, transfer, transfer.usbdStatus)
                        : MovePacket(queue, transfer);
  assert(transfer.moved == 0 && "nothing moves inside the caller's request");
  if (step == Step::Finished) {
    assert(finished_.back() == &transfer && "the inline transfer is the last one finished");
    finished_.pop_back();
    return true;
  }
  assert(step == Step::Parked && "a transfer that moves no bytes finishes or waits");
  // It waits for its endpoint in frames, as if it had been queued now.
  transfer.firstFrame = FrameAt(queue.bus, clock_.Now()) + 1;
  return false;
}

bool HostController::Remove(BusRequest& transfer) {
  if (!transfer.queue || transfer.finished)
    return false;
  EndpointQueue& queue = *transfer.queue;
  const bool wasFirst = queue.transfers.front() == &transfer;
  [[maybe_unused]] const bool found = queue.transfers.erase(&transfer);
  assert(found && "a queued transfer is in its pipe's queue");
  transfer.queue = nullptr;
  if (!wasFirst)
    return true;
  // The next transfer has not been refused yet: give it its chance.
  queue.parked = false;
  Settle(queue);
  if (!queue.transfers.empty() && !queue.halted && !queue.bus.inFrame)
    Arm(queue.bus, std::max(FrameAt(queue.bus, clock_.Now()) + 1, queue.transfers.front()->firstFrame));
  return true;
}

void HostController::Drop(BusRequest& request) {
  Remove(request);
  std::erase(finished_, &request);
}

bool HostController::Abandon(BusRequest& transfer, std::int32_t usbdStatus) {
  if (!Remove(transfer))
    return false;
  transfer.usbdStatus = usbdStatus;
  Complete(transfer);
  return true;
}

void HostController::Complete(BusRequest& request) {
  assert(!request.queue && "a request handed back is out of every queue");
  request.finished = true;
  finished_.push_back(&request);
  DeliverFinished();
}

std::vector<BusRequest*> HostController::TakeFinished(const EndpointQueue& queue) {
  std::vector<BusRequest*> taken;
  std::erase_if(finished_, [&](BusRequest* request) {
    if (request->queue != &queue)
      return false;
    taken.push_back(request);
    return true;
  });
  return taken;
}

void HostController::ClearHalt(EndpointQueue& queue) {
  queue.halted = false;
  queue.parked = false;
  Settle(queue);
  if (!queue.transfers.empty() && !queue.bus.inFrame)
    Arm(queue.bus, std::max(FrameAt(queue.bus, clock_.Now()) + 1, queue.transfers.front()->firstFrame));
}

void HostController::EndpointReady(UsbDevice& device, std::uint8_t endpointAddress) {
  // The walk steps past each pipe it resumes, which leaves the parked set as it goes.
  for (EndpointQueue* queue = parked_.First(); queue; queue = parked_.After(queue->order)) {
    if (&queue->device != &device || queue->transfers.empty())
      continue;
    if (queue->transfers.front()->endpointAddress != endpointAddress)
      continue;
    queue->parked = false;
    Settle(*queue);
    // Inside a frame the round picks it up on its next pass.
    if (!queue->bus.inFrame)
      Arm(queue->bus, std::max(FrameAt(queue->bus, clock_.Now()) + 1, queue->nextPollFrame));
  }
}

void HostController::Settle(EndpointQueue& queue) {
  EndpointQueueSet& ready =
      queue.periodFrames == 0 ? queue.bus.asynchronous : queue.bus.periodic;
  if (!queue.halted && !queue.parked && !queue.transfers.empty())
    ready.Insert(queue);
  else
    ready.Erase(queue);
  if (queue.parked)
    parked_.Insert(queue);
  else
    parked_.Erase(queue);
}

HostController::Step HostController::Park(EndpointQueue& queue) {
  queue.parked = true;
  Settle(queue);
  return Step::Parked;
}

void HostController::Arm(BusSchedule& bus, std::uint64_t frame) {
  if (bus.armedFrame && *bus.armedFrame <= frame)
    return;
  if (bus.armedFrame)
    clock_.Cancel(bus.armedEvent);
  bus.armedFrame = frame;
  const std::int64_t frameEnd = static_cast<std::int64_t>(frame + 1) * bus.frameLength;
  // The frame is the one armed, which the event leaves as it runs: capturing two pointers
  // alone keeps the callback within the function object, without a heap block per frame.
  bus.armedEvent = clock_.Schedule(frameEnd, bus.speed == Speed::High ? "usb microframe" : "usb frame",
                                   [this, &bus] { RunFrame(bus, *bus.armedFrame); });
}

// Runs at the end of `frame`: the packets it carried, in the order the controller visits the
// pipes (the periodic ones first, then a packet per asynchronous pipe in turn). A packet may
// end a pipe's work or, through its device, resume another pipe: the walks over the sets of
// pipes with work meet them exactly where a walk over every pipe would.
void HostController::RunFrame(BusSchedule& bus, std::uint64_t frame) {
  bus.armedFrame.reset();
  bus.inFrame = true;
  statistics_.frames++;
  const HostControllerStatistics before = statistics_;
  [[maybe_unused]] const std::size_t pipes = bus.queues.size();
  std::uint32_t budget = bus.packetsPerFrame;
  for (EndpointQueue* queue = bus.periodic.First(); queue && budget > 0;
       queue = bus.periodic.After(queue->order)) {
    if (!HasWork(*queue, frame))
      continue;
    ServePacket(*queue);
    budget--;
    queue->nextPollFrame = (frame / queue->periodFrames + 1) * queue->periodFrames;
  }
  ServeAsynchronous(bus, frame, budget);
  assert(bus.queues.size() == pipes && "no pipe opens or closes inside a frame");
  bus.inFrame = false;
  if (Timeline* timeline = RecordingTimeline())
    timeline->Frame({.begin = static_cast<std::int64_t>(frame) * bus.frameLength,
                     .length = bus.frameLength,
                     .number = frame,
                     .packets = static_cast<std::uint32_t>(statistics_.packets - before.packets),
                     .capacity = bus.packetsPerFrame,
                     .bytes = statistics_.bytes - before.bytes});
  DeliverFinished();
  RearmAfter(bus, frame);
}

// A packet per asynchronous pipe in turn, pass after pass while packets move and the frame has
// room. Each frame the passes start one pipe further on in the list of all the bus's pipes,
// those without work included, as a controller's schedule holds every pipe, busy or not.
void HostController::ServeAsynchronous(BusSchedule& bus, std::uint64_t frame,
                                       std::uint32_t& budget) {
  const std::size_t count = bus.queues.size();
  if (count == 0)
    return;
  const std::uint64_t start = bus.queues[bus.nextQueue]->order;
  bool moved = true;
  const auto serve = [&](EndpointQueue& queue) {
    if (!HasWork(queue, frame))
      return;
    ServePacket(queue);
    budget--;
    moved = true;
    // While this pipe is the only one with work, every pass serves it alone: the passes run
    // here, without the walk, until the frame is full, its work ends or a packet gives another
    // pipe work, when the walk goes on after it as the pass it is in would.
    while (budget > 0 && bus.asynchronous.Only() == &queue && HasWork(queue, frame)) {
      ServePacket(queue);
      budget--;
    }
  };
  while (budget > 0 && moved) {
    moved = false;
    // From the pipe the pass starts at to the last one, then from the first up to it.
    for (EndpointQueue* queue = bus.asynchronous.AtOrAfter(start); queue && budget > 0;
         queue = bus.asynchronous.After(queue->order))
      serve(*queue);
    for (EndpointQueue* queue = bus.asynchronous.First();
         queue && queue->order < start && budget > 0; queue = bus.asynchronous.After(queue->order))
      serve(*queue);
  }
  bus.nextQueue = (bus.nextQueue + 1) % count;
}

void HostController::RearmAfter(BusSchedule& bus, std::uint64_t frame) {
  std::optional<std::uint64_t> next;
  for (const EndpointQueueSet* ready : {&bus.periodic, &bus.asynchronous}) {
    for (const EndpointQueue* queue = ready->First(); queue; queue = ready->After(queue->order)) {
      const std::uint64_t earliest =
          std::max({frame + 1, queue->transfers.front()->firstFrame, queue->nextPollFrame});
      // No pipe runs before the next frame: the others cannot arm it sooner.
      if (earliest == frame + 1) {
        Arm(bus, earliest);
        return;
      }
      if (!next || earliest < *next)
        next = earliest;
    }
  }
  if (next)
    Arm(bus, *next);
}

void HostController::ServePacket(EndpointQueue& queue) {
  MovePacket(queue, *queue.transfers.front());
}

HostController::Step HostController::MovePacket(EndpointQueue& queue, BusRequest& transfer) {
  statistics_.packets++;
  const bool first = !transfer.started;
  transfer.started = true;
  if (transfer.answer.kind == ScriptedAnswer::Kind::NeverAnswer)
    return Park(queue);
  if (transfer.kind == BusRequest::Kind::Control) {
    assert(transfer.controlPackets > 0 && "a control transfer has at least its setup packet");
    if (--transfer.controlPackets > 0)
      return Step::Moved;
    return Finish(queue, transfer, transfer.usbdStatus);
  }
  if (first) {
    switch (transfer.answer.kind) {
    case ScriptedAnswer::Kind::Stall:
      queue.device.SetHalt(transfer.endpointAddress);
      break;
    case ScriptedAnswer::Kind::Error:
      return Finish(queue, transfer, transfer.answer.usbdStatus);
    case ScriptedAnswer::Kind::Normal:
    case ScriptedAnswer::Kind::Short:
    case ScriptedAnswer::Kind::NeverAnswer:
    case ScriptedAnswer::Kind::Unplug:
      break;
    }
  }
  return MoveDataPacket(queue, transfer);
}

HostController::Step HostController::MoveDataPacket(EndpointQueue& queue, BusRequest& transfer) {
  UsbDevice& device = queue.device;
  if (device.Halted(transfer.endpointAddress))
    return Finish(queue, transfer, USBD_STATUS_STALL_PID);
  EndpointBehavior* behavior = device.Endpoint(transfer.endpointAddress);
  // No function answers tokens for an endpoint it does not have: the controller gives up after
  // its retries.
  if (!behavior)
    return Finish(queue, transfer, USBD_STATUS_DEV_NOT_RESPONDING);
  switch (transfer.direction) {
  case BusRequest::Direction::In:
    return MoveInPacket(queue, transfer, *behavior);
  case BusRequest::Direction::Out:
    return MoveOutPacket(queue, transfer, *behavior);
  }
  assert(false && "a transfer goes in or out");
  return Step::Parked;
}

HostController::Step HostController::MoveInPacket(EndpointQueue& queue, BusRequest& transfer,
                                                  EndpointBehavior& behavior) {
  const std::uint32_t room = transfer.length - transfer.moved;
  std::uint32_t ask = queue.maxPacketSize;
  if (transfer.answer.kind == ScriptedAnswer::Kind::Short) {
    const std::uint32_t allowed =
        transfer.answer.length > transfer.moved ? transfer.answer.length - transfer.moved : 0;
    // The scripted length is reached on a packet boundary: a zero-length packet ends it.
    if (allowed == 0)
      return Finish(queue, transfer, ShortPacketStatus(queue, transfer));
    ask = std::min(ask, allowed);
  }
  // A packet that fits the buffer's room is written straight into it, as a controller's DMA
  // writes it; only one that could overrun the room goes through a packet buffer first, so that
  // no byte past the room reaches the caller's memory.
  std::array<std::uint8_t, kMaxPacketSize> overrun;
  const bool straight = ask <= room;
  std::uint8_t* const packet = straight ? transfer.buffer + transfer.moved : overrun.data();
  std::size_t length = 0;
  switch (behavior.SendPacket(std::span(packet, ask), length)) {
  case Handshake::Nak:
    return Park(queue);
  case Handshake::Stall:
    queue.device.SetHalt(transfer.endpointAddress);
    return Finish(queue, transfer, USBD_STATUS_STALL_PID);
  case Handshake::Ack:
    break;
  }
  assert(length <= ask && "an endpoint sends at most the packet it was asked for");
  const std::uint32_t kept = std::min<std::uint32_t>(static_cast<std::uint32_t>(length), room);
  if (!straight && kept != 0)
    std::memcpy(transfer.buffer + transfer.moved, packet, kept);
  transfer.moved += kept;
  statistics_.bytes += kept;
  // More than the buffer holds: the controller reports the overrun and halts the pipe.
  if (length > room)
    return Finish(queue, transfer, USBD_STATUS_DATA_OVERRUN);
  if (length < queue.maxPacketSize) {
    if (transfer.moved == transfer.length)
      return Finish(queue, transfer, USBD_STATUS_SUCCESS);
    return Finish(queue, transfer, ShortPacketStatus(queue, transfer));
  }
  if (transfer.moved == transfer.length)
    return Finish(queue, transfer, USBD_STATUS_SUCCESS);
  return Step::Moved;
}

// A short packet ended an IN transfer before its buffer was full. With USBD_SHORT_TRANSFER_OK
// that is success. Without it, a full-speed controller of the era (UHCI, OHCI) counts it as a
// data underrun, an error that halts the endpoint until the pipe is reset; the high-speed
// controller's driver ignores the flag and lets every short transfer succeed.
std::uint32_t HostController::ShortPacketStatus(const EndpointQueue& queue,
                                                const BusRequest& transfer) const {
  if (transfer.shortTransferOk || queue.device.speed() == Speed::High)
    return USBD_STATUS_SUCCESS;
  return USBD_STATUS_DATA_UNDERRUN;
}

HostController::Step HostController::MoveOutPacket(EndpointQueue& queue, BusRequest& transfer,
                                                   EndpointBehavior& behavior) {
  assert(transfer.answer.kind != ScriptedAnswer::Kind::Short &&
         "a short packet is the device's answer to an IN request; the host sends OUT packets");
  const std::uint32_t length = std::min<std::uint32_t>(queue.maxPacketSize,
                                                       transfer.length - transfer.moved);
  switch (behavior.ReceivePacket(std::span<const std::uint8_t>(transfer.buffer + transfer.moved,
                                                               length))) {
  case Handshake::Nak:
    return Park(queue);
  case Handshake::Stall:
    queue.device.SetHalt(transfer.endpointAddress);
    return Finish(queue, transfer, USBD_STATUS_STALL_PID);
  case Handshake::Ack:
    break;
  }
  transfer.moved += length;
  statistics_.bytes += length;
  if (transfer.moved == transfer.length)
    return Finish(queue, transfer, USBD_STATUS_SUCCESS);
  return Step::Moved;
}

HostController::Step HostController::Finish(EndpointQueue& queue, BusRequest& transfer,
                                            std::uint32_t usbdStatus) {
  assert(!queue.transfers.empty() && queue.transfers.front() == &transfer &&
         "only the transfer at the head of its pipe finishes");
  queue.transfers.pop_front();
  transfer.finished = true;
  transfer.usbdStatus = usbdStatus;
  // An error of the halting class stops the pipe until it is reset; control pipes recover by
  // themselves at the next setup packet.
  if (transfer.kind == BusRequest::Kind::Data && UsbdHalted(usbdStatus))
    queue.halted = true;
  Settle(queue);
  statistics_.transfersFinished++;
  // A control transfer's bytes are the device's answer its data stage carried.
  const std::uint32_t moved = transfer.kind == BusRequest::Kind::Control
                                  ? static_cast<std::uint32_t>(transfer.data.size())
                                  : transfer.moved;
  if (Tracing())
    TraceF("usb: bus transfer #%u finished, %u of %u bytes, %s", transfer.id, moved,
           transfer.length, UsbdStatusText(usbdStatus).c_str());
  finished_.push_back(&transfer);
  return Step::Finished;
}

void HostController::DeliverFinished() {
  if (finished_.empty() || dpcQueued_)
    return;
  dpcQueued_ = true;
  KeInsertQueueDpc(&dpc_, nullptr, nullptr);
}

void NTAPI HostController::DpcRoutine(PKDPC, PVOID context, PVOID, PVOID) {
  auto& controller = *static_cast<HostController*>(context);
  controller.dpcQueued_ = false;
  // The handler may finish more, which wait for the DPC's next run: they go into the other list,
  // and each list keeps its capacity from run to run.
  std::vector<BusRequest*>& finished = controller.delivering_;
  assert(finished.empty() && "the controller's DPC does not run inside itself");
  finished.swap(controller.finished_);
  for (BusRequest* transfer : finished)
    controller.finishedHandler_(*transfer);
  finished.clear();
}

} // namespace tk::usb

// The host controller's timing in virtual time: packets per (micro)frame by speed, a transfer
// beginning in the frame after it was queued, transfers of one pipe back to back, pipes sharing
// a frame, interrupt pipes polled by their interval, an idle bus that costs no frames, pipes
// that cannot move taking none of a frame, a pipe resumed inside a frame moving in it, and,
// wherever the seed lets requests complete, no stretch of virtual time carrying more bytes
// than the bus's frames hold.
#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "platform/ke/clock.h"
#include "platform/ke/random.h"
#include "platform/ke/virtual_time.h"
#include "platform/usb/pattern_sink.h"
#include "platform/usb/pattern_source.h"
#include "tests/platform/support/usb_client.h"
#include "tests/support/expect.h"

namespace {

using namespace tk::usb;
using namespace tk::usb::fixture;

constexpr ULONG kRead = USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK;
constexpr ULONG kWrite = USBD_TRANSFER_DIRECTION_OUT | USBD_SHORT_TRANSFER_OK;

// A device whose IN endpoint always has data and whose OUT endpoint takes everything.
std::unique_ptr<UsbDevice> StreamingDevice(Speed speed) {
  const std::uint16_t packet = speed == Speed::High ? 512 : 64;
  DeviceDescriptorFields fields;
  fields.usbVersion = speed == Speed::High ? 0x0200 : 0x0110;
  auto device = std::make_unique<UsbDevice>(speed, BuildDeviceDescriptor(fields));
  device->AddConfiguration(DescriptorBuilder()
                               .Interface(0)
                               .Endpoint(0x81, EndpointType::Bulk, packet)
                               .Endpoint(0x02, EndpointType::Bulk, packet)
                               .Build());
  device->Attach(0x81, device->Own<PatternSource>());
  device->Attach(0x02, device->Own<PatternSink>());
  return device;
}

std::int64_t FrameLength(Speed speed) {
  return speed == Speed::High ? HostController::kHighSpeedFrame : HostController::kFullSpeedFrame;
}

struct TimingCase {
  Speed speed;
  ULONG length;
  std::int64_t frames; // frames the transfer occupies
};

TEST(HostControllerTiming, ATransferTakesTheFramesItsPacketsNeedFromTheNextFrameOn) {
  const TimingCase cases[] = {
      {Speed::High, 512, 1},   {Speed::High, 6656, 1}, {Speed::High, 6657, 2},
      {Speed::High, 8192, 2},  {Speed::High, 65536, 10}, {Speed::High, 0, 1},
      {Speed::Full, 64, 1},    {Speed::Full, 1216, 1}, {Speed::Full, 1217, 2},
      {Speed::Full, 8192, 7},
  };
  for (const TimingCase& timing : cases) {
    for (ULONG flags : {kRead, kWrite}) {
      // The source sends only full packets: a read that does not end on a packet boundary
      // would overrun its buffer.
      const ULONG packet = timing.speed == Speed::High ? 512 : 64;
      if (flags == kRead && (timing.length == 0 || timing.length % packet != 0))
        continue;
      SCOPED_TRACE(::testing::Message() << (timing.speed == Speed::High ? "high" : "full")
                                        << " speed, " << timing.length << " bytes "
                                        << (flags == kRead ? "in" : "out"));
      UsbMachine usb({.seed = 31}, {.completion = CompletionContext::HostControllerDpc});
      HubPort& port = usb.bus.Attach(StreamingDevice(timing.speed));
      tk::ExpectCompleted(usb.machine.Run([&] {
        BusClient client(port.PhysicalDevice());
        auto selection = SelectFirstConfiguration(client);
        PoolBuffer buffer(timing.length + 1);
        auto urb = TransferRequest(selection->Pipe(flags == kRead ? 0 : 1), buffer.data(),
                                   timing.length, flags);
        const std::int64_t frame = FrameLength(timing.speed);
        const std::int64_t queued = usb.machine.Clock().Now();
        auto transfer = client.StartUrb(*urb->As<URB>());
        EXPECT_EQ(client.Wait(*transfer), STATUS_SUCCESS);
        EXPECT_EQ(transfer->completionTime, (queued / frame + 1 + timing.frames) * frame);
      }));
    }
  }
}

TEST(HostControllerTiming, TransfersOfOnePipeRunBackToBackAndPipesShareAFrame) {
  UsbMachine usb({.seed = 32}, {.completion = CompletionContext::HostControllerDpc});
  HubPort& port = usb.bus.Attach(StreamingDevice(Speed::High));
  tk::ExpectCompleted(usb.machine.Run([&] {
    BusClient client(port.PhysicalDevice());
    auto selection = SelectFirstConfiguration(client);
    const std::int64_t frame = HostController::kHighSpeedFrame;
    PoolBuffer buffer(8192);

    // Two of 16 packets on one pipe: 13 + 3, then 10 + 6.
    auto first = TransferRequest(selection->Pipe(0), buffer.data(), 8192, kRead);
    auto second = TransferRequest(selection->Pipe(0), buffer.data(), 8192, kRead);
    std::int64_t start = usb.machine.Clock().Now() / frame + 1;
    auto a = client.StartUrb(*first->As<URB>());
    auto b = client.StartUrb(*second->As<URB>());
    client.Wait(*a);
    client.Wait(*b);
    EXPECT_EQ(a->completionTime, (start + 2) * frame);
    EXPECT_EQ(b->completionTime, (start + 3) * frame);

    // One of 16 packets on each of two pipes: 32 packets share three microframes.
    auto in = TransferRequest(selection->Pipe(0), buffer.data(), 8192, kRead);
    auto out = TransferRequest(selection->Pipe(1), buffer.data(), 8192, kWrite);
    start = usb.machine.Clock().Now() / frame + 1;
    auto c = client.StartUrb(*in->As<URB>());
    auto d = client.StartUrb(*out->As<URB>());
    client.Wait(*c);
    client.Wait(*d);
    EXPECT_EQ(c->completionTime, (start + 3) * frame);
    EXPECT_EQ(d->completionTime, (start + 3) * frame);
  }));
}

// One request at a time leaves the frame after each completion empty: the next one can only
// begin in the frame after it was queued.
TEST(HostControllerTiming, OneOutstandingRequestLeavesAGapBetweenStages) {
  UsbMachine usb({.seed = 33}, {.completion = CompletionContext::HostControllerDpc});
  HubPort& port = usb.bus.Attach(StreamingDevice(Speed::High));
  tk::ExpectCompleted(usb.machine.Run([&] {
    BusClient client(port.PhysicalDevice());
    auto selection = SelectFirstConfiguration(client);
    PoolBuffer buffer(8192);
    std::int64_t previous = 0;
    for (int i = 0; i < 4; ++i) {
      auto urb = TransferRequest(selection->Pipe(0), buffer.data(), 8192, kRead);
      auto stage = client.StartUrb(*urb->As<URB>());
      client.Wait(*stage);
      if (i > 0) {
        EXPECT_EQ(stage->completionTime - previous, 3 * HostController::kHighSpeedFrame);
      }
      previous = stage->completionTime;
    }
  }));
}

TEST(HostControllerTiming, InterruptPipesArePolledOncePerInterval) {
  UsbMachine usb({.seed = 34}, {.completion = CompletionContext::HostControllerDpc});
  DefaultDevice model = MakeDefaultDevice();
  InterruptEvents& events = *model.events;
  HubPort& port = usb.bus.Attach(std::move(model.device));
  tk::ExpectCompleted(usb.machine.Run([&] {
    BusClient client(port.PhysicalDevice());
    auto selection = SelectFirstConfiguration(client);
    events.Raise({1, 2, 3});
    events.Raise({4, 5});
    PoolBuffer buffer(16);
    const std::int64_t frame = HostController::kHighSpeedFrame;
    // bInterval 4 at high speed: every 8th microframe.
    const std::int64_t period = 8;
    std::int64_t polledFrame = -1;
    for (ULONG expected : {3u, 2u}) {
      auto urb = TransferRequest(selection->Pipe(2), buffer.data(), 16, kRead);
      const std::int64_t earliest = usb.machine.Clock().Now() / frame + 1;
      auto read = client.StartUrb(*urb->As<URB>());
      EXPECT_EQ(client.Wait(*read), STATUS_SUCCESS);
      EXPECT_EQ(urb->As<URB>()->UrbBulkOrInterruptTransfer.TransferBufferLength, expected);
      std::int64_t poll = earliest;
      if (polledFrame >= 0)
        poll = std::max(earliest, (polledFrame / period + 1) * period);
      EXPECT_EQ(read->completionTime, (poll + 1) * frame);
      polledFrame = poll;
    }
  }));
}

// A pipe whose endpoint NAKs is parked until its model has data: waiting costs no frames.
TEST(HostControllerTiming, AnIdleBusRunsNoFrames) {
  UsbMachine usb({.seed = 35}, {.completion = CompletionContext::HostControllerDpc});
  DefaultDevice model = MakeDefaultDevice();
  HubPort& port = usb.bus.Attach(std::move(model.device));
  tk::ExpectCompleted(usb.machine.Run([&] {
    BusClient client(port.PhysicalDevice());
    auto selection = SelectFirstConfiguration(client);
    PoolBuffer in(512);
    auto urb = TransferRequest(selection->Pipe(0), in.data(), 512, kRead);
    auto read = client.StartUrb(*urb->As<URB>());
    Sleep(tk::kSecond);
    const std::uint64_t frames = usb.bus.Controller().statistics().frames;
    Sleep(tk::kSecond);
    EXPECT_EQ(usb.bus.Controller().statistics().frames, frames);
    EXPECT_FALSE(read->completed);
    PoolBuffer out(5);
    auto write = TransferRequest(selection->Pipe(1), out.data(), 5, kWrite);
    EXPECT_EQ(client.Submit(*write->As<URB>()), STATUS_SUCCESS);
    EXPECT_EQ(client.Wait(*read), STATUS_SUCCESS);
    EXPECT_EQ(urb->As<URB>()->UrbBulkOrInterruptTransfer.TransferBufferLength, 5u);
  }));
}

// What the bystander devices of a frame are doing: each leaves its pipes unable to move.
struct Bystanders {
  const char* what;
  // Runs on the bystander's own client once its configuration is selected; the transfers it
  // starts stay in flight until the machine goes.
  std::function<void(BusClient&, const Selection&, std::vector<std::unique_ptr<PoolBuffer>>&,
                     std::vector<std::unique_ptr<AsyncRequest>>&)> leave;
};

// Pipes parked after a NAK, halted with a transfer queued behind the error, or idle are not
// polled: beside many devices whose pipes are all so, the 13 packets of one transfer still fill
// exactly one microframe and the bus moves no other packet.
TEST(HostControllerTiming, PipesThatCannotMoveTakeNoneOfAFrame) {
  using Kept = std::vector<std::unique_ptr<PoolBuffer>>;
  using InFlight = std::vector<std::unique_ptr<AsyncRequest>>;
  const auto start = [](BusClient& client, USBD_PIPE_HANDLE pipe, ULONG length, ULONG flags,
                        Kept& kept, InFlight& inFlight) {
    kept.push_back(std::make_unique<PoolBuffer>(length));
    kept.push_back(TransferRequest(pipe, kept.back()->data(), length, flags));
    inFlight.push_back(client.StartUrb(*kept.back()->As<URB>()));
  };
  const Bystanders cases[] = {
      {"configured, nothing queued", [](BusClient&, const Selection&, Kept&, InFlight&) {}},
      {"a bulk read and an interrupt read parked on NAKs",
       [&](BusClient& client, const Selection& selection, Kept& kept, InFlight& inFlight) {
         start(client, selection.Pipe(0), 512, kRead, kept, inFlight);
         start(client, selection.Pipe(2), 16, kRead, kept, inFlight);
       }},
      {"a pipe halted with a transfer behind the error",
       [&](BusClient& client, const Selection& selection, Kept& kept, InFlight& inFlight) {
         // A write on the bulk IN pipe goes to an OUT endpoint the device does not have.
         PoolBuffer data(64);
         auto missing = TransferRequest(selection.Pipe(0), data.data(), 64, kWrite);
         EXPECT_EQ(client.Submit(*missing->As<URB>()), STATUS_UNSUCCESSFUL);
         start(client, selection.Pipe(0), 512, kRead, kept, inFlight);
       }},
  };
  constexpr int kBystanders = 8;
  for (const Bystanders& bystanders : cases) {
    SCOPED_TRACE(bystanders.what);
    UsbMachine usb({.seed = 36}, {.completion = CompletionContext::HostControllerDpc});
    std::vector<HubPort*> others;
    for (int i = 0; i < kBystanders; ++i)
      others.push_back(&usb.bus.Attach(MakeDefaultDevice().device));
    HubPort& streaming = usb.bus.Attach(StreamingDevice(Speed::High));
    tk::ExpectCompleted(usb.machine.Run([&] {
      std::vector<std::unique_ptr<Selection>> selections;
      Kept kept;
      InFlight inFlight;
      for (HubPort* other : others) {
        BusClient client(other->PhysicalDevice());
        selections.push_back(SelectFirstConfiguration(client));
        bystanders.leave(client, *selections.back(), kept, inFlight);
      }
      // Long enough for every parked pipe to have been refused once.
      Sleep(10 * HostController::kHighSpeedFrame);
      BusClient client(streaming.PhysicalDevice());
      auto selection = SelectFirstConfiguration(client);
      PoolBuffer buffer(6656);
      auto urb = TransferRequest(selection->Pipe(0), buffer.data(), 6656, kRead);
      const std::int64_t frame = HostController::kHighSpeedFrame;
      const std::int64_t queued = usb.machine.Clock().Now();
      const std::uint64_t packets = usb.bus.Controller().statistics().packets;
      auto transfer = client.StartUrb(*urb->As<URB>());
      EXPECT_EQ(client.Wait(*transfer), STATUS_SUCCESS);
      EXPECT_EQ(transfer->completionTime, (queued / frame + 2) * frame);
      EXPECT_EQ(usb.bus.Controller().statistics().packets - packets, 13u);
      for (const std::unique_ptr<AsyncRequest>& request : inFlight)
        EXPECT_FALSE(request->completed);
      for (std::size_t i = 0; i < others.size(); ++i) {
        BusClient other(others[i]->PhysicalDevice());
        for (ULONG pipe : {0u, 2u}) {
          auto abort = PipeRequest(URB_FUNCTION_ABORT_PIPE, selections[i]->Pipe(pipe));
          EXPECT_EQ(other.Submit(*abort->As<URB>()), STATUS_SUCCESS);
        }
      }
      for (const std::unique_ptr<AsyncRequest>& request : inFlight)
        EXPECT_EQ(client.Wait(*request), STATUS_CANCELLED);
    }));
  }
}

// A packet that one pipe moves can make another pipe's endpoint ready: the loopback's OUT packet
// gives its IN endpoint data. The parked read then moves in the frame that carried the write,
// whichever of the two pipes the frame's round visits first.
TEST(HostControllerTiming, APipeResumedInsideAFrameMovesInThatFrame) {
  // The device's four pipes (control, bulk IN, bulk OUT, interrupt IN) take turns at starting
  // the round, one per frame run: one to four interrupt reads first put each at the start.
  for (int shift = 1; shift <= 4; ++shift) {
    SCOPED_TRACE(shift);
    UsbMachine usb({.seed = 37}, {.completion = CompletionContext::HostControllerDpc});
    DefaultDevice model = MakeDefaultDevice();
    InterruptEvents& events = *model.events;
    HubPort& port = usb.bus.Attach(std::move(model.device));
    tk::ExpectCompleted(usb.machine.Run([&] {
      BusClient client(port.PhysicalDevice());
      auto selection = SelectFirstConfiguration(client);
      PoolBuffer in(512);
      auto readUrb = TransferRequest(selection->Pipe(0), in.data(), 512, kRead);
      auto read = client.StartUrb(*readUrb->As<URB>());
      PoolBuffer event(16);
      for (int i = 0; i < shift; ++i) {
        events.Raise({1});
        auto urb = TransferRequest(selection->Pipe(2), event.data(), 16, kRead);
        EXPECT_EQ(client.Submit(*urb->As<URB>()), STATUS_SUCCESS);
      }
      EXPECT_FALSE(read->completed);
      PoolBuffer out(512);
      auto writeUrb = TransferRequest(selection->Pipe(1), out.data(), 512, kWrite);
      const std::int64_t frame = HostController::kHighSpeedFrame;
      const std::int64_t queued = usb.machine.Clock().Now();
      auto write = client.StartUrb(*writeUrb->As<URB>());
      EXPECT_EQ(client.Wait(*write), STATUS_SUCCESS);
      EXPECT_EQ(client.Wait(*read), STATUS_SUCCESS);
      EXPECT_EQ(write->completionTime, (queued / frame + 2) * frame);
      EXPECT_EQ(read->completionTime, write->completionTime);
      EXPECT_EQ(readUrb->As<URB>()->UrbBulkOrInterruptTransfer.TransferBufferLength, 512u);
    }));
  }
}

// The bytes a stretch of virtual time may carry: whole frames of full packets.
std::int64_t BytesPerFrame(Speed speed) {
  return speed == Speed::High ? HostController::kHighSpeedPackets * 512
                              : HostController::kFullSpeedPackets * 64;
}

struct TimedTransfer {
  std::int64_t sent;
  std::int64_t completed;
  ULONG bytes;
};

// For every stretch from one submission to one completion, the transfers sent and finished
// within it moved no more than the bus carries in that time.
void ExpectNoStretchFasterThanTheBus(const std::vector<TimedTransfer>& transfers, Speed speed) {
  const std::int64_t frame = FrameLength(speed);
  for (const TimedTransfer& from : transfers) {
    for (const TimedTransfer& to : transfers) {
      if (to.completed < from.sent)
        continue;
      std::int64_t bytes = 0;
      for (const TimedTransfer& inside : transfers) {
        if (inside.sent >= from.sent && inside.completed <= to.completed)
          bytes += inside.bytes;
      }
      ASSERT_LE(bytes * frame, BytesPerFrame(speed) * (to.completed - from.sent))
          << bytes << " bytes from " << from.sent << " to " << to.completed;
    }
  }
}

enum class Pipes { One, Several };

struct RateCase {
  Speed speed;
  Pipes pipes;
};

// Whatever context the seed picks for each completion, bytes never move faster than the bus:
// transfers of seed-chosen sizes, several in flight per pipe, on one pipe or on the IN and OUT
// pipes of two devices at once.
TEST(HostControllerTiming, NoStretchOfVirtualTimeCarriesMoreThanTheBusOverSeeds) {
  constexpr std::uint64_t kSeeds = 100;
  constexpr int kRounds = 3;
  constexpr int kPerPipe = 2;
  const RateCase cases[] = {{Speed::Full, Pipes::One}, {Speed::Full, Pipes::Several},
                            {Speed::High, Pipes::One}, {Speed::High, Pipes::Several}};
  for (const RateCase& rate : cases) {
    const int devices = rate.pipes == Pipes::One ? 1 : 2;
    const ULONG packet = rate.speed == Speed::High ? 512 : 64;
    for (std::uint64_t seed = 1; seed <= kSeeds; ++seed) {
      SCOPED_TRACE(::testing::Message() << (rate.speed == Speed::High ? "high" : "full")
                                        << " speed, " << devices << " device(s), seed " << seed);
      // Without the trace: a failing seed replays with it.
      UsbMachine usb({.seed = seed, .trace = false});
      std::vector<HubPort*> ports;
      for (int i = 0; i < devices; ++i)
        ports.push_back(&usb.bus.Attach(StreamingDevice(rate.speed)));
      tk::Random random(seed);
      std::vector<TimedTransfer> timed;
      tk::ExpectCompleted(usb.machine.Run([&] {
        std::vector<BusClient> clients;
        std::vector<std::unique_ptr<Selection>> selections;
        for (HubPort* port : ports) {
          clients.emplace_back(port->PhysicalDevice());
          selections.push_back(SelectFirstConfiguration(clients.back()));
        }
        for (int round = 0; round < kRounds; ++round) {
          std::vector<std::unique_ptr<PoolBuffer>> kept;
          std::vector<std::unique_ptr<AsyncRequest>> sent;
          std::vector<std::int64_t> sentAt;
          std::vector<ULONG> lengths;
          for (std::size_t device = 0; device < clients.size(); ++device) {
            for (int i = 0; i < kPerPipe; ++i) {
              // Reads of whole packets, which the source always fills (a zero-length read would overrun
              // on its first packet); writes of any length.
              const bool read = rate.pipes == Pipes::One || random.Below(2) == 0;
              const ULONG length = read ? static_cast<ULONG>(1 + random.Below(32)) * packet
                                        : static_cast<ULONG>(random.Below(16385));
              kept.push_back(std::make_unique<PoolBuffer>(length + 1));
              PoolBuffer& buffer = *kept.back();
              kept.push_back(TransferRequest(selections[device]->Pipe(read ? 0 : 1),
                                             buffer.data(), length, read ? kRead : kWrite));
              sentAt.push_back(usb.machine.Clock().Now());
              lengths.push_back(length);
              sent.push_back(clients[device].StartUrb(*kept.back()->As<URB>()));
            }
          }
          for (std::size_t i = 0; i < sent.size(); ++i) {
            EXPECT_EQ(clients.front().Wait(*sent[i]), STATUS_SUCCESS);
            timed.push_back({sentAt[i], sent[i]->completionTime, lengths[i]});
          }
          // A pause, so that the next round begins on an idle bus at a seed-chosen point.
          const auto frame = static_cast<std::uint64_t>(FrameLength(rate.speed));
          Sleep(static_cast<std::int64_t>(random.Below(frame)));
        }
      }));
      ExpectNoStretchFasterThanTheBus(timed, rate.speed);
      if (HasFailure())
        return;
    }
  }
}

} // namespace

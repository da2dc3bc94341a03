// Bulk and interrupt transfers at the bottom of the stack: bytes moved through the loopback and
// the pattern models with their packet boundaries, short and zero-length packets, the short
// transfer flag, stalls and the pipe reset, aborts with several transfers pending, and where
// completions run.
#include <cstring>
#include <numeric>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "platform/ke/trace.h"
#include "platform/ke/virtual_time.h"
#include "platform/usb/pattern_sink.h"
#include "platform/usb/pattern_source.h"
#include "platform/usb/programmable_endpoint.h"
#include "tests/platform/support/usb_client.h"
#include "tests/support/expect.h"

namespace {

using namespace tk::usb;
using namespace tk::usb::fixture;

// The flag word used by reads that accept a short packet as a normal end. Cases that test the
// stricter behaviour pass the bare USBD_TRANSFER_DIRECTION_IN instead.
constexpr ULONG kRead = USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK;
constexpr ULONG kWrite = USBD_TRANSFER_DIRECTION_OUT | USBD_SHORT_TRANSFER_OK;

// Counts up from first, one value per byte, and wraps after 255: in a run of 600 begun at 0, byte
// 256 is 0 again. A length of zero gives an empty vector.
std::vector<std::uint8_t> Numbered(std::size_t length, std::uint8_t first) {
  std::vector<std::uint8_t> bytes(length);
  std::iota(bytes.begin(), bytes.end(), first);
  return bytes;
}

// What one finished transfer left behind. The request's status and the URB's own status are kept
// apart because they differ in detail: STATUS_UNSUCCESSFUL covers a stall, an underrun and an
// overrun, and only usbdStatus tells which.
struct Moved {
  NTSTATUS status;
  USBD_STATUS usbdStatus;
  ULONG length;
};

// Sends one transfer and returns once it has ended, so the caller's buffer need only live through
// the call. TransferBufferLength works both ways: it carries the requested length in and the count
// of bytes moved out, which is why it is read after Submit. The URB is freed on return, so the
// results are copied out of it first.
Moved Transfer(BusClient& client, USBD_PIPE_HANDLE pipe, std::uint8_t* buffer, ULONG length,
               ULONG flags) {
  auto urb = TransferRequest(pipe, buffer, length, flags);
  NTSTATUS status = client.Submit(*urb->As<URB>());
  return {status, urb->As<URB>()->UrbHeader.Status,
          urb->As<URB>()->UrbBulkOrInterruptTransfer.TransferBufferLength};
}

// What is written to the loopback in one transfer comes back packet by packet: a read ends at
// a short or zero-length packet or when its buffer is full.
struct LoopbackCase {
  // Lengths of the writes, sent as one transfer each and in this order. There must be at least
  // one, since the trace message reads the first.
  std::vector<ULONG> writes;
  // Size of the one read that follows the writes, and of its buffer.
  ULONG read;
  ULONG flags;
  NTSTATUS status;
  USBD_STATUS usbdStatus;
  // Bytes the read must report. The same number of bytes is then compared with the front of what
  // was written, even when the read fails.
  ULONG moved;
};

// The parameter is where the bus completes requests; the results in the table must not depend on
// it.
class LoopbackTransfers : public ::testing::TestWithParam<CompletionContext> {};

// All writes of a case finish before its read starts, so the loopback has to hold the data in
// between, packet by packet. Pipe 1 is the way in to it and pipe 0 the way out.
TEST_P(LoopbackTransfers, KeepPacketBoundaries) {
  // Traced with 512-byte packets: 600 travels as 512 + 88 and the 88 ends the read; 8193 is
  // sixteen full packets and one of a single byte. Of 1024 a 512-byte read takes the first packet
  // and stops because it is full. In {1, 1} the first packet is already short, so the second byte
  // stays behind. For 1000 into 100, the first packet of 512 does not fit and the read keeps 100
  // bytes.
  const LoopbackCase cases[] = {
      {{100}, 512, kRead, STATUS_SUCCESS, USBD_STATUS_SUCCESS, 100},
      {{512}, 512, kRead, STATUS_SUCCESS, USBD_STATUS_SUCCESS, 512},
      {{0}, 512, kRead, STATUS_SUCCESS, USBD_STATUS_SUCCESS, 0},
      {{600}, 4096, kRead, STATUS_SUCCESS, USBD_STATUS_SUCCESS, 600},
      {{1024}, 512, kRead, STATUS_SUCCESS, USBD_STATUS_SUCCESS, 512},
      {{512, 0}, 4096, kRead, STATUS_SUCCESS, USBD_STATUS_SUCCESS, 512},
      {{1, 1}, 4096, kRead, STATUS_SUCCESS, USBD_STATUS_SUCCESS, 1},
      {{8193}, 8193, kRead, STATUS_SUCCESS, USBD_STATUS_SUCCESS, 8193},
      {{65536}, 65536, kRead, STATUS_SUCCESS, USBD_STATUS_SUCCESS, 65536},
      // A short packet without USBD_SHORT_TRANSFER_OK: the high-speed controller lets it pass
      // (at full speed it halts the pipe, below).
      {{100}, 512, USBD_TRANSFER_DIRECTION_IN, STATUS_SUCCESS, USBD_STATUS_SUCCESS, 100},
      // A packet larger than the room left overruns the buffer.
      {{1000}, 100, kRead, STATUS_UNSUCCESSFUL, USBD_STATUS_DATA_OVERRUN, 100},
  };
  for (const LoopbackCase& loop : cases) {
    SCOPED_TRACE(::testing::Message() << "read " << loop.read << " after " << loop.writes.size()
                                      << " write(s), the first of " << loop.writes[0]);
    // Each case gets its own machine and device. Some cases leave packets unread in the loopback,
    // and the overrun leaves a halted pipe; neither may reach the next case.
    UsbMachine usb({.seed = 11}, {.completion = GetParam()});
    HubPort& port = usb.bus.Attach(MakeDefaultDevice().device);
    // The body is a lambda run by the machine, so a failing ASSERT inside it leaves only the
    // lambda, and the loop goes on with the next case.
    tk::ExpectCompleted(usb.machine.Run([&] {
      BusClient client(port.PhysicalDevice());
      // The pipe handles used below come from this selection, so it has to succeed before any
      // transfer is built.
      auto selection = SelectFirstConfiguration(client);
      ASSERT_EQ(selection->status, STATUS_SUCCESS);
      std::uint8_t first = 0;
      std::vector<std::uint8_t> written;
      for (ULONG length : loop.writes) {
        std::vector<std::uint8_t> bytes = Numbered(length, first);
        // Starts the next write at another value, so that the data shows which write it came from.
        // In {1, 1} the writes carry 0 and 7, and the read must return the 0.
        first = static_cast<std::uint8_t>(first + 7);
        // One byte more than needed, so that the zero-length write still has a buffer that is not
        // empty.
        PoolBuffer out(length + 1);
        std::copy(bytes.begin(), bytes.end(), out.data());
        Moved wrote = Transfer(client, selection->Pipe(1), out.data(), length, kWrite);
        ASSERT_EQ(wrote.status, STATUS_SUCCESS);
        ASSERT_EQ(wrote.length, length);
        written.insert(written.end(), bytes.begin(), bytes.end());
      }
      PoolBuffer in(loop.read);
      Moved read = Transfer(client, selection->Pipe(0), in.data(), loop.read, loop.flags);
      EXPECT_EQ(read.status, loop.status);
      EXPECT_EQ(read.usbdStatus, loop.usbdStatus);
      EXPECT_EQ(read.length, loop.moved);
      if (read.length != 0) {
        EXPECT_EQ(0, std::memcmp(in.data(), written.data(), read.length));
      }
      // A successful read never leaves the pipe halted; an overrun does.
      EXPECT_EQ(selection->FirstInterface()->Pipes[0].PipeHandle != nullptr &&
                    port.Configuration().Find(selection->Pipe(0))->queue->halted,
                loop.usbdStatus == USBD_STATUS_DATA_OVERRUN);
    }));
  }
}

INSTANTIATE_TEST_SUITE_P(BothCompletionContexts, LoopbackTransfers,
                         ::testing::Values(CompletionContext::Caller,
                                           CompletionContext::HostControllerDpc));

// A short packet ends an IN transfer whose buffer it does not fill. Without
// USBD_SHORT_TRANSFER_OK a full-speed controller reports a data underrun and halts the pipe
// until it is reset; the high-speed one lets the transfer succeed. With the flag both succeed.
struct ShortCase {
  // Becomes the suffix of the test's name, so it must be unique in the table and hold only
  // characters googletest accepts there.
  const char* name;
  Speed speed;
  ULONG flags;
  NTSTATUS status;
  USBD_STATUS usbdStatus;
  // Whether the read leaves the pipe halted, and so whether the test has to reset it before using
  // it again.
  bool halts;
};

const ShortCase kShortCases[] = {
    {"FullSpeedWithoutTheFlagHalts", Speed::Full, USBD_TRANSFER_DIRECTION_IN, STATUS_UNSUCCESSFUL,
     USBD_STATUS_DATA_UNDERRUN, true},
    {"HighSpeedWithoutTheFlagSucceeds", Speed::High, USBD_TRANSFER_DIRECTION_IN, STATUS_SUCCESS,
     USBD_STATUS_SUCCESS, false},
    {"FullSpeedWithTheFlagSucceeds", Speed::Full, kRead, STATUS_SUCCESS, USBD_STATUS_SUCCESS, false},
    {"HighSpeedWithTheFlagSucceeds", Speed::High, kRead, STATUS_SUCCESS, USBD_STATUS_SUCCESS, false},
};

// googletest finds this by argument-dependent lookup when it prints a parameter, so it must stay
// in the namespace of ShortCase.
void PrintTo(const ShortCase& c, std::ostream* os) { *os << c.name; }

class ShortPackets : public ::testing::TestWithParam<ShortCase> {};

// Ten bytes make a packet that is short at both speeds, and a 256-byte read cannot be filled by
// it. Every row must report the ten bytes, the failing one too: an underrun concerns the status
// and the pipe, not the data.
TEST_P(ShortPackets, EndTheTransferAsTheControllerOfTheSpeedDoes) {
  const ShortCase& c = GetParam();
  UsbMachine usb({.seed = 17});
  HubPort& port = usb.bus.Attach(MakeDefaultDevice(RemoteWakeup::NotDeclared, c.speed).device);
  tk::ExpectCompleted(usb.machine.Run([&] {
    BusClient client(port.PhysicalDevice());
    auto selection = SelectFirstConfiguration(client);
    ASSERT_EQ(selection->status, STATUS_SUCCESS);
    PoolBuffer out(10);
    ASSERT_EQ(Transfer(client, selection->Pipe(1), out.data(), 10, kWrite).status, STATUS_SUCCESS);
    PoolBuffer in(256);
    Moved read = Transfer(client, selection->Pipe(0), in.data(), 256, c.flags);
    EXPECT_EQ(read.status, c.status);
    EXPECT_EQ(read.usbdStatus, c.usbdStatus);
    EXPECT_EQ(read.length, 10u) << "the bytes of the short packet arrived";
    EXPECT_EQ(port.Configuration().Find(selection->Pipe(0))->queue->halted, c.halts);
    // A halted pipe would keep the second read waiting. The read has already ended here, so
    // nothing is outstanding and the reset is accepted.
    if (c.halts) {
      auto reset = PipeRequest(URB_FUNCTION_RESET_PIPE, selection->Pipe(0));
      EXPECT_EQ(client.Submit(*reset->As<URB>()), STATUS_SUCCESS);
    }
    // A second round trip shows the pipe usable in every row. Its read carries the short transfer
    // flag, so the full-speed rows do not halt again.
    ASSERT_EQ(Transfer(client, selection->Pipe(1), out.data(), 10, kWrite).status, STATUS_SUCCESS);
    EXPECT_EQ(Transfer(client, selection->Pipe(0), in.data(), 256, kRead).length, 10u)
        << "the pipe works (again)";
  }));
}

INSTANTIATE_TEST_SUITE_P(BothSpeeds, ShortPackets, ::testing::ValuesIn(kShortCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A source of records ends each with a short packet, or with a zero-length one when the record
// fills whole packets; a sink checks every byte it is sent.
TEST(PatternTransfers, RecordsEndWithShortOrZeroLengthPacketsAndTheSinkSeesEveryByte) {
  // The three ways a record can end: 700 is 512 + 188 and ends short, 1024 is two full packets and
  // needs a zero-length one after them, and 5 is a single short packet.
  for (std::size_t record : {std::size_t{700}, std::size_t{1024}, std::size_t{5}}) {
    SCOPED_TRACE(record);
    UsbMachine usb({.seed = 12});
    auto device = std::make_unique<UsbDevice>(Speed::High, BuildDeviceDescriptor({}));
    device->AddConfiguration(DescriptorBuilder()
                                 .Interface(0)
                                 .Endpoint(0x81, EndpointType::Bulk, 512)
                                 .Endpoint(0x02, EndpointType::Bulk, 512)
                                 .Build());
    // The device owns both models and the test keeps references. These outlive the move of the
    // device into the port below, which is how the sink can be questioned after the run.
    PatternSource& source = device->Own<PatternSource>(Pattern(3), record);
    PatternSink& sink = device->Own<PatternSink>(Pattern(4));
    device->Attach(0x81, source).Attach(0x02, sink);
    HubPort& port = usb.bus.Attach(std::move(device));
    tk::ExpectCompleted(usb.machine.Run([&] {
      BusClient client(port.PhysicalDevice());
      auto selection = SelectFirstConfiguration(client);
      PoolBuffer in(4096);
      // The source's pattern runs on across records instead of starting again: with records of 700
      // the reads begin at offsets 0, 700 and 1400. The 4096-byte buffer is larger than any
      // record, so each read has to be ended by the packet that closes the record.
      for (std::uint64_t offset = 0; offset < 3 * record; offset += record) {
        Moved read = Transfer(client, selection->Pipe(0), in.data(), 4096, kRead);
        ASSERT_EQ(read.status, STATUS_SUCCESS);
        ASSERT_EQ(read.length, record);
        for (std::size_t i = 0; i < record; ++i)
          ASSERT_EQ(in.data()[i], Pattern(3).ByteAt(offset + i)) << "byte " << offset + i;
      }
      // 3000 bytes are five full packets and one of 440, so this write ends short and adds no
      // zero-length packet. The empty write after it accounts for the single one the sink must
      // count.
      PoolBuffer out(3000);
      for (std::size_t i = 0; i < 3000; ++i)
        out.data()[i] = Pattern(4).ByteAt(i);
      EXPECT_EQ(Transfer(client, selection->Pipe(1), out.data(), 3000, kWrite).length, 3000u);
      EXPECT_EQ(Transfer(client, selection->Pipe(1), out.data(), 0, kWrite).status, STATUS_SUCCESS);
    }));
    // Read after the run has ended but while the machine, and with it the device, is still in
    // scope.
    EXPECT_EQ(sink.BytesReceived(), 3000u);
    EXPECT_EQ(sink.Mismatches(), 0u);
    EXPECT_EQ(sink.ZeroLengthPackets(), 1u);
  }
}

// The write itself succeeds: the sink takes wrong data like any other and only records it, so a
// test has to ask the sink.
TEST(PatternTransfers, ASinkFindsTheFirstWrongByte) {
  UsbMachine usb({.seed = 12});
  DefaultDevice model = MakeDefaultDevice();
  PatternSink& sink = model.device->Own<PatternSink>(Pattern(4));
  model.device->Attach(DefaultDevice::kBulkOut, sink);
  HubPort& port = usb.bus.Attach(std::move(model.device));
  tk::ExpectCompleted(usb.machine.Run([&] {
    BusClient client(port.PhysicalDevice());
    auto selection = SelectFirstConfiguration(client);
    PoolBuffer out(2000);
    for (std::size_t i = 0; i < 2000; ++i)
      out.data()[i] = Pattern(4).ByteAt(i);
    // Flips one bit in the middle of the third packet, which covers bytes 1024 to 1535. A count of
    // exactly one mismatch also shows that the sink stays in step with its pattern after the wrong
    // byte.
    out.data()[1500] ^= 0x40;
    EXPECT_EQ(Transfer(client, selection->Pipe(1), out.data(), 2000, kWrite).status, STATUS_SUCCESS);
  }));
  EXPECT_EQ(sink.Mismatches(), 1u);
  EXPECT_EQ(sink.FirstMismatch(), 1500u);
}

// A stall halts the endpoint: what is queued behind it waits until the pipe is reset.
TEST(Stalls, HaltThePipeUntilItIsReset) {
  for (UCHAR endpoint : {DefaultDevice::kBulkIn, DefaultDevice::kBulkOut}) {
    SCOPED_TRACE(int(endpoint));
    UsbMachine usb({.seed = 13}, {.completion = CompletionContext::HostControllerDpc});
    DefaultDevice model = MakeDefaultDevice();
    // Only the first request to the endpoint is scripted to stall; the transfer after the reset
    // gets the model's normal answer.
    model.device->Script(endpoint).Then(ScriptedAnswer::Stall());
    HubPort& port = usb.bus.Attach(std::move(model.device));
    tk::ExpectCompleted(usb.machine.Run([&] {
      BusClient client(port.PhysicalDevice());
      auto selection = SelectFirstConfiguration(client);
      const bool in = endpoint == DefaultDevice::kBulkIn;
      USBD_PIPE_HANDLE pipe = selection->Pipe(in ? 0 : 1);
      PoolBuffer buffer(64);
      Moved stalled = Transfer(client, pipe, buffer.data(), 64, in ? kRead : kWrite);
      EXPECT_EQ(stalled.status, STATUS_UNSUCCESSFUL);
      EXPECT_EQ(stalled.usbdStatus, USBD_STATUS_STALL_PID);
      // This is the halt as the device holds it, per endpoint address, not the halted flag of the
      // host's queue that other tests look at.
      EXPECT_TRUE(port.Device().Halted(endpoint));

      auto next = TransferRequest(pipe, buffer.data(), 64, in ? kRead : kWrite);
      auto waiting = client.StartUrb(*next->As<URB>());
      // Gives the loopback data to return, so that only the halt can be holding the waiting read
      // back. The same 64 bytes are what the read after the reset receives.
      if (in) {
        PoolBuffer data(64);
        EXPECT_EQ(Transfer(client, selection->Pipe(1), data.data(), 64, kWrite).status, STATUS_SUCCESS);
      }
      // Lets time pass first. Without it the check would show only that the transfer had not
      // completed yet, not that it is being held.
      Sleep(100'000);
      EXPECT_FALSE(waiting->completed) << "a transfer behind a stall waits for the reset";

      // A pipe with a transfer outstanding is not reset: it must be aborted first.
      auto reset = PipeRequest(URB_FUNCTION_RESET_PIPE, pipe);
      // The refusal must leave everything as it was: the endpoint is still halted, and the same
      // URB is sent again below once the pipe is empty.
      EXPECT_EQ(client.Submit(*reset->As<URB>()), STATUS_DEVICE_BUSY);
      EXPECT_EQ(reset->As<URB>()->UrbHeader.Status, USBD_STATUS_ERROR_BUSY);
      EXPECT_TRUE(port.Device().Halted(endpoint));
      auto abort = PipeRequest(URB_FUNCTION_ABORT_PIPE, pipe);
      EXPECT_EQ(client.Submit(*abort->As<URB>()), STATUS_SUCCESS);
      // The abort ends the waiting transfer but does not clear the halt; that takes the reset that
      // follows.
      EXPECT_EQ(client.Wait(*waiting), STATUS_CANCELLED);

      EXPECT_EQ(client.Submit(*reset->As<URB>()), STATUS_SUCCESS);
      EXPECT_FALSE(port.Device().Halted(endpoint));
      Moved after = Transfer(client, pipe, buffer.data(), 64, in ? kRead : kWrite);
      EXPECT_EQ(after.status, STATUS_SUCCESS);
      EXPECT_EQ(after.length, 64u);
    }));
  }
}

TEST(Stalls, AnEndpointThatStallsAndAnEndpointThatIsMissingBothHaltThePipe) {
  UsbMachine usb({.seed = 13});
  DefaultDevice model = MakeDefaultDevice();
  // Here the stall comes from the endpoint's own handler, which refuses whatever data it is sent,
  // and not from a script. The handler for the other direction is null, as the endpoint is
  // attached for OUT only.
  ProgrammableEndpoint& refusing = model.device->Own<ProgrammableEndpoint>(
      [](std::span<const std::uint8_t>) { return Handshake::Stall; }, nullptr);
  model.device->Attach(DefaultDevice::kBulkOut, refusing);
  HubPort& port = usb.bus.Attach(std::move(model.device));
  tk::ExpectCompleted(usb.machine.Run([&] {
    BusClient client(port.PhysicalDevice());
    auto selection = SelectFirstConfiguration(client);
    PoolBuffer buffer(64);
    Moved stalled = Transfer(client, selection->Pipe(1), buffer.data(), 64, kWrite);
    EXPECT_EQ(stalled.usbdStatus, USBD_STATUS_STALL_PID);
    // A write to the bulk IN pipe goes out to endpoint 1 OUT, which the device does not have.
    Moved missing = Transfer(client, selection->Pipe(0), buffer.data(), 64, kWrite);
    // A missing endpoint and a refusing one share the general failure status; the URB status tells
    // no response from a stall.
    EXPECT_EQ(missing.status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(missing.usbdStatus, USBD_STATUS_DEV_NOT_RESPONDING);
  }));
}

// Each read uses up one scripted answer, so the reads below must keep the order of the script.
TEST(ScriptedAnswers, ErrorsShortPacketsAndSilence) {
  UsbMachine usb({.seed = 14}, {.completion = CompletionContext::HostControllerDpc});
  DefaultDevice model = MakeDefaultDevice();
  // Puts a source in place of the loopback, so that reads have data without a write before them.
  model.device->Attach(DefaultDevice::kBulkIn, model.device->Own<PatternSource>());
  model.device->Script(DefaultDevice::kBulkIn)
      .Then(ScriptedAnswer::Error(USBD_STATUS_CRC))
      .Then(ScriptedAnswer::Short(40))
      .Then(ScriptedAnswer::Short(512))
      .Then(ScriptedAnswer::NeverAnswer());
  HubPort& port = usb.bus.Attach(std::move(model.device));
  tk::ExpectCompleted(usb.machine.Run([&] {
    BusClient client(port.PhysicalDevice());
    auto selection = SelectFirstConfiguration(client);
    // Larger than any answer in the script, so no read can end because its buffer is full: 40 and
    // 512 bytes are moved only because the packets end there.
    PoolBuffer in(2048);
    Moved error = Transfer(client, selection->Pipe(0), in.data(), 2048, kRead);
    EXPECT_EQ(error.usbdStatus, USBD_STATUS_CRC);
    EXPECT_EQ(error.length, 0u);
    // Sent while nothing is outstanding on the pipe, as a reset requires, and before the next read
    // is started.
    auto reset = PipeRequest(URB_FUNCTION_RESET_PIPE, selection->Pipe(0));
    EXPECT_EQ(client.Submit(*reset->As<URB>()), STATUS_SUCCESS);
    Moved cut = Transfer(client, selection->Pipe(0), in.data(), 2048, kRead);
    EXPECT_EQ(cut.status, STATUS_SUCCESS);
    EXPECT_EQ(cut.length, 40u);
    // Cut on a packet boundary, the record ends with a zero-length packet.
    Moved boundary = Transfer(client, selection->Pipe(0), in.data(), 2048, kRead);
    EXPECT_EQ(boundary.status, STATUS_SUCCESS);
    EXPECT_EQ(boundary.length, 512u);
    auto silent = TransferRequest(selection->Pipe(0), in.data(), 2048, kRead);
    auto never = client.StartUrb(*silent->As<URB>());
    // A long wait before the check, so that silence is told apart from an answer that is merely
    // late.
    Sleep(100 * tk::kMillisecond);
    EXPECT_FALSE(never->completed);
    // Cancelling is what ends this read, as the device will not. The Wait that follows must come
    // before the lambda returns, because the URB and the buffer belong to it.
    IoCancelIrp(never->irp);
    EXPECT_EQ(client.Wait(*never), STATUS_CANCELLED);
  }));
}

// Every transfer pending on the pipe completes, cancelled, before the abort does or, as the
// platform allows too, after it.
class Aborts : public ::testing::TestWithParam<std::tuple<CompletionContext, AbortOrder>> {};

// Nothing has been written to the loopback, so the reads have no data to complete with and stay
// pending until the abort reaches them.
TEST_P(Aborts, EndEveryPendingTransferInEitherOrder) {
  const auto [completion, order] = GetParam();
  UsbMachine usb({.seed = 15}, {.completion = completion, .abortOrder = order});
  HubPort& port = usb.bus.Attach(MakeDefaultDevice().device);
  tk::ExpectCompleted(usb.machine.Run([&] {
    BusClient client(port.PhysicalDevice());
    auto selection = SelectFirstConfiguration(client);
    // Held by pointer so that each URB keeps its address while the vector grows; the requests in
    // flight refer to them. Both vectors must last until every read has been waited for.
    std::vector<std::unique_ptr<PoolBuffer>> urbs;
    std::vector<std::unique_ptr<AsyncRequest>> reads;
    // The four reads can share one buffer because none of them receives data.
    PoolBuffer in(512);
    for (int i = 0; i < 4; ++i) {
      urbs.push_back(TransferRequest(selection->Pipe(0), in.data(), 512, kRead));
      reads.push_back(client.StartUrb(*urbs.back()->As<URB>()));
      EXPECT_EQ(reads.back()->returned, STATUS_PENDING);
    }
    auto abort = PipeRequest(URB_FUNCTION_ABORT_PIPE, selection->Pipe(0));
    // Started rather than submitted, because the test needs the abort's completion point to
    // compare with those of the reads.
    auto aborting = client.StartUrb(*abort->As<URB>());
    EXPECT_EQ(client.Wait(*aborting), STATUS_SUCCESS);
    // The abort has completed by now, but with AbortFirst the reads may still be on their way, so
    // each is waited for before its results are read.
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(client.Wait(*reads[i]), STATUS_CANCELLED);
      // Compares two truths: with TransfersFirst every read must have the lower completion point,
      // and with AbortFirst none may.
      EXPECT_EQ(reads[i]->completionPoint < aborting->completionPoint,
                order == AbortOrder::TransfersFirst)
          << "read " << i << " completed before the abort";
      EXPECT_EQ(urbs[i]->As<URB>()->UrbHeader.Status, USBD_STATUS_CANCELED);
    }
    // The pipe works on after an abort.
    PoolBuffer out(8);
    EXPECT_EQ(Transfer(client, selection->Pipe(1), out.data(), 8, kWrite).status, STATUS_SUCCESS);
    // Exactly the eight bytes just written arrive, in the new read: no aborted read is left in the
    // queue to take them.
    EXPECT_EQ(Transfer(client, selection->Pipe(0), in.data(), 512, kRead).length, 8u);
  }));
}

// Two contexts times two orders give four tests.
INSTANTIATE_TEST_SUITE_P(BothContextsBothOrders, Aborts,
                         ::testing::Combine(::testing::Values(CompletionContext::Caller,
                                                              CompletionContext::HostControllerDpc),
                                            ::testing::Values(AbortOrder::TransfersFirst,
                                                              AbortOrder::AbortFirst)));

// One write and the way it must complete under the given setting of the bus.
struct ContextCase {
  CompletionContext completion;
  ULONG length;
  // Whether the write completes before the call that starts it returns. The expected return value
  // and completion time both follow from this.
  bool insideCall;
  tk::Irql irql;
  tk::ContextKind context;
};

// Inside the call only what the bus could have answered by then: a write with bytes to move
// takes its frames and completes from the DPC whatever the choice.
TEST(CompletionContexts, InsideTheCallOnlyWithoutBytesToMoveElseFromTheHostControllerDpc) {
  // Only the first row completes in the caller's thread at passive level. The second has the same
  // setting but 100 bytes to move, and so ends like the two rows set to the DPC.
  const ContextCase cases[] = {
      {CompletionContext::Caller, 0, true, tk::kPassiveLevel, tk::ContextKind::Thread},
      {CompletionContext::Caller, 100, false, tk::kDispatchLevel, tk::ContextKind::Dpc},
      {CompletionContext::HostControllerDpc, 0, false, tk::kDispatchLevel, tk::ContextKind::Dpc},
      {CompletionContext::HostControllerDpc, 100, false, tk::kDispatchLevel, tk::ContextKind::Dpc},
  };
  for (const ContextCase& expected : cases) {
    SCOPED_TRACE(::testing::Message() << expected.length << " bytes");
    UsbMachine usb({.seed = 16}, {.completion = expected.completion});
    HubPort& port = usb.bus.Attach(MakeDefaultDevice().device);
    tk::ExpectCompleted(usb.machine.Run([&] {
      BusClient client(port.PhysicalDevice());
      auto selection = SelectFirstConfiguration(client);
      PoolBuffer out(100);
      auto write = TransferRequest(selection->Pipe(1), out.data(), expected.length, kWrite);
      // Taken before the write is started, as a completion inside the call would otherwise already
      // lie behind it.
      const std::int64_t sentAt = usb.machine.Clock().Now();
      auto sent = client.StartUrb(*write->As<URB>());
      // A write completed inside the call returns its final status; otherwise the call returns
      // STATUS_PENDING and the result comes through Wait, which serves both cases.
      EXPECT_EQ(sent->returned, expected.insideCall ? STATUS_SUCCESS : STATUS_PENDING);
      EXPECT_EQ(client.Wait(*sent), STATUS_SUCCESS);
      EXPECT_EQ(sent->completedInsideCall, expected.insideCall);
      EXPECT_EQ(sent->completionIrql, expected.irql);
      EXPECT_EQ(sent->completionContext, expected.context);
      // No time passes on the machine's clock for a completion inside the call, so its time equals
      // sentAt. From the DPC it must be later.
      EXPECT_EQ(sent->completionTime > sentAt, !expected.insideCall);
    }));
  }
}

// With the choice left to the seed, both contexts occur over a few seeds, and each seed makes
// the same choices every time it runs.
TEST(CompletionContexts, TheSeedChoosesAndReplays) {
  std::string trace;
  // Runs eight empty writes on a fresh machine and notes for each whether it completed inside the
  // call. No completion context is given, which leaves the choice to the seed. The trace goes out
  // through the captured string, and each call replaces it.
  auto insideCallPattern = [&trace](std::uint64_t seed) {
    UsbMachine usb({.seed = seed});
    HubPort& port = usb.bus.Attach(MakeDefaultDevice().device);
    std::vector<bool> inside;
    tk::ExpectCompleted(usb.machine.Run([&] {
      BusClient client(port.PhysicalDevice());
      auto selection = SelectFirstConfiguration(client);
      PoolBuffer out(16);
      // Zero-length writes: the only kind of write the bus may answer inside the call.
      for (int i = 0; i < 8; ++i) {
        auto write = TransferRequest(selection->Pipe(1), out.data(), 0, kWrite);
        auto sent = client.StartUrb(*write->As<URB>());
        // One write at a time, so that the entries in the result stand in the order of the writes.
        client.Wait(*sent);
        inside.push_back(sent->completedInsideCall);
      }
    }));
    trace = usb.machine.Trace().Text();
    return inside;
  };
  std::vector<bool> first = insideCallPattern(21);
  // Copied before the second run, which overwrites trace.
  const std::string firstTrace = trace;
  EXPECT_EQ(first, insideCallPattern(21));
  EXPECT_EQ(firstTrace, trace) << "the same seed gives the same trace";
  // Both contexts must turn up among the eight writes of this one seed. Another seed, or fewer
  // writes, could give only one of them and fail here.
  EXPECT_NE(std::count(first.begin(), first.end(), true), 0);
  EXPECT_NE(std::count(first.begin(), first.end(), false), 0);
}

} // namespace

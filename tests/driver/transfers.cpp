// Reads and writes: staging, the requests refused before anything is sent, how a failing first
// send is recovered, how a later stage's failure or a cancellation ends the request, a short
// stage ending the request with the bytes that are contiguous from the start of the buffer (so
// that the next message stays whole for the next read), and the handles and pipes that carry no
// transfer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <numeric>
#include <vector>

#include "tests/driver/support/driver_machine.h"
#include "tests/driver/support/started_device.h"
#include "tests/driver/support/take_down.h"
#include "tests/driver/support/test_data.h"

namespace drivertest {
namespace {

using tk::usb::DefaultDevice;
using tk::usb::ScriptedAnswer;
using tk::usb::UsbDevice;

constexpr std::uint8_t kUntouched = 0xEE;

// ---- Staging --------------------------------------------------------------------------------

struct StagingCase {
  ULONG length;
  std::size_t stages;
};

class Staging : public ::testing::TestWithParam<StagingCase> {};

// Each stage is one request at the endpoint; what is written comes back whole.
TEST_P(Staging, MovesTheWholeLengthInStagesOfAtMost8192Bytes) {
  const StagingCase& param = GetParam();
  DriverMachine test;
  test.RunClean([&] {
    StartedDevice device(test);
    tk::usb::HubPort& port = *device.port;
    tk::Application& application = device.application;
    std::vector<std::uint8_t> data = TestData(param.length);
    std::vector<std::uint8_t> back(param.length);

    tk::IoResult written = application.Write(device.out, data.data(), param.length);
    tk::IoResult read = application.Read(device.in, back.data(), param.length);

    EXPECT_EQ(written.status, STATUS_SUCCESS);
    EXPECT_EQ(written.information, param.length);
    EXPECT_EQ(read.status, STATUS_SUCCESS);
    EXPECT_EQ(read.information, param.length);
    EXPECT_EQ(back, data);
    EXPECT_EQ(port.Device().Script(DefaultDevice::kBulkOut).RequestsSeen(), param.stages);
    EXPECT_EQ(port.Device().Script(DefaultDevice::kBulkIn).RequestsSeen(), param.stages);
    EXPECT_EQ(ContextOf(port).OutstandingIo, 1);
    device.Close();
    EXPECT_EQ(test.pnp.SurpriseRemove(*port.Node()), STATUS_SUCCESS);
  });
}

INSTANTIATE_TEST_SUITE_P(Lengths, Staging,
                         ::testing::Values(StagingCase{1, 1}, StagingCase{8192, 1},
                                           StagingCase{8193, 2}, StagingCase{65536, 8}));

struct RefusedCase {
  const char* name;
  ULONG length;
  NTSTATUS status;
};

class NothingSent : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(NothingSent, WhenTheLengthIsZeroOrAbove65536) {
  const RefusedCase& param = GetParam();
  DriverMachine test;
  test.RunClean([&] {
    StartedDevice device(test);
    tk::usb::HubPort& port = *device.port;
    tk::Application& application = device.application;
    std::vector<std::uint8_t> data(param.length + 1);

    tk::IoResult written = application.Write(device.out, data.data(), param.length);

    EXPECT_EQ(written.status, param.status);
    EXPECT_EQ(written.information, 0u);
    EXPECT_EQ(port.Device().Script(DefaultDevice::kBulkOut).RequestsSeen(), 0u);
    EXPECT_EQ(ContextOf(port).OutstandingIo, 1);
    device.Close();
    test.pnp.SurpriseRemove(*port.Node());
  });
}

INSTANTIATE_TEST_SUITE_P(
    Lengths, NothingSent,
    ::testing::Values(RefusedCase{"Zero", 0, STATUS_SUCCESS},
                      RefusedCase{"AboveLimit", 65537, STATUS_INVALID_PARAMETER}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- The first send ------------------------------------------------------------------------

struct FirstSendCase {
  const char* name;
  tk::usb::CompletionContext completion;
  // What makes the first stage of the write fail.
  std::function<void(tk::usb::HubPort&)> arrange;
  // Whether the stage got as far as the endpoint; a disabled port refuses it before.
  std::size_t stagesAtTheEndpoint;
  NTSTATUS status;
  std::size_t pipeResets;
  std::uint32_t portResets;
  bool haltedAfter;
};

class FailedFirstSend : public ::testing::TestWithParam<FirstSendCase> {};

// A send that fails at once for another reason than a cancellation or a gone device gets its
// pipe reset, and the device reset when that fails too; a send that the bus took and failed
// later, or one cancelled or gone, gets no reset.
TEST_P(FailedFirstSend, RecoversThePipeOnlyWhenTheSendItselfFailedForItsOwnReasons) {
  const FirstSendCase& param = GetParam();
  DriverMachine test;
  test.usb.Config().completion = param.completion;
  test.RunClean([&] {
    StartedDevice device(test);
    tk::Application& application = device.application;
    const std::size_t controlRequests = device.Requests(UsbDevice::kControlEndpoint);
    param.arrange(*device.port);
    std::vector<std::uint8_t> data = TestData(100, 1);

    tk::IoResult written = application.Write(device.out, data.data(), 100);

    EXPECT_EQ(written.status, param.status);
    EXPECT_EQ(written.information, 0u);
    EXPECT_EQ(device.Requests(DefaultDevice::kBulkOut), param.stagesAtTheEndpoint);
    EXPECT_EQ(device.Requests(UsbDevice::kControlEndpoint) - controlRequests, param.pipeResets);
    EXPECT_EQ(device.port->PortResets(), param.portResets);
    EXPECT_EQ(device.port->Device().Halted(DefaultDevice::kBulkOut), param.haltedAfter);
    EXPECT_EQ(device.Context().OutstandingIo, 1);
    device.Close();
    TakeDown(test.pnp, *device.port);
  });
}

void FailNextWriteWith(tk::usb::HubPort& port, ScriptedAnswer answer) {
  port.Device().Script(DefaultDevice::kBulkOut).Then(answer);
}

INSTANTIATE_TEST_SUITE_P(
    Sends, FailedFirstSend,
    ::testing::Values(
        FirstSendCase{"CancelledInsideTheSend", tk::usb::CompletionContext::Caller,
                      [](tk::usb::HubPort& port) {
                        FailNextWriteWith(port, ScriptedAnswer::Error(USBD_STATUS_CANCELED));
                      },
                      1, STATUS_CANCELLED, 0, 0, false},
        FirstSendCase{"DeviceGoneInsideTheSend", tk::usb::CompletionContext::Caller,
                      [](tk::usb::HubPort& port) {
                        FailNextWriteWith(port, ScriptedAnswer::Error(USBD_STATUS_DEVICE_GONE));
                      },
                      1, STATUS_DEVICE_NOT_CONNECTED, 0, 0, false},
        FirstSendCase{"StalledInsideTheSend", tk::usb::CompletionContext::Caller,
                      [](tk::usb::HubPort& port) {
                        FailNextWriteWith(port, ScriptedAnswer::Stall());
                      },
                      1, STATUS_UNSUCCESSFUL, 1, 0, false},
        // The pipe reset cannot reach a disabled port either; the device reset then resets it.
        FirstSendCase{"PortDisabled", tk::usb::CompletionContext::Caller,
                      [](tk::usb::HubPort& port) { port.DisablePort(); }, 0, STATUS_UNSUCCESSFUL,
                      0, 1, false},
        FirstSendCase{"StalledAfterTheSend", tk::usb::CompletionContext::HostControllerDpc,
                      [](tk::usb::HubPort& port) {
                        FailNextWriteWith(port, ScriptedAnswer::Stall());
                      },
                      1, STATUS_UNSUCCESSFUL, 0, 0, true}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Later stages ---------------------------------------------------------------------------

struct LaterStageCase {
  const char* name;
  UCHAR major;
  ULONG length;
  // Stages that go through before the one that fails or is held.
  std::size_t goodStages;
  ScriptedAnswer answer;
  // The held stage is cancelled by the application.
  bool cancel;
  NTSTATUS status;
  tk::usb::CompletionContext completion = tk::usb::CompletionContext::HostControllerDpc;
};

class LaterStage : public ::testing::TestWithParam<LaterStageCase> {};

// The request ends with the failing stage's status and reports no byte, not even those of the
// stages that went through; nothing further is sent and no reset follows.
TEST_P(LaterStage, FailingEndsTheRequestWithItsStatusAndNoBytes) {
  const LaterStageCase& param = GetParam();
  const bool read = param.major == IRP_MJ_READ;
  const std::uint8_t endpoint = read ? DefaultDevice::kBulkIn : DefaultDevice::kBulkOut;
  DriverMachine test;
  test.usb.Config().completion = param.completion;
  test.RunClean([&] {
    StartedDevice device(test);
    tk::Application& application = device.application;
    std::vector<std::uint8_t> data = TestData(param.length, 3);
    if (read) {
      ASSERT_EQ(application.Write(device.out, data.data(), param.length).status, STATUS_SUCCESS);
    }
    const std::size_t before = device.Requests(endpoint);
    const std::size_t controlRequests = device.Requests(UsbDevice::kControlEndpoint);
    device.port->Device().Script(endpoint).ThenNormal(param.goodStages).Then(param.answer);

    tk::Overlapped request = read ? application.ReadAsync(device.in, data.data(), param.length)
                                  : application.WriteAsync(device.out, data.data(), param.length);
    if (param.cancel) {
      while (device.Requests(endpoint) - before <= param.goodStages)
        SleepFor(100 * kMicrosecond);
      EXPECT_TRUE(application.Cancel(request));
    }
    tk::IoResult result = application.Wait(request);

    EXPECT_EQ(result.status, param.status);
    EXPECT_EQ(result.information, 0u);
    EXPECT_EQ(device.Requests(endpoint) - before, param.goodStages + 1);
    EXPECT_EQ(device.Requests(UsbDevice::kControlEndpoint), controlRequests);
    EXPECT_EQ(device.Context().OutstandingIo, 1);
    device.Close();
    TakeDown(test.pnp, *device.port);
  });
}

INSTANTIATE_TEST_SUITE_P(
    Stages, LaterStage,
    ::testing::Values(
        LaterStageCase{"ErrorInTheLastOfEightReadStages", IRP_MJ_READ, 65536, 7,
                       ScriptedAnswer::Error(USBD_STATUS_DEV_NOT_RESPONDING), false,
                       STATUS_UNSUCCESSFUL},
        LaterStageCase{"StallInTheSecondWriteStage", IRP_MJ_WRITE, 20000, 1,
                       ScriptedAnswer::Stall(), false, STATUS_UNSUCCESSFUL},
        // Where the bus completes each stage is left to the seed.
        LaterStageCase{"StallInTheSecondReadStage", IRP_MJ_READ, 20000, 1, ScriptedAnswer::Stall(),
                       false, STATUS_UNSUCCESSFUL, tk::usb::CompletionContext::Seeded},
        LaterStageCase{"CancelledWhileTheThirdWriteStageIsHeld", IRP_MJ_WRITE, 65536, 2,
                       ScriptedAnswer::NeverAnswer(), true, STATUS_CANCELLED}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Short stages ---------------------------------------------------------------------------

struct ShortStageCase {
  const char* name;
  // Messages written, each a transfer of its own that ends in a short packet.
  std::vector<ULONG> messages;
  ULONG readLength;
  // Stages that go through before one that the device ends with a zero-length packet; none
  // when the data itself runs short.
  std::optional<std::size_t> zeroLengthAfter;
  ULONG_PTR information;
  std::size_t stages;
};

class ShortStage : public ::testing::TestWithParam<ShortStageCase> {};

// A stage that moves fewer bytes than it asked for ends the request: what it reports is what
// the buffer holds from its start, and what the device sends after the short packet is left
// for the next read, which receives it whole.
TEST_P(ShortStage, EndsTheRequestWithTheContiguousBytesAndLeavesTheRestForTheNextRead) {
  const ShortStageCase& param = GetParam();
  DriverMachine test;
  test.RunClean([&] {
    StartedDevice device(test);
    tk::Application& application = device.application;
    std::vector<std::uint8_t> sent;
    for (std::size_t i = 0; i < param.messages.size(); ++i) {
      std::vector<std::uint8_t> message = TestData(param.messages[i], static_cast<std::uint8_t>(i));
      ASSERT_EQ(application.Write(device.out, message.data(), param.messages[i]).information,
                param.messages[i]);
      sent.insert(sent.end(), message.begin(), message.end());
    }
    if (param.zeroLengthAfter) {
      device.port->Device()
          .Script(DefaultDevice::kBulkIn)
          .ThenNormal(*param.zeroLengthAfter)
          .Then(ScriptedAnswer::Short(0));
    }
    std::vector<std::uint8_t> buffer(param.readLength, kUntouched);

    tk::IoResult read = application.Read(device.in, buffer.data(), param.readLength);

    EXPECT_EQ(read.status, STATUS_SUCCESS);
    ASSERT_EQ(read.information, param.information);
    EXPECT_EQ(device.Requests(DefaultDevice::kBulkIn), param.stages);
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + param.information, sent.begin()))
        << "the bytes reported are not the first bytes the device sent";
    EXPECT_TRUE(std::all_of(buffer.begin() + param.information, buffer.end(),
                            [](std::uint8_t byte) { return byte == kUntouched; }))
        << "a byte beyond those reported was written";
    EXPECT_EQ(device.Context().OutstandingIo, 1);

    // Whatever is left arrives with the next reads, in order and without a gap.
    std::size_t received = param.information;
    while (received < sent.size()) {
      std::vector<std::uint8_t> rest(sent.size() - received);
      tk::IoResult next = application.Read(device.in, rest.data(), static_cast<ULONG>(rest.size()));
      ASSERT_EQ(next.status, STATUS_SUCCESS);
      ASSERT_GT(next.information, 0u);
      EXPECT_TRUE(std::equal(rest.begin(), rest.begin() + next.information,
                             sent.begin() + received));
      received += next.information;
    }
    EXPECT_EQ(device.loopback->StoredBytes(), 0u);
    device.Close();
    TakeDown(test.pnp, *device.port);
  });
}

INSTANTIATE_TEST_SUITE_P(
    Reads, ShortStage,
    ::testing::Values(
        ShortStageCase{"InTheFirstStage", {100}, 20000, std::nullopt, 100, 1},
        // The device has sent what it had: a further stage would leave a hole in the buffer
        // where this one fell short, and with nothing more to send would never complete.
        ShortStageCase{"InTheSecondStage", {10000}, 20000, std::nullopt, 10000, 2},
        // Two stages of the first message; the second message must not fill the third.
        ShortStageCase{"InTheSecondStageBeforeAnotherMessage", {10000, 5000}, 20000, std::nullopt,
                       10000, 2},
        ShortStageCase{"ZeroLengthPacketAtAStageBoundary", {20000}, 20000, 1, 8192, 2},
        ShortStageCase{"InTheLastStage", {16400}, 16484, std::nullopt, 16400, 3}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Pipes without transfers ----------------------------------------------------------------

TEST(NoTransfer, OnAWholeDeviceHandle) {
  DriverMachine test;
  test.RunClean([&] {
    tk::usb::HubPort& port = test.PlugDefault();
    tk::Application application(test.machine);
    tk::OpenResult device = application.Open(OnlyLink(application));
    std::uint8_t buffer[64];

    EXPECT_EQ(application.Read(device.handle, buffer, sizeof buffer).status, STATUS_INVALID_HANDLE);
    EXPECT_EQ(application.Write(device.handle, buffer, sizeof buffer).status,
              STATUS_INVALID_HANDLE);
    application.Close(device.handle);
    test.pnp.SurpriseRemove(*port.Node());
  });
}

// A control or isochronous endpoint in the interface becomes a pipe of the table, but no
// transfer of this driver goes to it.
struct NoTransferPipeCase {
  const char* name;
  tk::usb::EndpointType type;
  std::uint16_t packetSize;
  std::uint8_t interval;
  USBD_PIPE_TYPE pipeType;
};

class PipeWithoutTransfers : public ::testing::TestWithParam<NoTransferPipeCase> {};

TEST_P(PipeWithoutTransfers, IsRefusedAsAnInvalidHandleWithNothingSent) {
  const NoTransferPipeCase& param = GetParam();
  DriverMachine test;
  test.RunClean([&] {
    tk::usb::HubPort& port = test.Plug(DeviceWithConfiguration(
        tk::usb::DescriptorBuilder()
            .Interface(0)
            .Endpoint(0x01, param.type, param.packetSize, param.interval)
            .Build()));
    ASSERT_EQ(test.pnp.Start(*port.Node()), STATUS_SUCCESS);
    ASSERT_EQ(ContextOf(port).InterfaceInfo->Pipes[0].PipeType, param.pipeType);
    tk::Application application(test.machine);
    tk::Handle pipe = application.Open(OnlyLink(application) + PipeNameOf(0)).handle;
    std::uint8_t buffer[64] = {};

    EXPECT_EQ(application.Write(pipe, buffer, sizeof buffer).status, STATUS_INVALID_HANDLE);
    EXPECT_EQ(application.Read(pipe, buffer, sizeof buffer).status, STATUS_INVALID_HANDLE);

    EXPECT_EQ(port.Device().Script(0x01).RequestsSeen(), 0u);
    EXPECT_EQ(ContextOf(port).OutstandingIo, 1);
    application.Close(pipe);
    TakeDown(test.pnp, port);
  });
}

INSTANTIATE_TEST_SUITE_P(
    Types, PipeWithoutTransfers,
    ::testing::Values(NoTransferPipeCase{"Control", tk::usb::EndpointType::Control, 64, 0,
                                         UsbdPipeTypeControl},
                      NoTransferPipeCase{"Isochronous", tk::usb::EndpointType::Isochronous, 1024,
                                         1, UsbdPipeTypeIsochronous}),
    [](const auto& info) { return std::string(info.param.name); });

// The direction is the request's: a write on the bulk IN pipe goes out to an endpoint the
// device does not have (a read would wait for data that never comes), and the bus fails it.
TEST(WriteOnAnInPipe, GoesOutAsAnOutTransfer) {
  DriverMachine test;
  test.RunClean([&] {
    StartedDevice device(test);
    tk::Application& application = device.application;
    std::vector<std::uint8_t> data = TestData(64, 5);

    tk::IoResult written = application.Write(device.in, data.data(), 64);

    EXPECT_EQ(written.status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(device.Requests(DefaultDevice::kBulkIn), 1u);
    EXPECT_EQ(device.loopback->StoredBytes(), 0u);
    EXPECT_EQ(device.Context().OutstandingIo, 1);
    device.Close();
    TakeDown(test.pnp, *device.port);
  });
}

} // namespace
} // namespace drivertest

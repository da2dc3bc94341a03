// Reads and writes: staging, the short stage that ends a request, failed stages, the handles
// that carry no transfer, and the pipe reset after a failed first send.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "tests/driver/support/driver_machine.h"
#include "tests/driver/support/started_device.h"
#include "tests/driver/support/test_data.h"

namespace drivertest {
namespace {

using tk::usb::DefaultDevice;
using tk::usb::ScriptedAnswer;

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

// A short stage ends the request: the device has sent what it had, and a further stage would
// leave a hole in the buffer where this one fell short (and here, with nothing more to send,
// would never complete).
TEST(ShortStage, EndsTheRequestWithTheBytesMovedSoFar) {
  DriverMachine test;
  test.RunClean([&] {
    StartedDevice device(test);
    tk::usb::HubPort& port = *device.port;
    tk::Application& application = device.application;
    std::vector<std::uint8_t> data = TestData(10000);
    std::vector<std::uint8_t> back(20000, 0xEE);
    ASSERT_EQ(application.Write(device.out, data.data(), 10000).status, STATUS_SUCCESS);

    tk::IoResult read = application.Read(device.in, back.data(), 20000);

    EXPECT_EQ(read.status, STATUS_SUCCESS);
    EXPECT_EQ(read.information, 10000u);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), back.begin()));
    EXPECT_EQ(port.Device().Script(DefaultDevice::kBulkIn).RequestsSeen(), 2u);
    device.Close();
    test.pnp.SurpriseRemove(*port.Node());
  });
}

TEST(FailedStage, FailsTheRequestWithoutReportingEarlierStages) {
  DriverMachine test;
  test.RunClean([&] {
    StartedDevice device(test);
    tk::usb::HubPort& port = *device.port;
    tk::Application& application = device.application;
    std::vector<std::uint8_t> data = TestData(20000);
    ASSERT_EQ(application.Write(device.out, data.data(), 20000).status, STATUS_SUCCESS);
    port.Device().Script(DefaultDevice::kBulkIn).ThenNormal(1).Then(ScriptedAnswer::Stall());

    tk::IoResult read = application.Read(device.in, data.data(), 20000);

    EXPECT_FALSE(NT_SUCCESS(read.status));
    EXPECT_EQ(read.information, 0u);
    EXPECT_EQ(port.Device().Script(DefaultDevice::kBulkIn).RequestsSeen(), 2u);
    EXPECT_EQ(ContextOf(port).OutstandingIo, 1);
    device.Close();
    test.pnp.SurpriseRemove(*port.Node());
  });
}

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

TEST(NoTransfer, OnAnIsochronousPipe) {
  DriverMachine test;
  test.RunClean([&] {
    tk::usb::HubPort& port = test.Plug(DeviceWithConfiguration(
        tk::usb::DescriptorBuilder()
            .Interface(0)
            .Endpoint(0x01, tk::usb::EndpointType::Isochronous, 1024, 1)
            .Build()));
    ASSERT_TRUE(NT_SUCCESS(test.pnp.Start(*port.Node())));
    tk::Application application(test.machine);
    tk::OpenResult pipe = application.Open(OnlyLink(application) + u"\\PIPE00");
    std::uint8_t buffer[64] = {};

    EXPECT_EQ(application.Write(pipe.handle, buffer, sizeof buffer).status, STATUS_INVALID_HANDLE);
    EXPECT_EQ(port.Device().Script(0x01).RequestsSeen(), 0u);
    application.Close(pipe.handle);
    test.pnp.SurpriseRemove(*port.Node());
  });
}

struct FirstSendCase {
  const char* name;
  tk::usb::CompletionContext completion;
  bool haltedAfter;
};

class FailedFirstSend : public ::testing::TestWithParam<FirstSendCase> {};

// A first send that the bus fails at once gets the pipe reset, which clears the halt of the
// stall; one that pends and fails later is only reported.
TEST_P(FailedFirstSend, ResetsThePipeOnlyWhenTheSendItselfFailed) {
  const FirstSendCase& param = GetParam();
  DriverMachine test;
  test.usb.Config().completion = param.completion;
  test.RunClean([&] {
    StartedDevice device(test);
    tk::usb::HubPort& port = *device.port;
    tk::Application& application = device.application;
    std::vector<std::uint8_t> data = TestData(100);
    port.Device().Script(DefaultDevice::kBulkOut).Then(ScriptedAnswer::Stall());

    tk::IoResult written = application.Write(device.out, data.data(), 100);

    EXPECT_FALSE(NT_SUCCESS(written.status));
    EXPECT_EQ(port.Device().Halted(DefaultDevice::kBulkOut), param.haltedAfter);
    device.Close();
    test.pnp.SurpriseRemove(*port.Node());
  });
}

INSTANTIATE_TEST_SUITE_P(
    Completion, FailedFirstSend,
    ::testing::Values(
        FirstSendCase{"InsideTheSend", tk::usb::CompletionContext::Caller, false},
        FirstSendCase{"Later", tk::usb::CompletionContext::HostControllerDpc, true}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace drivertest

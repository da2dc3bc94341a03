// The control codes: the configuration descriptor, the device reset and the pipe reset; their
// buffers of every size on both kinds of handle (the input is never read and the reset codes
// write nothing); a pipe reset that the bus fails; and the codes and states that are refused.
#include <gtest/gtest.h>

#include <vector>

#include "tests/driver/support/driver_machine.h"
#include "tests/driver/support/take_down.h"

namespace drivertest {
namespace {

using tk::usb::DefaultDevice;
using tk::usb::ScriptedAnswer;
using tk::usb::UsbDevice;

struct DescriptorCase {
  const char* name;
  ULONG outputLength;
  NTSTATUS status;
  ULONG_PTR information;
};

class ConfigDescriptorCopy : public ::testing::TestWithParam<DescriptorCase> {};

TEST_P(ConfigDescriptorCopy, HandsOutExactlyTheStoredDescriptorOrNothing) {
  const DescriptorCase& param = GetParam();
  const tk::usb::Bytes sent = DefaultConfiguration().Build();
  ASSERT_EQ(sent.size(), 39u);
  DriverMachine test;
  test.RunClean([&] {
    tk::usb::HubPort& port = test.PlugDefault();
    tk::Application application(test.machine);
    tk::Handle device = application.Open(OnlyLink(application)).handle;
    std::vector<std::uint8_t> output(param.outputLength, 0xEE);
    const std::uint8_t ignoredInput[7] = {1, 2, 3, 4, 5, 6, 7};

    tk::IoResult result = application.DeviceIoControl(device, IOCTL_GET_CONFIG_DESCRIPTOR,
                                                      ignoredInput, sizeof ignoredInput,
                                                      output.data(), param.outputLength);

    EXPECT_EQ(result.status, param.status);
    EXPECT_EQ(result.information, param.information);
    for (std::size_t i = 0; i < output.size(); ++i) {
      const std::uint8_t expected = i < result.information ? sent[i] : 0xEE;
      ASSERT_EQ(output[i], expected) << "byte " << i;
    }
    EXPECT_EQ(ContextOf(port).OutstandingIo, 1);
    application.Close(device);
    test.pnp.SurpriseRemove(*port.Node());
  });
}

INSTANTIATE_TEST_SUITE_P(
    OutputLengths, ConfigDescriptorCopy,
    ::testing::Values(DescriptorCase{"NoBuffer", 0, STATUS_BUFFER_TOO_SMALL, 0},
                      DescriptorCase{"HeaderOnly", 9, STATUS_BUFFER_TOO_SMALL, 0},
                      DescriptorCase{"Exact", 39, STATUS_SUCCESS, 39},
                      DescriptorCase{"OneByteShort", 38, STATUS_BUFFER_TOO_SMALL, 0},
                      DescriptorCase{"Larger", 100, STATUS_SUCCESS, 39},
                      DescriptorCase{"OnePage", 4096, STATUS_SUCCESS, 39}),
    [](const auto& info) { return std::string(info.param.name); });

struct ResetCase {
  const char* name;
  bool disablePort;
  NTSTATUS portStatusAnswer; // STATUS_SUCCESS: the port answers as it stands
  NTSTATUS status;
  std::uint32_t portResets;
};

class DeviceReset : public ::testing::TestWithParam<ResetCase> {};

// Only a port that is connected but disabled is reset.
TEST_P(DeviceReset, ResetsThePortOnlyWhenItIsConnectedButDisabled) {
  const ResetCase& param = GetParam();
  DriverMachine test;
  test.RunClean([&] {
    tk::usb::HubPort& port = test.PlugDefault();
    tk::Application application(test.machine);
    tk::Handle device = application.Open(OnlyLink(application)).handle;
    if (param.disablePort)
      port.DisablePort();
    if (!NT_SUCCESS(param.portStatusAnswer))
      port.FailNextPortRequest(IOCTL_INTERNAL_USB_GET_PORT_STATUS, param.portStatusAnswer);

    tk::IoResult result =
        application.DeviceIoControl(device, IOCTL_RESET_DEVICE, nullptr, 0, nullptr, 0);

    EXPECT_EQ(result.status, param.status);
    EXPECT_EQ(result.information, 0u);
    EXPECT_EQ(port.PortResets(), param.portResets);
    EXPECT_EQ(ContextOf(port).OutstandingIo, 1);
    application.Close(device);
    test.pnp.SurpriseRemove(*port.Node());
  });
}

INSTANTIATE_TEST_SUITE_P(
    Ports, DeviceReset,
    ::testing::Values(ResetCase{"Enabled", false, STATUS_SUCCESS, STATUS_SUCCESS, 0},
                      ResetCase{"Disabled", true, STATUS_SUCCESS, STATUS_SUCCESS, 1},
                      ResetCase{"StatusUnreadable", true, STATUS_UNSUCCESSFUL, STATUS_UNSUCCESSFUL,
                                0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PipeReset, ClearsTheHaltOfTheHandlesPipe) {
  DriverMachine test;
  test.RunClean([&] {
    tk::usb::HubPort& port = test.PlugDefault();
    tk::Application application(test.machine);
    tk::Handle out = application.Open(OnlyLink(application) + PipeNameOf(1)).handle;
    port.Device().SetHalt(DefaultDevice::kBulkOut);

    EXPECT_EQ(application.DeviceIoControl(out, IOCTL_RESET_PIPE, nullptr, 0, nullptr, 0).status,
              STATUS_SUCCESS);

    EXPECT_FALSE(port.Device().Halted(DefaultDevice::kBulkOut));
    application.Close(out);
    test.pnp.SurpriseRemove(*port.Node());
  });
}

TEST(PipeReset, IsRefusedOnAWholeDeviceHandleWithoutSendingAnything) {
  DriverMachine test;
  test.RunClean([&] {
    tk::usb::HubPort& port = test.PlugDefault();
    tk::Application application(test.machine);
    tk::Handle device = application.Open(OnlyLink(application)).handle;
    const std::size_t controlRequests =
        port.Device().Script(tk::usb::UsbDevice::kControlEndpoint).RequestsSeen();

    EXPECT_EQ(application.DeviceIoControl(device, IOCTL_RESET_PIPE, nullptr, 0, nullptr, 0).status,
              STATUS_INVALID_PARAMETER);

    EXPECT_EQ(port.Device().Script(tk::usb::UsbDevice::kControlEndpoint).RequestsSeen(),
              controlRequests);
    application.Close(device);
    test.pnp.SurpriseRemove(*port.Node());
  });
}

// The device type and function of a known code with another method or access is another code.
TEST(UnknownCode, IsRefusedAsAnInvalidRequest) {
  DriverMachine test;
  test.RunClean([&] {
    tk::usb::HubPort& port = test.PlugDefault();
    tk::Application application(test.machine);
    tk::Handle device = application.Open(OnlyLink(application)).handle;
    std::uint8_t output[64];

    for (ULONG code : {ULONG{0x00220010}, ULONG{CTL_CODE(FILE_DEVICE_UNKNOWN, 0, METHOD_NEITHER, 0)},
                       ULONG{CTL_CODE(FILE_DEVICE_UNKNOWN, 1, METHOD_BUFFERED, FILE_READ_ACCESS)}}) {
      tk::IoResult result = application.DeviceIoControl(device, code, nullptr, 0, output, sizeof output);
      EXPECT_EQ(result.status, STATUS_INVALID_DEVICE_REQUEST) << std::hex << code;
      EXPECT_EQ(result.information, 0u);
    }
    application.Close(device);
    test.pnp.SurpriseRemove(*port.Node());
  });
}

TEST(ControlCodes, AreRefusedOutsideTheWorkingState) {
  DriverMachine test;
  test.RunClean([&] {
    tk::usb::HubPort& port = test.PlugDefault();
    tk::Application application(test.machine);
    tk::Handle device = application.Open(OnlyLink(application)).handle;
    std::uint8_t output[64];
    auto refused = [&] {
      for (ULONG code : {IOCTL_GET_CONFIG_DESCRIPTOR, IOCTL_RESET_DEVICE, IOCTL_RESET_PIPE})
        EXPECT_EQ(application.DeviceIoControl(device, code, nullptr, 0, output, sizeof output).status,
                  STATUS_INVALID_DEVICE_STATE);
      EXPECT_EQ(ContextOf(port).OutstandingIo, 1);
    };

    ASSERT_EQ(test.pnp.QueryStop(*port.Node()), STATUS_SUCCESS);
    refused();
    ASSERT_EQ(test.pnp.Stop(*port.Node()), STATUS_SUCCESS);
    refused();
    EXPECT_EQ(test.pnp.SurpriseRemove(*port.Node()), STATUS_SUCCESS);
    refused();
    application.Close(device);
    test.pnp.HandlesClosed();
    test.pnp.WaitUntilIdle();
  });
}

// ---- Buffers, and a failed pipe reset ----------------------------------------------------------

constexpr std::uint8_t kUntouched = 0xEE;

enum class On { Device, Pipe };

struct BufferCase {
  const char* name;
  ULONG code;
  On on;
  ULONG inputLength;
  ULONG outputLength;
  ULONG_PTR information;
};

class ControlBuffers : public ::testing::TestWithParam<BufferCase> {};

TEST_P(ControlBuffers, IgnoreTheInputAndReturnOnlyTheDescriptor) {
  const BufferCase& param = GetParam();
  const tk::usb::Bytes sent = DefaultConfiguration().Build();
  DriverMachine test;
  test.RunClean([&] {
    tk::usb::HubPort& port = test.PlugDefault();
    tk::Application application(test.machine);
    std::u16string link = OnlyLink(application);
    tk::Handle handle = application.Open(param.on == On::Pipe ? link + PipeNameOf(1) : link).handle;
    // Input that would mean something to a driver that read it: a descriptor's worth of ones.
    std::vector<std::uint8_t> input(param.inputLength, 0xFF);
    std::vector<std::uint8_t> output(param.outputLength, kUntouched);

    tk::IoResult result = application.DeviceIoControl(handle, param.code, input.data(),
                                                      param.inputLength, output.data(),
                                                      param.outputLength);

    EXPECT_EQ(result.status, STATUS_SUCCESS);
    ASSERT_EQ(result.information, param.information);
    for (std::size_t i = 0; i < output.size(); ++i)
      ASSERT_EQ(output[i], i < param.information ? sent[i] : kUntouched) << "byte " << i;
    EXPECT_EQ(ContextOf(port).OutstandingIo, 1);
    application.Close(handle);
    TakeDown(test.pnp, port);
  });
}

INSTANTIATE_TEST_SUITE_P(
    Buffers, ControlBuffers,
    ::testing::Values(
        BufferCase{"DescriptorOnAPipeHandleWithAPageOfInput", IOCTL_GET_CONFIG_DESCRIPTOR, On::Pipe,
                   4096, 39, 39},
        BufferCase{"DeviceResetWithBuffers", IOCTL_RESET_DEVICE, On::Device, 16, 64, 0},
        BufferCase{"DeviceResetOnAPipeHandle", IOCTL_RESET_DEVICE, On::Pipe, 0, 0, 0},
        BufferCase{"PipeResetWithPagesOfBuffers", IOCTL_RESET_PIPE, On::Pipe, 4096, 4096, 0}),
    [](const auto& info) { return std::string(info.param.name); });

struct PipeResetCase {
  const char* name;
  ScriptedAnswer answer;
  NTSTATUS status;
};

class FailedPipeReset : public ::testing::TestWithParam<PipeResetCase> {};

TEST_P(FailedPipeReset, ReturnsTheBussStatusAndLeavesTheHalt) {
  const PipeResetCase& param = GetParam();
  DriverMachine test;
  test.RunClean([&] {
    tk::usb::HubPort& port = test.PlugDefault();
    tk::Application application(test.machine);
    tk::Handle out = application.Open(OnlyLink(application) + PipeNameOf(1)).handle;
    port.Device().SetHalt(DefaultDevice::kBulkOut);
    port.Device().Script(UsbDevice::kControlEndpoint).Then(param.answer);

    tk::IoResult result = application.DeviceIoControl(out, IOCTL_RESET_PIPE, nullptr, 0, nullptr, 0);

    EXPECT_EQ(result.status, param.status);
    EXPECT_EQ(result.information, 0u);
    EXPECT_TRUE(port.Device().Halted(DefaultDevice::kBulkOut));
    EXPECT_EQ(ContextOf(port).OutstandingIo, 1);
    application.Close(out);
    TakeDown(test.pnp, port);
  });
}

INSTANTIATE_TEST_SUITE_P(
    Answers, FailedPipeReset,
    ::testing::Values(PipeResetCase{"Stalled", ScriptedAnswer::Stall(), STATUS_UNSUCCESSFUL},
                      PipeResetCase{"Busy", ScriptedAnswer::Error(USBD_STATUS_ERROR_BUSY),
                                    STATUS_DEVICE_BUSY}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace drivertest

// The control codes with buffers of other sizes than the descriptor read's own table has, on
// both kinds of handle: the input is never read and the reset codes write nothing; and a pipe
// reset that the bus fails hands its failure back.
#include <gtest/gtest.h>

#include <vector>

#include "tests/driver/support/driver_machine.h"
#include "tests/driver/support/take_down.h"

namespace drivertest {
namespace {

using tk::usb::DefaultDevice;
using tk::usb::ScriptedAnswer;
using tk::usb::UsbDevice;

// Fills the output before each request, so a byte the driver wrote shows up as a change. A zero
// fill would hide a driver that merely cleared the buffer.
constexpr std::uint8_t kUntouched = 0xEE;

enum class On { Device, Pipe };

struct BufferCase {
  const char* name;
  ULONG code;
  On on;
  ULONG inputLength;
  ULONG outputLength;
  // Bytes the request must report, and also the boundary in the output check: below it the
  // descriptor is expected, from it on the fill.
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
    // A pipe reset needs a handle with a pipe behind it, while the other two codes are served on
    // either kind. The digit 1 in the name selects pipe 1, the bulk OUT pipe.
    tk::Handle handle = application.Open(param.on == On::Pipe ? link + u"\\PIPE1" : link).handle;
    // Input that would mean something to a driver that read it: a descriptor's worth of ones.
    std::vector<std::uint8_t> input(param.inputLength, 0xFF);
    std::vector<std::uint8_t> output(param.outputLength, kUntouched);

    tk::IoResult result = application.DeviceIoControl(handle, param.code, input.data(),
                                                      param.inputLength, output.data(),
                                                      param.outputLength);

    EXPECT_EQ(result.status, STATUS_SUCCESS);
    ASSERT_EQ(result.information, param.information);
    // For the descriptor case all 39 bytes must match the built configuration. For the device
    // reset with a 64-byte output the boundary is 0, so all 64 bytes must still hold the fill.
    for (std::size_t i = 0; i < output.size(); ++i)
      ASSERT_EQ(output[i], i < param.information ? sent[i] : kUntouched) << "byte " << i;
    // The count rests at 1 while the device is present, so any higher value is a reference the
    // request did not give back.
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
    tk::Handle out = application.Open(OnlyLink(application) + u"\\PIPE1").handle;
    port.Device().SetHalt(DefaultDevice::kBulkOut);
    // Scripted only now, because the start inside PlugDefault sends control requests of its own
    // and would use up the answer. The next control request is the one the pipe reset sends to
    // clear the halt.
    port.Device().Script(UsbDevice::kControlEndpoint).Then(param.answer);

    tk::IoResult result = application.DeviceIoControl(out, IOCTL_RESET_PIPE, nullptr, 0, nullptr, 0);

    EXPECT_EQ(result.status, param.status);
    EXPECT_EQ(result.information, 0u);
    // The scripted answer takes the place of the request's normal handling, so the endpoint stays
    // halted and the failure cannot hide a reset that worked.
    EXPECT_TRUE(port.Device().Halted(DefaultDevice::kBulkOut));
    EXPECT_EQ(ContextOf(port).OutstandingIo, 1);
    application.Close(out);
    TakeDown(test.pnp, port);
  });
}

// Two answers with different expected statuses show that the result follows the bus's failure and
// is not one fixed error code.
INSTANTIATE_TEST_SUITE_P(
    Answers, FailedPipeReset,
    ::testing::Values(PipeResetCase{"Stalled", ScriptedAnswer::Stall(), STATUS_UNSUCCESSFUL},
                      PipeResetCase{"Busy", ScriptedAnswer::Error(USBD_STATUS_ERROR_BUSY),
                                    STATUS_DEVICE_BUSY}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace drivertest

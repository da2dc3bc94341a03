// The control codes: the configuration descriptor, the device reset and the pipe reset; their
// buffers of every size on both kinds of handle (the descriptor read hands out exactly the
// stored descriptor or nothing, the input is never read and the reset codes write nothing); a
// reset whose bus request the bus fails or that cannot be built; and the codes and states that
// are refused.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "platform/ex/fault.h"
#include "tests/driver/support/driver_machine.h"
#include "tests/driver/support/take_down.h"

namespace drivertest {
namespace {

using tk::usb::DefaultDevice;
using tk::usb::ScriptedAnswer;
using tk::usb::UsbDevice;

// Sends control codes through handles opened on a default device, then checks the status, the byte
// count and what reached the port or the control endpoint. A test plugs in and opens first and
// arranges halts, faults or scripted answers afterwards, so that the traffic of starting the
// device does not use them up. The fixtures hold no state; their rows supply the arrangement and
// the expected result. The driver's record, reached through ContextOf, shows whether a finished
// request gave its count back. The handle is closed before the device is taken down, except where
// refusals after a surprise removal are tested.
struct ResetCase {
  const char* name;
  bool disablePort;
  NTSTATUS portStatusAnswer; // STATUS_SUCCESS: the port answers as it stands
  NTSTATUS status;
  // Compared with the port's running total and not with a difference, so the rows rely on plugging
  // in and opening adding nothing to that total.
  std::uint32_t portResets;
  // Which of the reset's port requests (1: the status, 2: the reset) cannot be built.
  std::optional<std::uint64_t> unbuilt = std::nullopt;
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
    // The port is disabled only after the handle is open, so that the reset request, and not the
    // start or the open, is what meets the disabled port.
    if (param.disablePort)
      port.DisablePort();
    if (!NT_SUCCESS(param.portStatusAnswer))
      port.FailNextPortRequest(IOCTL_INTERNAL_USB_GET_PORT_STATUS, param.portStatusAnswer);
    tk::Faults& faults = test.machine.Faults();
    const tk::FaultSite build = tk::FaultSite::IoBuildDeviceIoControlRequest;
    // Requests(build) counts what plugging in and opening have built so far, and unbuilt is added
    // to it. If 5 were built before, a value of 2 fails the 7th, which is the second request of
    // the reset itself.
    if (param.unbuilt)
      faults.FailNth(build, faults.Requests(build) + *param.unbuilt);

    tk::IoResult result =
        application.DeviceIoControl(device, IOCTL_RESET_DEVICE, nullptr, 0, nullptr, 0);

    EXPECT_EQ(result.status, param.status);
    EXPECT_EQ(result.information, 0u);
    EXPECT_EQ(port.PortResets(), param.portResets);
    // With no request in flight the count rests at 1, the value a new device object starts with. A
    // higher value here would mean that a path through the reset, failed or not, kept its own
    // count.
    EXPECT_EQ(ContextOf(port).OutstandingIo, 1);
    application.Close(device);
    test.pnp.SurpriseRemove(*port.Node());
  });
}

// Only the Disabled row gets as far as a port reset. Without a readable status the driver has
// nothing to decide on, so StatusUnreadable expects 0 resets although the port is disabled. The
// last two rows fail the first and the second build and look alike from outside: the same status
// and no reset. The row's name becomes part of the test's name, so it must be unique and made of
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Ports, DeviceReset,
    ::testing::Values(ResetCase{"Enabled", false, STATUS_SUCCESS, STATUS_SUCCESS, 0},
                      ResetCase{"Disabled", true, STATUS_SUCCESS, STATUS_SUCCESS, 1},
                      ResetCase{"StatusUnreadable", true, STATUS_UNSUCCESSFUL, STATUS_UNSUCCESSFUL,
                                0},
                      ResetCase{"StatusRequestCannotBeBuilt", true, STATUS_SUCCESS,
                                STATUS_INSUFFICIENT_RESOURCES, 0, 1},
                      ResetCase{"ResetRequestCannotBeBuilt", true, STATUS_SUCCESS,
                                STATUS_INSUFFICIENT_RESOURCES, 0, 2}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PipeReset, ClearsTheHaltOfTheHandlesPipe) {
  DriverMachine test;
  test.RunClean([&] {
    tk::usb::HubPort& port = test.PlugDefault();
    tk::Application application(test.machine);
    tk::Handle out = application.Open(OnlyLink(application) + PipeNameOf(1)).handle;
    // The halt is set directly in the device, so no transfer has to fail first. The test depends
    // on PipeNameOf(1) naming the pipe of this same endpoint.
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
    // Taken after the open, so that the control requests of enumeration and configuration are
    // already in the baseline.
    const std::size_t controlRequests =
        port.Device().Script(tk::usb::UsbDevice::kControlEndpoint).RequestsSeen();

    EXPECT_EQ(application.DeviceIoControl(device, IOCTL_RESET_PIPE, nullptr, 0, nullptr, 0).status,
              STATUS_INVALID_PARAMETER);

    // An unchanged count shows that the refusal came from the driver itself and not from a bus
    // request that failed.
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

    // 0x00220010 is device type 0x22, function 4, buffered, with no access bits. The second code
    // works out as 0x00220003 and the third as 0x00224004: they differ from plainer codes only in
    // the method bits (the lowest two) or the access bits (from bit 14). The driver therefore has
    // to compare the whole value, not just the function number.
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
    // The pipe reset goes to a whole-device handle, which in the working state earns
    // STATUS_INVALID_PARAMETER. Getting STATUS_INVALID_DEVICE_STATE instead shows that the state
    // is checked before the handle. The 64 bytes of output would hold the 39-byte descriptor, so
    // the buffer cannot be the reason for a refusal either.
    auto refused = [&] {
      for (ULONG code : {IOCTL_GET_CONFIG_DESCRIPTOR, IOCTL_RESET_DEVICE, IOCTL_RESET_PIPE})
        EXPECT_EQ(application.DeviceIoControl(device, code, nullptr, 0, output, sizeof output).status,
                  STATUS_INVALID_DEVICE_STATE);
      EXPECT_EQ(ContextOf(port).OutstandingIo, 1);
    };

    // The same open handle is carried through stop pending, stopped and surprise removed, in the
    // order the PnP manager moves a device. The steps before the removal are asserted, because the
    // refusals after them mean nothing if the state did not change.
    ASSERT_EQ(test.pnp.QueryStop(*port.Node()), STATUS_SUCCESS);
    refused();
    ASSERT_EQ(test.pnp.Stop(*port.Node()), STATUS_SUCCESS);
    refused();
    EXPECT_EQ(test.pnp.SurpriseRemove(*port.Node()), STATUS_SUCCESS);
    refused();
    // The handle is still open after the surprise removal, and the final remove has to wait for
    // the last handle. Hence the order: close, report it with HandlesClosed, then wait for the
    // work that follows.
    application.Close(device);
    test.pnp.HandlesClosed();
    test.pnp.WaitUntilIdle();
  });
}

// ---- Buffers, and a failed pipe reset ----------------------------------------------------------

constexpr std::uint8_t kUntouched = 0xEE;

// Selects the name that is opened: Device uses the interface link alone, Pipe appends
// PipeNameOf(1) to it.
enum class On { Device, Pipe };

struct BufferCase {
  const char* name;
  ULONG code;
  On on;
  ULONG inputLength;
  ULONG outputLength;
  NTSTATUS status;
  // Both the byte count the call must report and the index at which the output check changes from
  // descriptor bytes to the fill value.
  ULONG_PTR information;
};

class ControlBuffers : public ::testing::TestWithParam<BufferCase> {};

// The descriptor read hands out exactly the stored descriptor or nothing; every code ignores its
// input, and the resets write nothing.
TEST_P(ControlBuffers, IgnoreTheInputAndReturnOnlyTheDescriptor) {
  const BufferCase& param = GetParam();
  const tk::usb::Bytes sent = DefaultConfiguration().Build();
  // The lengths 38, 39 and 100 in the table are chosen around this size. If the default
  // configuration changes, the test stops here instead of failing in ways that are hard to read.
  ASSERT_EQ(sent.size(), 39u);
  DriverMachine test;
  test.RunClean([&] {
    tk::usb::HubPort& port = test.PlugDefault();
    tk::Application application(test.machine);
    std::u16string link = OnlyLink(application);
    tk::Handle handle = application.Open(param.on == On::Pipe ? link + PipeNameOf(1) : link).handle;
    // Input that would mean something to a driver that read it: a descriptor's worth of ones.
    std::vector<std::uint8_t> input(param.inputLength, 0xFF);
    // The fill value makes a stray write visible, which a buffer of zeros could hide.
    std::vector<std::uint8_t> output(param.outputLength, kUntouched);

    tk::IoResult result = application.DeviceIoControl(handle, param.code, input.data(),
                                                      param.inputLength, output.data(),
                                                      param.outputLength);

    EXPECT_EQ(result.status, param.status);
    ASSERT_EQ(result.information, param.information);
    // For the 100-byte buffer, bytes 0 to 38 must equal the descriptor and bytes 39 to 99 must
    // still be 0xEE. Where 0 bytes are expected, the whole buffer must be untouched. No row
    // expects more than 39, so the index into sent stays in range.
    for (std::size_t i = 0; i < output.size(); ++i)
      ASSERT_EQ(output[i], i < param.information ? sent[i] : kUntouched) << "byte " << i;
    EXPECT_EQ(ContextOf(port).OutstandingIo, 1);
    application.Close(handle);
    TakeDown(test.pnp, port);
  });
}

constexpr ULONG kDescriptorRead = IOCTL_GET_CONFIG_DESCRIPTOR;
constexpr NTSTATUS kTooSmall = STATUS_BUFFER_TOO_SMALL;

// The descriptor rows close in on the size from both sides: 0, 9 and 38 bytes are refused with
// nothing written, while 39, 100 and 4096 succeed and report 39. The 9-byte row rules out handing
// back a truncated descriptor, as a USB descriptor request itself would allow.
INSTANTIATE_TEST_SUITE_P(
    Buffers, ControlBuffers,
    ::testing::Values(
        BufferCase{"DescriptorWithoutOutput", kDescriptorRead, On::Device, 7, 0, kTooSmall, 0},
        BufferCase{"DescriptorIntoItsHeaderOnly", kDescriptorRead, On::Device, 7, 9, kTooSmall, 0},
        BufferCase{"DescriptorExactly", kDescriptorRead, On::Device, 7, 39, STATUS_SUCCESS, 39},
        BufferCase{"DescriptorOneByteShort", kDescriptorRead, On::Device, 7, 38, kTooSmall, 0},
        BufferCase{"DescriptorIntoALargerBuffer", kDescriptorRead, On::Device, 7, 100,
                   STATUS_SUCCESS, 39},
        BufferCase{"DescriptorIntoAPage", kDescriptorRead, On::Device, 7, 4096, STATUS_SUCCESS, 39},
        BufferCase{"DescriptorOnAPipeHandleWithAPageOfInput", kDescriptorRead, On::Pipe, 4096, 39,
                   STATUS_SUCCESS, 39},
        BufferCase{"DeviceResetWithBuffers", IOCTL_RESET_DEVICE, On::Device, 16, 64,
                   STATUS_SUCCESS, 0},
        BufferCase{"DeviceResetOnAPipeHandle", IOCTL_RESET_DEVICE, On::Pipe, 0, 0, STATUS_SUCCESS,
                   0},
        BufferCase{"PipeResetWithPagesOfBuffers", IOCTL_RESET_PIPE, On::Pipe, 4096, 4096,
                   STATUS_SUCCESS, 0}),
    [](const auto& info) { return std::string(info.param.name); });

struct PipeResetCase {
  const char* name;
  ScriptedAnswer answer;
  NTSTATUS status;
  // The request's URB cannot be allocated, or the request cannot be built: nothing is sent.
  std::optional<tk::FaultSite> unbuilt = std::nullopt;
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
    tk::usb::RequestScript& control = port.Device().Script(UsbDevice::kControlEndpoint);
    // Queued after the open, so that the pipe reset is the next control request and takes this
    // answer.
    control.Then(param.answer);
    const std::size_t seen = control.RequestsSeen();
    tk::Faults& faults = test.machine.Faults();
    // Fails the very next request at the site. Nothing that allocates pool or builds a request may
    // be put between this and the call, or it would take the fault in place of the reset.
    if (param.unbuilt)
      faults.FailNth(*param.unbuilt, faults.Requests(*param.unbuilt) + 1);

    tk::IoResult result = application.DeviceIoControl(out, IOCTL_RESET_PIPE, nullptr, 0, nullptr, 0);

    EXPECT_EQ(result.status, param.status);
    // A request that is stalled or answered with an error still counts as seen, so those rows
    // expect one more. The two unbuilt rows expect no change.
    EXPECT_EQ(control.RequestsSeen(), seen + (param.unbuilt ? 0 : 1));
    EXPECT_EQ(result.information, 0u);
    EXPECT_TRUE(port.Device().Halted(DefaultDevice::kBulkOut));
    EXPECT_EQ(ContextOf(port).OutstandingIo, 1);
    application.Close(out);
    TakeDown(test.pnp, port);
  });
}

// The two bus failures map to different statuses, so a driver that returned one fixed error would
// fail a row. The unbuilt rows queue a normal answer: had the request been sent after all, it
// would have succeeded and cleared the halt.
INSTANTIATE_TEST_SUITE_P(
    Answers, FailedPipeReset,
    ::testing::Values(PipeResetCase{"Stalled", ScriptedAnswer::Stall(), STATUS_UNSUCCESSFUL},
                      PipeResetCase{"Busy", ScriptedAnswer::Error(USBD_STATUS_ERROR_BUSY),
                                    STATUS_DEVICE_BUSY},
                      PipeResetCase{"UrbCannotBeAllocated", ScriptedAnswer::Normal(),
                                    STATUS_INSUFFICIENT_RESOURCES, tk::FaultSite::PoolAllocation},
                      PipeResetCase{"RequestCannotBeBuilt", ScriptedAnswer::Normal(),
                                    STATUS_INSUFFICIENT_RESOURCES,
                                    tk::FaultSite::IoBuildDeviceIoControlRequest}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace drivertest

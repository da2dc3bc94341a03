// Handles: how a name selects a pipe, the whole-device handle, the open markers and the handle
// count, the states in which opens are refused, and a handle that outlives its pipe table.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/driver/support/driver_machine.h"

namespace drivertest {
namespace {

// A device whose one interface has `count` bulk OUT pipes, endpoints 0x01 upwards.
std::unique_ptr<tk::usb::UsbDevice> DeviceWithPipes(std::uint8_t count) {
  tk::usb::DescriptorBuilder builder;
  builder.Interface(0);
  for (std::uint8_t i = 1; i <= count; ++i)
    builder.Endpoint(i, tk::usb::EndpointType::Bulk, 512);
  return DeviceWithConfiguration(builder.Build());
}

struct NameCase {
  const char* label;
  std::uint8_t pipes;
  std::u16string name;
  NTSTATUS status;
  int pipe; // the pipe opened, when the open succeeds
};

class PipeName : public ::testing::TestWithParam<NameCase> {};

TEST_P(PipeName, SelectsThePipeOfItsLastDigitRun) {
  const NameCase& param = GetParam();
  DriverMachine test;
  test.RunClean([&] {
    tk::usb::HubPort& port = test.Plug(DeviceWithPipes(param.pipes));
    ASSERT_TRUE(NT_SUCCESS(test.pnp.Start(*port.Node())));
    DEVICE_CONTEXT& context = ContextOf(port);
    tk::Application application(test.machine);

    tk::OpenResult opened = application.Open(OnlyLink(application) + u"\\" + param.name);

    EXPECT_EQ(opened.status, param.status);
    if (NT_SUCCESS(param.status)) {
      EXPECT_EQ(application.FileObjectOf(opened.handle)->FsContext,
                &context.InterfaceInfo->Pipes[param.pipe]);
      EXPECT_EQ(context.PipeOpenFlags[param.pipe], 1);
      EXPECT_EQ(context.OpenHandleCount, 1);
      application.Close(opened.handle);
    }
    for (std::uint8_t i = 0; i < param.pipes; ++i)
      EXPECT_EQ(context.PipeOpenFlags[i], 0) << "pipe " << int(i);
    EXPECT_EQ(context.OpenHandleCount, 0);
    test.pnp.SurpriseRemove(*port.Node());
  });
}

INSTANTIATE_TEST_SUITE_P(
    Names, PipeName,
    ::testing::Values(
        NameCase{"LeadingZero", 7, u"PIPE03", STATUS_SUCCESS, 3},
        NameCase{"SuffixAfterDigits", 7, u"PIPE2.txt", STATUS_SUCCESS, 2},
        NameCase{"LastRunWins", 7, u"12a5", STATUS_SUCCESS, 5},
        NameCase{"WrapsAt2To32", 7, u"4294967299", STATUS_SUCCESS, 3},
        NameCase{"WrapsToZeroAt2To32", 7, u"4294967296", STATUS_SUCCESS, 0},
        NameCase{"WrapsToSixBeyond2To32", 7, u"4294967302", STATUS_INVALID_PARAMETER, 0},
        // 10^33 is a multiple of 2^32: the leading 1 adds nothing.
        NameCase{"DigitsBeyond32PlacesAddNothing", 7, u"1000000000000000000000000000000003",
                 STATUS_SUCCESS, 3},
        NameCase{"NoDigit", 7, u"PIPE", STATUS_INVALID_PARAMETER, 0},
        NameCase{"OtherScriptDigit", 7, u"PIPE\u0663", STATUS_INVALID_PARAMETER, 0},
        NameCase{"SixIsBeyondTheLimit", 7, u"PIPE6", STATUS_INVALID_PARAMETER, 0},
        NameCase{"TenIsBeyondTheLimit", 7, u"PIPE10", STATUS_INVALID_PARAMETER, 0},
        NameCase{"BeyondTheInterface", 3, u"PIPE3", STATUS_INVALID_PARAMETER, 0},
        NameCase{"InterfaceWithoutPipes", 0, u"PIPE0", STATUS_INVALID_PARAMETER, 0}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(WholeDeviceHandle, HasNoPipeAndCountsAsOpen) {
  DriverMachine test;
  test.RunClean([&] {
    tk::usb::HubPort& port = test.PlugDefault();
    tk::Application application(test.machine);

    tk::OpenResult opened = application.Open(OnlyLink(application));

    ASSERT_EQ(opened.status, STATUS_SUCCESS);
    EXPECT_EQ(application.FileObjectOf(opened.handle)->FsContext, nullptr);
    EXPECT_EQ(ContextOf(port).OpenHandleCount, 1);
    application.Close(opened.handle);
    EXPECT_EQ(ContextOf(port).OpenHandleCount, 0);
    test.pnp.SurpriseRemove(*port.Node());
  });
}

// The marker is not a count: closing either of two handles on a pipe clears it.
TEST(OpenMarker, IsClearedByTheFirstCloseOfTwoHandlesOnAPipe) {
  DriverMachine test;
  test.RunClean([&] {
    tk::usb::HubPort& port = test.PlugDefault();
    DEVICE_CONTEXT& context = ContextOf(port);
    tk::Application application(test.machine);
    std::u16string pipe = OnlyLink(application) + u"\\PIPE1";

    tk::OpenResult first = application.Open(pipe);
    tk::OpenResult second = application.Open(pipe);
    EXPECT_EQ(second.status, STATUS_SUCCESS);
    EXPECT_EQ(context.PipeOpenFlags[1], 1);
    EXPECT_EQ(context.OpenHandleCount, 2);
    application.Close(first.handle);
    EXPECT_EQ(context.PipeOpenFlags[1], 0);
    EXPECT_EQ(context.OpenHandleCount, 1);
    application.Close(second.handle);
    EXPECT_EQ(context.OpenHandleCount, 0);
    test.pnp.SurpriseRemove(*port.Node());
  });
}

TEST(Open, IsRefusedWhileAStopIsPendingAndAfterTheStop) {
  DriverMachine test;
  test.RunClean([&] {
    tk::usb::HubPort& port = test.PlugDefault();
    tk::Application application(test.machine);
    std::u16string link = OnlyLink(application);

    ASSERT_EQ(test.pnp.QueryStop(*port.Node()), STATUS_SUCCESS);
    EXPECT_EQ(application.Open(link).status, STATUS_INVALID_DEVICE_STATE);
    ASSERT_EQ(test.pnp.Stop(*port.Node()), STATUS_SUCCESS);
    EXPECT_EQ(application.Open(link + u"\\PIPE0").status, STATUS_INVALID_DEVICE_STATE);
    EXPECT_EQ(ContextOf(port).OpenHandleCount, 0);
    test.pnp.SurpriseRemove(*port.Node());
  });
}

// A stop releases the pipe table a handle points into. Such a handle is served as one without
// a pipe, and its close leaves the markers of the new table alone; a whole-device handle keeps
// working.
TEST(HandleFromBeforeAStop, NeverReachesTheReleasedPipeTable) {
  DriverMachine test;
  test.RunClean([&] {
    tk::usb::HubPort& port = test.PlugDefault();
    tk::DeviceNode& node = *port.Node();
    tk::Application application(test.machine);
    std::u16string link = OnlyLink(application);
    tk::OpenResult stale = application.Open(link + u"\\PIPE1");
    tk::OpenResult device = application.Open(link);
    ASSERT_EQ(test.pnp.QueryStop(node), STATUS_SUCCESS);
    ASSERT_EQ(test.pnp.Stop(node), STATUS_SUCCESS);
    ASSERT_TRUE(NT_SUCCESS(test.pnp.Start(node)));
    tk::OpenResult fresh = application.Open(link + u"\\PIPE1");
    std::uint8_t buffer[16] = {};
    std::uint8_t descriptor[256];

    EXPECT_EQ(application.Write(stale.handle, buffer, sizeof buffer).status,
              STATUS_INVALID_HANDLE);
    EXPECT_EQ(application.DeviceIoControl(stale.handle, IOCTL_RESET_PIPE, nullptr, 0, nullptr, 0)
                  .status,
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(application.DeviceIoControl(device.handle, IOCTL_GET_CONFIG_DESCRIPTOR, nullptr, 0,
                                          descriptor, sizeof descriptor)
                  .status,
              STATUS_SUCCESS);
    application.Close(stale.handle);
    EXPECT_EQ(ContextOf(port).PipeOpenFlags[1], 1);
    tk::IoResult written = application.Write(fresh.handle, buffer, sizeof buffer);
    EXPECT_EQ(written.status, STATUS_SUCCESS);
    EXPECT_EQ(written.information, sizeof buffer);
    application.Close(fresh.handle);
    application.Close(device.handle);
    EXPECT_EQ(ContextOf(port).OpenHandleCount, 0);
    test.pnp.SurpriseRemove(node);
  });
}

} // namespace
} // namespace drivertest

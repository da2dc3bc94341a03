// Handles: how a name selects a pipe (also for names no application can give: a Length that
// ends inside a character, a create without a file object), the whole-device handle, the open
// markers and the handle count, the states in which opens are refused, a pipe handle kept
// across cancelled queries and across stops and later starts, and two handles on one pipe with
// requests in flight on both.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/driver/support/driver_machine.h"
#include "tests/driver/support/gated_device.h"
#include "tests/driver/support/raw_request.h"
#include "tests/driver/support/take_down.h"

namespace drivertest {
namespace {

// ---- Names and markers -------------------------------------------------------------------------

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

// The marker counts the handles on a pipe: closing one of two leaves the pipe marked for the
// removal's abort, closing both clears it.
TEST(OpenMarker, CountsTheHandlesOnAPipe) {
  DriverMachine test;
  test.RunClean([&] {
    tk::usb::HubPort& port = test.PlugDefault();
    DEVICE_CONTEXT& context = ContextOf(port);
    tk::Application application(test.machine);
    std::u16string pipe = OnlyLink(application) + PipeNameOf(1);

    tk::OpenResult first = application.Open(pipe);
    tk::OpenResult second = application.Open(pipe);
    EXPECT_EQ(second.status, STATUS_SUCCESS);
    EXPECT_EQ(context.PipeOpenFlags[1], 2);
    EXPECT_EQ(context.OpenHandleCount, 2);
    application.Close(first.handle);
    EXPECT_EQ(context.PipeOpenFlags[1], 1);
    EXPECT_EQ(context.OpenHandleCount, 1);
    application.Close(second.handle);
    EXPECT_EQ(context.PipeOpenFlags[1], 0);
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
    EXPECT_EQ(application.Open(link + PipeNameOf(0)).status, STATUS_INVALID_DEVICE_STATE);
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
    tk::OpenResult stale = application.Open(link + PipeNameOf(1));
    tk::OpenResult device = application.Open(link);
    ASSERT_EQ(test.pnp.QueryStop(node), STATUS_SUCCESS);
    ASSERT_EQ(test.pnp.Stop(node), STATUS_SUCCESS);
    ASSERT_TRUE(NT_SUCCESS(test.pnp.Start(node)));
    tk::OpenResult fresh = application.Open(link + PipeNameOf(1));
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

// ---- Names only the device object sees, and handles that outlive their table -------------------

struct RawCreateCase {
  const char* name;
  // No file object at all when empty.
  std::optional<std::u16string> fileName;
  // FileName.Length in bytes, when it is not the whole name's.
  std::optional<USHORT> length;
  NTSTATUS status;
  int pipe; // the pipe opened, when the create succeeds
};

class RawCreate : public ::testing::TestWithParam<RawCreateCase> {};

// The parse counts whole characters only: a Length that ends inside one ignores it, and one of
// a single byte is no name at all.
TEST_P(RawCreate, ParsesOnlyTheWholeCharactersOfTheName) {
  const RawCreateCase& param = GetParam();
  DriverMachine test;
  test.RunClean([&] {
    tk::usb::HubPort& port = test.PlugDefault();
    PDEVICE_OBJECT functional = port.PhysicalDevice()->AttachedDevice;
    DEVICE_CONTEXT& context = ContextOf(port);
    std::optional<RawFile> file;
    if (param.fileName)
      file.emplace(*param.fileName, param.length);
    PFILE_OBJECT object = file ? file->Object() : nullptr;

    tk::IoResult created = SendToDriver(functional, IRP_MJ_CREATE, object);

    EXPECT_EQ(created.status, param.status);
    EXPECT_EQ(created.information, 0u);
    EXPECT_EQ(context.OutstandingIo, 1);
    if (NT_SUCCESS(param.status)) {
      EXPECT_EQ(object->FsContext, &context.InterfaceInfo->Pipes[param.pipe]);
      EXPECT_EQ(context.PipeOpenFlags[param.pipe], 1);
      EXPECT_EQ(context.OpenHandleCount, 1);
      SendToDriver(functional, IRP_MJ_CLEANUP, object);
      SendToDriver(functional, IRP_MJ_CLOSE, object);
    } else if (object) {
      EXPECT_EQ(object->FsContext, nullptr);
    }
    for (ULONG pipe = 0; pipe < context.InterfaceInfo->NumberOfPipes; ++pipe)
      EXPECT_EQ(context.PipeOpenFlags[pipe], 0) << "pipe " << pipe;
    EXPECT_EQ(context.OpenHandleCount, 0);
    TakeDown(test.pnp, port);
  });
}

INSTANTIATE_TEST_SUITE_P(
    Names, RawCreate,
    ::testing::Values(
        RawCreateCase{"WholeName", u"\\2", std::nullopt, STATUS_SUCCESS, 2},
        RawCreateCase{"LengthEndingInsideTheDigit", u"\\2", 3, STATUS_INVALID_PARAMETER, 0},
        RawCreateCase{"LengthEndingInsideTheLastOfTwoDigits", u"21", 3, STATUS_SUCCESS, 2},
        RawCreateCase{"OneByte", u"2", 1, STATUS_INVALID_PARAMETER, 0},
        RawCreateCase{"NoFileObject", std::nullopt, std::nullopt, STATUS_INVALID_PARAMETER, 0}),
    [](const auto& info) { return std::string(info.param.name); });

enum class Interlude { CancelledStopQuery, CancelledRemovalQuery, StopAndStart, TwoStopsAndStarts };

struct InterludeCase {
  const char* name;
  Interlude interlude;
  bool stillServed;
};

class PipeHandleAcross : public ::testing::TestWithParam<InterludeCase> {};

// A cancelled query leaves the pipe table as it was, and the handle keeps its pipe. A stop
// releases the table the handle points into: from the next start on the handle is served as
// one without a pipe, however many tables have been built since.
TEST_P(PipeHandleAcross, KeepsItsPipeUnlessTheTableWasReleased) {
  const InterludeCase& param = GetParam();
  DriverMachine test;
  test.RunClean([&] {
    tk::usb::DefaultDevice model = tk::usb::MakeDefaultDevice();
    tk::usb::HubPort& port = test.Plug(std::move(model.device));
    tk::DeviceNode& node = *port.Node();
    ASSERT_EQ(test.pnp.Start(node), STATUS_SUCCESS);
    tk::Application application(test.machine);
    std::u16string link = OnlyLink(application);
    tk::Handle in = application.Open(link + PipeNameOf(0)).handle;
    tk::Handle out = application.Open(link + PipeNameOf(1)).handle;
    auto restart = [&] {
      ASSERT_EQ(test.pnp.QueryStop(node), STATUS_SUCCESS);
      ASSERT_EQ(test.pnp.Stop(node), STATUS_SUCCESS);
      ASSERT_TRUE(NT_SUCCESS(test.pnp.Start(node)));
    };
    switch (param.interlude) {
    case Interlude::CancelledStopQuery:
      ASSERT_EQ(test.pnp.QueryStop(node), STATUS_SUCCESS);
      ASSERT_EQ(test.pnp.CancelStop(node), STATUS_SUCCESS);
      break;
    case Interlude::CancelledRemovalQuery:
      ASSERT_EQ(test.pnp.QueryRemove(node), STATUS_SUCCESS);
      ASSERT_EQ(test.pnp.CancelRemove(node), STATUS_SUCCESS);
      break;
    case Interlude::StopAndStart:
      restart();
      break;
    case Interlude::TwoStopsAndStarts:
      restart();
      restart();
      break;
    }
    ASSERT_EQ(ContextOf(port).PnpState, StateWorking);
    const std::size_t controlRequests =
        port.Device().Script(tk::usb::UsbDevice::kControlEndpoint).RequestsSeen();
    std::uint8_t data[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    std::uint8_t back[16] = {};

    tk::IoResult written = application.Write(out, data, sizeof data);
    tk::IoResult read = application.Read(in, back, sizeof back);
    tk::IoResult reset = application.DeviceIoControl(in, IOCTL_RESET_PIPE, nullptr, 0, nullptr, 0);

    if (param.stillServed) {
      EXPECT_EQ(written.information, sizeof data);
      EXPECT_EQ(read.information, sizeof back);
      EXPECT_EQ(reset.status, STATUS_SUCCESS);
      EXPECT_EQ(port.Device().Script(tk::usb::UsbDevice::kControlEndpoint).RequestsSeen(),
                controlRequests + 1);
    } else {
      EXPECT_EQ(written.status, STATUS_INVALID_HANDLE);
      EXPECT_EQ(read.status, STATUS_INVALID_HANDLE);
      EXPECT_EQ(reset.status, STATUS_INVALID_PARAMETER);
      EXPECT_EQ(port.Device().Script(tk::usb::UsbDevice::kControlEndpoint).RequestsSeen(),
                controlRequests);
      EXPECT_EQ(port.Device().Script(tk::usb::DefaultDevice::kBulkOut).RequestsSeen(), 0u);
      EXPECT_EQ(port.Device().Script(tk::usb::DefaultDevice::kBulkIn).RequestsSeen(), 0u);
    }
    EXPECT_EQ(ContextOf(port).OutstandingIo, 1);
    application.Close(in);
    application.Close(out);
    TakeDown(test.pnp, port);
  });
}

INSTANTIATE_TEST_SUITE_P(
    Interludes, PipeHandleAcross,
    ::testing::Values(InterludeCase{"ACancelledStopQuery", Interlude::CancelledStopQuery, true},
                      InterludeCase{"ACancelledRemovalQuery", Interlude::CancelledRemovalQuery,
                                    true},
                      InterludeCase{"AStopAndAStart", Interlude::StopAndStart, false},
                      InterludeCase{"TwoStopsAndStarts", Interlude::TwoStopsAndStarts, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Nothing orders the requests of two handles on one pipe: both are in flight at once, each
// with its reference, and closing one handle (the pipe stays marked for the other) leaves the
// other handle's request to finish.
TEST(TwoHandlesOnOnePipe, CarryRequestsInFlightAtOnce) {
  DriverMachine test;
  test.RunClean([&] {
    GatedDevice model = MakeGatedDevice();
    GatedEndpoint& bulkIn = *model.bulkIn;
    tk::usb::HubPort& port = test.Plug(std::move(model.device));
    ASSERT_EQ(test.pnp.Start(*port.Node()), STATUS_SUCCESS);
    DEVICE_CONTEXT& context = ContextOf(port);
    tk::Application application(test.machine);
    std::u16string pipe = OnlyLink(application) + PipeNameOf(0);
    tk::Handle first = application.Open(pipe).handle;
    tk::Handle second = application.Open(pipe).handle;
    std::uint8_t firstBuffer[64];
    std::uint8_t secondBuffer[64];

    tk::Overlapped firstRead = application.ReadAsync(first, firstBuffer, 64);
    tk::Overlapped secondRead = application.ReadAsync(second, secondBuffer, 64);
    SleepFor(kMillisecond);
    EXPECT_EQ(context.OutstandingIo, 3);
    EXPECT_EQ(port.Device().Script(tk::usb::DefaultDevice::kBulkIn).RequestsSeen(), 2u);
    bulkIn.Open();

    EXPECT_EQ(application.Wait(firstRead).information, GatedEndpoint::kReplyLength);
    application.Close(first);
    EXPECT_EQ(context.PipeOpenFlags[0], 1);
    EXPECT_EQ(application.Wait(secondRead).information, GatedEndpoint::kReplyLength);
    EXPECT_EQ(context.OutstandingIo, 1);
    EXPECT_EQ(context.OpenHandleCount, 1);
    application.Close(second);
    TakeDown(test.pnp, port);
  });
}

} // namespace
} // namespace drivertest

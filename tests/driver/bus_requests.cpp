// The recovery and teardown requests to the bus, called on a started device with the lower
// drivers answering as each case says: the device reset over every port status, and the abort
// of the pipes that open handles have marked.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/ex/fault.h"
#include "tests/driver/support/driver_machine.h"
#include "tests/driver/support/lower_driver.h"
#include "tests/driver/support/take_down.h"

namespace drivertest {
namespace {

struct ResetCase {
  const char* name;
  ULONG portStatus;
  NTSTATUS queryStatus;
  NTSTATUS resetStatus;
  NTSTATUS status;
  std::size_t resets;
};

class ResetDeviceRoutine : public ::testing::TestWithParam<ResetCase> {};

// Only a port that is connected but not enabled is reset. Neither port request counts as I/O
// in flight: the caller's own request already does.
TEST_P(ResetDeviceRoutine, ResetsOnlyAConnectedPortThatIsNotEnabled) {
  const ResetCase& param = GetParam();
  DriverMachine test;
  test.RunClean([&] {
    tk::usb::HubPort& port = test.PlugDefault();
    DEVICE_CONTEXT& context = ContextOf(port);
    LowerDriver lower(test.pnp);
    lower.AnswerNextPortStatus(param.portStatus, param.queryStatus);
    lower.AnswerNextInternal(IOCTL_INTERNAL_USB_RESET_PORT, [&](PIRP) {
      EXPECT_EQ(context.OutstandingIo, 1);
      return std::optional<NTSTATUS>(param.resetStatus);
    });

    EXPECT_EQ(RoutinesOf(test).ResetDevice(port.PhysicalDevice()->AttachedDevice), param.status);

    EXPECT_EQ(lower.InternalArrivals(IOCTL_INTERNAL_USB_GET_PORT_STATUS), 1u);
    EXPECT_EQ(lower.InternalArrivals(IOCTL_INTERNAL_USB_RESET_PORT), param.resets);
    EXPECT_EQ(lower.InternalArrivals(IOCTL_INTERNAL_USB_SUBMIT_URB), 0u);
    EXPECT_EQ(context.OutstandingIo, 1);
    TakeDown(test.pnp, port);
  });
}

constexpr ULONG kEnabled = USBD_PORT_ENABLED;
constexpr ULONG kConnected = USBD_PORT_CONNECTED;

INSTANTIATE_TEST_SUITE_P(
    PortStatus, ResetDeviceRoutine,
    ::testing::Values(
        ResetCase{"ConnectedAndEnabled", kConnected | kEnabled, STATUS_SUCCESS, STATUS_SUCCESS,
                  STATUS_SUCCESS, 0},
        ResetCase{"EnabledButNotConnected", kEnabled, STATUS_SUCCESS, STATUS_SUCCESS, STATUS_SUCCESS, 0},
        ResetCase{"NeitherConnectedNorEnabled", 0, STATUS_SUCCESS, STATUS_SUCCESS, STATUS_SUCCESS, 0},
        ResetCase{"ConnectedButDisabled", kConnected, STATUS_SUCCESS, STATUS_SUCCESS, STATUS_SUCCESS, 1},
        ResetCase{"ConnectedButDisabledAndTheResetFails", kConnected, STATUS_SUCCESS,
                  STATUS_DEVICE_NOT_CONNECTED, STATUS_DEVICE_NOT_CONNECTED, 1},
        ResetCase{"StatusUnreadable", kConnected, STATUS_UNSUCCESSFUL, STATUS_SUCCESS,
                  STATUS_UNSUCCESSFUL, 0}),
    [](const auto& info) { return std::string(info.param.name); });

enum class Table { Built, NeverBuilt, ReleasedByAStop };

struct AbortCase {
  const char* name;
  Table table;
  std::vector<UCHAR> marked;               // the open markers before, one per pipe
  std::vector<NTSTATUS> answers;           // the bus's answers to the aborts, in order
  std::optional<std::uint64_t> failedUrb;  // which abort's URB cannot be allocated
  NTSTATUS status;
  std::vector<ULONG> aborted;              // the pipes whose aborts were sent, in order
  std::vector<UCHAR> markedAfter;
};

class OpenPipeAbort : public ::testing::TestWithParam<AbortCase> {};

TEST_P(OpenPipeAbort, AbortsTheMarkedPipesInOrderAndClearsTheMarkersOfThoseAborted) {
  const AbortCase& param = GetParam();
  DriverMachine test;
  test.RunClean([&] {
    tk::usb::HubPort& port = test.Plug(tk::usb::MakeDefaultDevice().device);
    DEVICE_CONTEXT& context = ContextOf(port);
    if (param.table != Table::NeverBuilt) {
      ASSERT_EQ(test.pnp.Start(*port.Node()), STATUS_SUCCESS);
    }
    if (param.table == Table::ReleasedByAStop) {
      ASSERT_EQ(test.pnp.QueryStop(*port.Node()), STATUS_SUCCESS);
      ASSERT_EQ(test.pnp.Stop(*port.Node()), STATUS_SUCCESS);
    }
    for (std::size_t i = 0; i < param.marked.size(); ++i)
      context.PipeOpenFlags[i] = param.marked[i];
    LowerDriver lower(test.pnp);
    std::vector<ULONG> aborted;
    for (NTSTATUS answer : param.answers) {
      lower.AnswerNextInternal(IOCTL_INTERNAL_USB_SUBMIT_URB, [&, answer](PIRP irp) {
        auto* urb = static_cast<PURB>(IoGetCurrentIrpStackLocation(irp)->Parameters.Others.Argument1);
        EXPECT_EQ(urb->UrbHeader.Function, URB_FUNCTION_ABORT_PIPE);
        EXPECT_EQ(urb->UrbHeader.Length, sizeof(struct _URB_PIPE_REQUEST));
        for (ULONG i = 0; i < context.InterfaceInfo->NumberOfPipes; ++i)
          if (context.InterfaceInfo->Pipes[i].PipeHandle == urb->UrbPipeRequest.PipeHandle)
            aborted.push_back(i);
        return std::optional<NTSTATUS>(answer);
      });
    }
    tk::Faults& faults = test.machine.Faults();
    if (param.failedUrb)
      faults.FailNth(tk::FaultSite::PoolAllocation, faults.Requests(tk::FaultSite::PoolAllocation) + *param.failedUrb);

    EXPECT_EQ(RoutinesOf(test).AbortOpenPipes(port.PhysicalDevice()->AttachedDevice), param.status);

    faults.Clear();
    EXPECT_EQ(aborted, param.aborted);
    EXPECT_EQ(lower.InternalArrivals(IOCTL_INTERNAL_USB_SUBMIT_URB), param.aborted.size());
    for (std::size_t i = 0; i < param.markedAfter.size(); ++i)
      EXPECT_EQ(context.PipeOpenFlags[i], param.markedAfter[i]) << "marker of pipe " << i;
    EXPECT_EQ(context.OutstandingIo, 1);
    TakeDown(test.pnp, port);
  });
}

const NTSTATUS kOk = STATUS_SUCCESS;
const NTSTATUS kGone = STATUS_DEVICE_NOT_CONNECTED;

INSTANTIATE_TEST_SUITE_P(
    Markers, OpenPipeAbort,
    ::testing::Values(
        AbortCase{"NoneMarked", Table::Built, {0, 0, 0}, {}, {}, kOk, {}, {0, 0, 0}},
        AbortCase{"OnlyPipeOneMarked", Table::Built, {0, 1, 0}, {kOk}, {}, kOk, {1}, {0, 0, 0}},
        AbortCase{"AllMarked", Table::Built, {1, 1, 1}, {kOk, kOk, kOk}, {}, kOk, {0, 1, 2}, {0, 0, 0}},
        // A failed abort is not reported; its marker stays, and the pipes after it are aborted.
        AbortCase{"AFailedAbortKeepsItsMarker", Table::Built, {1, 1, 1}, {kOk, kGone, kOk}, {}, kOk,
                  {0, 1, 2}, {0, 1, 0}},
        // Without pool for the second URB the rest are not visited and keep their markers.
        AbortCase{"NoPoolForTheSecondAbort", Table::Built, {1, 0, 1}, {kOk}, 2,
                  STATUS_INSUFFICIENT_RESOURCES, {0}, {0, 0, 1}},
        AbortCase{"WithoutAPipeTable", Table::NeverBuilt, {}, {}, {}, kOk, {}, {}},
        AbortCase{"AfterTheStopReleasedTheTable", Table::ReleasedByAStop, {}, {}, {}, kOk, {}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace drivertest

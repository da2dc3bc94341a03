// Device power requests, each path of the driver's table: a power-up goes down first and is
// recorded on its way back; leaving D0 waits in a work item until the work in flight has
// drained; any other set goes down at once; a query for a shallower state goes down at once with
// success preset, one for the same or a deeper state waits as a power-down does. The power
// manager hears of every state the device enters, and the I/O count ends where it began. The
// requests come from outside the driver, so each carries one reference of the driver's.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/ex/fault.h"
#include "platform/po/power_state.h"
#include "tests/driver/support/driver_machine.h"
#include "tests/driver/support/take_down.h"
#include "tests/driver/support/lower_driver.h"
#include "tests/driver/support/power_requests.h"

namespace drivertest {
namespace {


enum class Fault { None, NoHoldContext };

// Held: the request waits until the work in flight has drained before it goes down. AtOnce: it
// goes down as it comes. Refused: the driver ends it, and the lower drivers never see it.
enum class Path { Held, AtOnce, Refused };

struct DeviceCase {
  const char* name;
  DEVICE_POWER_STATE from;
  UCHAR minor;
  DEVICE_POWER_STATE to;
  // The lower drivers' answer; the bus's own when empty.
  std::optional<NTSTATUS> lowerAnswer;
  Fault fault;
  Path path;
  NTSTATUS status;
  DEVICE_POWER_STATE after;
};

class DevicePowerPath : public ::testing::TestWithParam<DeviceCase> {};

// A reference the test holds stands for a transfer in flight: a held request reaches the lower
// drivers only after the test has dropped it, any other at once.
TEST_P(DevicePowerPath, TakesItsPathAndRecordsWhatTheLowerDriversDid) {
  const DeviceCase& param = GetParam();
  DriverMachine bench;
  bench.RunClean([&] {
    tk::usb::HubPort& port = bench.PlugDefault();
    DEVICE_CONTEXT& context = ContextOf(port);
    PDEVICE_OBJECT pdo = port.PhysicalDevice();
    PDEVICE_OBJECT fdo = pdo->AttachedDevice;
    DriverRoutines driver = RoutinesOf(bench);
    auto& reported = bench.machine.Component<tk::PowerStates>();
    if (param.from != PowerDeviceD0) {
      ASSERT_EQ(RequestDevicePower(pdo, IRP_MN_SET_POWER, param.from), STATUS_SUCCESS);
    }
    ASSERT_EQ(context.DevicePower, param.from);

    LowerDriver lower(bench.pnp);
    if (param.lowerAnswer)
      lower.AnswerNextPower(param.minor, *param.lowerAnswer);
    if (param.fault == Fault::NoHoldContext)
      bench.machine.Faults().FailNamedSite(tk::FaultSite::PoolAllocation, "HoldIoForPowerDown");

    driver.AddIoRef(&context);
    bool reachedWhileHeld = false;
    bench.machine.Spawn("work in flight", [&] {
      SleepFor(kMillisecond);
      reachedWhileHeld = lower.PowerArrivals(param.minor) != 0;
      driver.DropIoRef(&context);
    });
    NTSTATUS status = RequestDevicePower(pdo, param.minor, param.to);
    bench.machine.Faults().Clear();
    // The test's own reference is gone by then too.
    SleepFor(2 * kMillisecond);

    EXPECT_EQ(status, param.status);
    EXPECT_EQ(context.DevicePower, param.after);
    EXPECT_EQ(reported.DeviceState(fdo), param.after);
    EXPECT_EQ(lower.PowerArrivals(param.minor), param.path == Path::Refused ? 0u : 1u);
    if (param.path != Path::Refused) {
      EXPECT_EQ(reachedWhileHeld, param.path == Path::AtOnce);
    }
    ExpectIoCountSettlesAt(context, 1);

    ASSERT_EQ(RequestDevicePower(pdo, IRP_MN_SET_POWER, PowerDeviceD0), STATUS_SUCCESS);
    ExpectIoCountSettlesAt(context, 1);
    TakeDown(bench.pnp, port);
  });
}

constexpr NTSTATUS kBusFailure = STATUS_DEVICE_DATA_ERROR;

INSTANTIATE_TEST_SUITE_P(
    Table, DevicePowerPath,
    ::testing::Values(
        DeviceCase{"SetLeavingD0Drains", PowerDeviceD0, IRP_MN_SET_POWER, PowerDeviceD2, {},
                   Fault::None, Path::Held, STATUS_SUCCESS, PowerDeviceD2},
        DeviceCase{"SetD0ToD3Drains", PowerDeviceD0, IRP_MN_SET_POWER, PowerDeviceD3, {},
                   Fault::None, Path::Held, STATUS_SUCCESS, PowerDeviceD3},
        DeviceCase{"SetDeeperFromD2GoesAtOnce", PowerDeviceD2, IRP_MN_SET_POWER, PowerDeviceD3, {},
                   Fault::None, Path::AtOnce, STATUS_SUCCESS, PowerDeviceD3},
        DeviceCase{"SetD0InD0GoesAtOnce", PowerDeviceD0, IRP_MN_SET_POWER, PowerDeviceD0, {},
                   Fault::None, Path::AtOnce, STATUS_SUCCESS, PowerDeviceD0},
        DeviceCase{"SetD3InD3GoesAtOnce", PowerDeviceD3, IRP_MN_SET_POWER, PowerDeviceD3, {},
                   Fault::None, Path::AtOnce, STATUS_SUCCESS, PowerDeviceD3},
        DeviceCase{"SetPowerUp", PowerDeviceD3, IRP_MN_SET_POWER, PowerDeviceD0, {}, Fault::None,
                   Path::AtOnce, STATUS_SUCCESS, PowerDeviceD0},
        DeviceCase{"SetPowerUpToD2", PowerDeviceD3, IRP_MN_SET_POWER, PowerDeviceD2, {},
                   Fault::None, Path::AtOnce, STATUS_SUCCESS, PowerDeviceD2},
        DeviceCase{"FailedPowerUpStaysDeeper", PowerDeviceD3, IRP_MN_SET_POWER, PowerDeviceD0,
                   kBusFailure, Fault::None, Path::AtOnce, kBusFailure, PowerDeviceD3},
        DeviceCase{"FailedPowerDownStaysInD0", PowerDeviceD0, IRP_MN_SET_POWER, PowerDeviceD2,
                   kBusFailure, Fault::None, Path::Held, kBusFailure, PowerDeviceD0},
        DeviceCase{"FailedDeeperSetStays", PowerDeviceD2, IRP_MN_SET_POWER, PowerDeviceD3,
                   kBusFailure, Fault::None, Path::AtOnce, kBusFailure, PowerDeviceD2},
        DeviceCase{"QueryDeeperDrains", PowerDeviceD0, IRP_MN_QUERY_POWER, PowerDeviceD2, {},
                   Fault::None, Path::Held, STATUS_SUCCESS, PowerDeviceD0},
        DeviceCase{"QueryCurrentDrains", PowerDeviceD0, IRP_MN_QUERY_POWER, PowerDeviceD0, {},
                   Fault::None, Path::Held, STATUS_SUCCESS, PowerDeviceD0},
        DeviceCase{"QueryCurrentDeepDrains", PowerDeviceD2, IRP_MN_QUERY_POWER, PowerDeviceD2, {},
                   Fault::None, Path::Held, STATUS_SUCCESS, PowerDeviceD2},
        DeviceCase{"QueryShallowerGoesAtOnce", PowerDeviceD3, IRP_MN_QUERY_POWER, PowerDeviceD0,
                   {}, Fault::None, Path::AtOnce, STATUS_SUCCESS, PowerDeviceD3},
        DeviceCase{"QueryRefusedBelow", PowerDeviceD0, IRP_MN_QUERY_POWER, PowerDeviceD3,
                   kBusFailure, Fault::None, Path::Held, kBusFailure, PowerDeviceD0},
        DeviceCase{"SetWithoutHoldMemory", PowerDeviceD0, IRP_MN_SET_POWER, PowerDeviceD2, {},
                   Fault::NoHoldContext, Path::Refused, STATUS_INSUFFICIENT_RESOURCES, PowerDeviceD0},
        DeviceCase{"QueryWithoutHoldMemory", PowerDeviceD0, IRP_MN_QUERY_POWER, PowerDeviceD0, {},
                   Fault::NoHoldContext, Path::Refused, STATUS_INSUFFICIENT_RESOURCES, PowerDeviceD0},
        DeviceCase{"SetUnspecifiedRefused", PowerDeviceD2, IRP_MN_SET_POWER,
                   PowerDeviceUnspecified, {}, Fault::None, Path::Refused,
                   STATUS_INVALID_PARAMETER, PowerDeviceD2},
        DeviceCase{"QueryBeyondD3Refused", PowerDeviceD0, IRP_MN_QUERY_POWER, PowerDeviceMaximum,
                   {}, Fault::None, Path::Refused, STATUS_INVALID_PARAMETER, PowerDeviceD0}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace drivertest

// System power requests: each goes down first; on its way back the driver asks for the device
// request that the capabilities give the system state (a query for a query, a set for a set)
// and lets the system request go with that request's outcome. A query may be refused; a set
// may not, so whatever fails on the device's side, the system's set succeeds and the device
// stays where it could stay. The count ends where it began on every path.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/ex/fault.h"
#include "platform/pnp/kernel_level.h"
#include "platform/po/system_power.h"
#include "tests/driver/support/driver_machine.h"
#include "tests/driver/support/take_down.h"
#include "tests/driver/support/lower_driver.h"
#include "tests/driver/support/power_requests.h"
#include "tests/support/seeds.h"

namespace drivertest {
namespace {

constexpr NTSTATUS kBusFailure = STATUS_DEVICE_DATA_ERROR;

enum class Fault { None, NoRequestContext, RequestRefused, NoHoldContext };

struct SystemCase {
  const char* name;
  UCHAR minor;
  SYSTEM_POWER_STATE state;
  // The lower drivers' answers to the system request and to the device request; the bus's own
  // when empty.
  std::optional<NTSTATUS> systemAnswer;
  std::optional<NTSTATUS> deviceAnswer;
  Fault fault;
  NTSTATUS status;
  // The device request that reached the lower drivers, if one did.
  std::optional<DEVICE_POWER_STATE> deviceRequest;
  SYSTEM_POWER_STATE systemAfter;
  DEVICE_POWER_STATE deviceAfter;
};

class SystemPower : public ::testing::TestWithParam<SystemCase> {};

void FailAt(tk::Faults& faults, Fault fault) {
  switch (fault) {
  case Fault::None:
    return;
  case Fault::NoRequestContext:
    faults.FailNamedSite(tk::FaultSite::PoolAllocation, "RequestDevicePowerForSystem");
    return;
  case Fault::RequestRefused:
    faults.FailNamedSite(tk::FaultSite::PoRequestPowerIrp, "RequestDevicePowerForSystem");
    return;
  case Fault::NoHoldContext:
    faults.FailNamedSite(tk::FaultSite::PoolAllocation, "HoldIoForPowerDown");
    return;
  }
}

// The default device's capabilities keep it in D2 in S1 to S3 and put it in D3 beyond.
TEST_P(SystemPower, AsksForTheDeviceStateOfTheSystemStateAndEndsWithItsOutcome) {
  const SystemCase& param = GetParam();
  DriverMachine bench;
  bench.RunClean([&] {
    tk::usb::HubPort& port = bench.Plug(tk::usb::MakeDefaultDevice().device);
    DEVICE_CAPABILITIES capabilities = tk::PnpManager::FreshCapabilities();
    ASSERT_EQ(bench.pnp.QueryCapabilities(*port.Node(), capabilities), STATUS_SUCCESS);
    ASSERT_EQ(bench.pnp.Start(*port.Node()), STATUS_SUCCESS);
    DEVICE_CONTEXT& context = ContextOf(port);
    PDEVICE_OBJECT pdo = port.PhysicalDevice();

    LowerDriver lower(bench.pnp);
    // The system request reaches the bottom first, the device request after it.
    lower.AnswerNextPower(param.minor, [&](PIRP) { return param.systemAnswer; });
    lower.AnswerNextPower(param.minor, [&](PIRP) { return param.deviceAnswer; });
    FailAt(bench.machine.Faults(), param.fault);
    NTSTATUS status = SendSystemPower(pdo, param.minor, param.state);
    bench.machine.Faults().Clear();

    EXPECT_EQ(status, param.status);
    std::vector<const Arrival*> device;
    std::vector<const Arrival*> system;
    for (const Arrival& arrival : lower.Arrivals()) {
      if (arrival.major != IRP_MJ_POWER)
        continue;
      (arrival.powerType == DevicePowerState ? device : system).push_back(&arrival);
      EXPECT_EQ(arrival.minor, param.minor);
    }
    ASSERT_EQ(system.size(), 1u);
    EXPECT_EQ(system[0]->powerState.SystemState, param.state);
    ASSERT_EQ(device.size(), param.deviceRequest ? 1u : 0u);
    if (param.deviceRequest)
      EXPECT_EQ(device[0]->powerState.DeviceState, *param.deviceRequest);
    EXPECT_EQ(context.SystemPower, param.systemAfter);
    EXPECT_EQ(context.DevicePower, param.deviceAfter);
    ExpectIoCountSettlesAt(context, 1);

    // Back to work: the device request for S0 is D0, sent even when the device is there.
    lower.ClearArrivals();
    EXPECT_EQ(SendSystemPower(pdo, IRP_MN_SET_POWER, PowerSystemWorking), STATUS_SUCCESS);
    EXPECT_EQ(lower.PowerArrivals(IRP_MN_SET_POWER), 2u);
    EXPECT_EQ(context.SystemPower, PowerSystemWorking);
    EXPECT_EQ(context.DevicePower, PowerDeviceD0);
    ExpectIoCountSettlesAt(context, 1);
    TakeDown(bench.pnp, port);
  });
}

constexpr SYSTEM_POWER_STATE S0 = PowerSystemWorking;
constexpr SYSTEM_POWER_STATE S3 = PowerSystemSleeping3;
constexpr SYSTEM_POWER_STATE S4 = PowerSystemHibernate;

INSTANTIATE_TEST_SUITE_P(
    Table, SystemPower,
    ::testing::Values(
        SystemCase{"QueryS3AsksD2", IRP_MN_QUERY_POWER, S3, {}, {}, Fault::None, STATUS_SUCCESS,
                   PowerDeviceD2, S0, PowerDeviceD0},
        SystemCase{"SetS3SetsD2", IRP_MN_SET_POWER, S3, {}, {}, Fault::None, STATUS_SUCCESS,
                   PowerDeviceD2, S3, PowerDeviceD2},
        SystemCase{"SetS4SetsD3", IRP_MN_SET_POWER, S4, {}, {}, Fault::None, STATUS_SUCCESS,
                   PowerDeviceD3, S4, PowerDeviceD3},
        SystemCase{"SetS0InS0SetsD0", IRP_MN_SET_POWER, S0, {}, {}, Fault::None, STATUS_SUCCESS,
                   PowerDeviceD0, S0, PowerDeviceD0},
        SystemCase{"QueryRefusedBelow", IRP_MN_QUERY_POWER, S3, kBusFailure, {}, Fault::None,
                   kBusFailure, {}, S0, PowerDeviceD0},
        SystemCase{"SetFailedBelow", IRP_MN_SET_POWER, S3, kBusFailure, {}, Fault::None,
                   kBusFailure, {}, S0, PowerDeviceD0},
        SystemCase{"QueryWhoseDeviceQueryFails", IRP_MN_QUERY_POWER, S3, {}, kBusFailure,
                   Fault::None, kBusFailure, PowerDeviceD2, S0, PowerDeviceD0},
        SystemCase{"SetWhoseDeviceSetFails", IRP_MN_SET_POWER, S3, {}, kBusFailure, Fault::None,
                   STATUS_SUCCESS, PowerDeviceD2, S3, PowerDeviceD0},
        SystemCase{"QueryWithoutRequestMemory", IRP_MN_QUERY_POWER, S3, {}, {},
                   Fault::NoRequestContext, STATUS_INSUFFICIENT_RESOURCES, {}, S0, PowerDeviceD0},
        SystemCase{"SetWithoutRequestMemory", IRP_MN_SET_POWER, S3, {}, {},
                   Fault::NoRequestContext, STATUS_SUCCESS, {}, S3, PowerDeviceD0},
        SystemCase{"QueryWhoseDeviceRequestIsRefused", IRP_MN_QUERY_POWER, S3, {}, {},
                   Fault::RequestRefused, STATUS_INSUFFICIENT_RESOURCES, {}, S0, PowerDeviceD0},
        SystemCase{"SetWhoseDeviceRequestIsRefused", IRP_MN_SET_POWER, S3, {}, {},
                   Fault::RequestRefused, STATUS_SUCCESS, {}, S3, PowerDeviceD0},
        SystemCase{"QueryWithoutHoldMemory", IRP_MN_QUERY_POWER, S3, {}, {}, Fault::NoHoldContext,
                   STATUS_INSUFFICIENT_RESOURCES, {}, S0, PowerDeviceD0},
        SystemCase{"SetWithoutHoldMemory", IRP_MN_SET_POWER, S3, {}, {}, Fault::NoHoldContext,
                   STATUS_SUCCESS, {}, S3, PowerDeviceD0}),
    [](const auto& info) { return std::string(info.param.name); });

// Until the capabilities have been read (the bus failed their query here), the driver knows no
// device state for a system state: it keeps the device in D0 for S0 and puts it in D3 for any
// sleep, rather than asking for an unspecified state and taking it for a power-up.
TEST(SystemPower, WithoutCapabilitiesTheDeviceSleepsInD3) {
  DriverMachine bench;
  bench.RunClean([&] {
    tk::usb::HubPort& port = bench.Plug(tk::usb::MakeDefaultDevice().device);
    LowerDriver lower(bench.pnp);
    // Both the query here and the one the PnP manager sends after the start fail.
    lower.AnswerNextPnp(IRP_MN_QUERY_CAPABILITIES, STATUS_DEVICE_DATA_ERROR);
    lower.AnswerNextPnp(IRP_MN_QUERY_CAPABILITIES, STATUS_DEVICE_DATA_ERROR);
    DEVICE_CAPABILITIES capabilities = tk::PnpManager::FreshCapabilities();
    EXPECT_EQ(bench.pnp.QueryCapabilities(*port.Node(), capabilities), STATUS_DEVICE_DATA_ERROR);
    ASSERT_EQ(bench.pnp.Start(*port.Node()), STATUS_SUCCESS);
    DEVICE_CONTEXT& context = ContextOf(port);
    PDEVICE_OBJECT pdo = port.PhysicalDevice();
    ASSERT_EQ(context.Capabilities.DeviceState[PowerSystemSleeping3], PowerDeviceUnspecified);

    for (SYSTEM_POWER_STATE sleep : {PowerSystemSleeping1, PowerSystemSleeping3, S4}) {
      EXPECT_EQ(SendSystemPower(pdo, IRP_MN_SET_POWER, sleep), STATUS_SUCCESS);
      EXPECT_EQ(context.DevicePower, PowerDeviceD3);
      EXPECT_EQ(SendSystemPower(pdo, IRP_MN_SET_POWER, S0), STATUS_SUCCESS);
      EXPECT_EQ(context.DevicePower, PowerDeviceD0);
    }
    for (const Arrival& arrival : lower.Arrivals()) {
      if (arrival.major == IRP_MJ_POWER && arrival.powerType == DevicePowerState)
        EXPECT_NE(arrival.powerState.DeviceState, PowerDeviceUnspecified);
    }
    ExpectIoCountSettlesAt(context, 1);
    TakeDown(bench.pnp, port);
  });
}

// A whole sleep and wake cycle through the power manager, on every kernel level, in the deepest
// of S3 and S1 that the level offers: the device moves data, sleeps with a read waiting on its
// interrupt pipe (which the driver ends), and then resumes with the system, wakes the system with
// its own signal, or is unplugged while the system sleeps (the PnP manager takes it down after
// the wake). Data moves again afterwards wherever the device is still there.
enum class Cycle { Resumed, WokenByTheDevice, UnpluggedAsleep };

struct CycleCase {
  tk::KernelLevel level;
  Cycle cycle;
};

class SleepCycle : public ::testing::TestWithParam<CycleCase> {};

// Writes and reads back a few bytes; the statuses of both.
std::pair<NTSTATUS, NTSTATUS> Loopback(tk::Application& application, tk::Handle out,
                                       tk::Handle in) {
  std::uint8_t data[64] = {1, 2, 3};
  const NTSTATUS written = application.Write(out, data, sizeof data).status;
  const NTSTATUS read = application.Read(in, data, sizeof data).status;
  return {written, read};
}

TEST_P(SleepCycle, TheDeviceSleepsAndComesBackOrGoesCleanly) {
  const CycleCase& param = GetParam();
  const SYSTEM_POWER_STATE sleep =
      tk::SystemPower::Offers(param.level, S3) ? S3 : PowerSystemSleeping1;
  support::ForEachSeed({1, 8}, [&](std::uint64_t seed) {
    DriverMachine bench({.seed = seed, .kernelLevel = param.level});
    bench.RunClean([&] {
      tk::usb::DefaultDevice model = tk::usb::MakeDefaultDevice(tk::usb::RemoteWakeup::Declared);
      tk::usb::UsbDevice& device = *model.device;
      tk::usb::HubPort& port = bench.Plug(std::move(model.device));
      tk::DeviceNode& node = *port.Node();
      DEVICE_CAPABILITIES capabilities = tk::PnpManager::FreshCapabilities();
      ASSERT_EQ(bench.pnp.QueryCapabilities(node, capabilities), STATUS_SUCCESS);
      ASSERT_EQ(bench.pnp.Start(node), STATUS_SUCCESS);
      DEVICE_CONTEXT& context = ContextOf(port);
      tk::SystemPower& system = bench.machine.Component<tk::SystemPower>();
      tk::Application application(bench.machine);
      const std::u16string link = OnlyLink(application);
      const tk::Handle in = application.Open(link + u"\\PIPE00").handle;
      const tk::Handle out = application.Open(link + u"\\PIPE01").handle;
      const tk::Handle events = application.Open(link + u"\\PIPE02").handle;
      ASSERT_EQ(Loopback(application, out, in), std::make_pair(STATUS_SUCCESS, STATUS_SUCCESS));
      std::uint8_t buffer[16];
      tk::Overlapped read = application.ReadAsync(events, buffer, sizeof buffer);

      ASSERT_EQ(system.Sleep(sleep), STATUS_SUCCESS);
      EXPECT_EQ(context.DevicePower, capabilities.DeviceState[sleep]);
      EXPECT_EQ(application.Wait(read).status, STATUS_CANCELLED);
      switch (param.cycle) {
      case Cycle::Resumed:
        system.Wake();
        break;
      case Cycle::WokenByTheDevice:
        device.SignalRemoteWakeup();
        system.WaitAwake();
        break;
      case Cycle::UnpluggedAsleep:
        port.Unplug();
        system.Wake();
        bench.pnp.WaitUntilIdle();
        break;
      }
      EXPECT_EQ(system.State(), S0);
      if (param.cycle == Cycle::UnpluggedAsleep) {
        EXPECT_FALSE(NT_SUCCESS(Loopback(application, out, in).first));
      } else {
        EXPECT_EQ(context.DevicePower, PowerDeviceD0);
        ExpectIoCountSettlesAt(context, 1);
        EXPECT_EQ(Loopback(application, out, in), std::make_pair(STATUS_SUCCESS, STATUS_SUCCESS));
      }
      for (tk::Handle handle : {in, out, events})
        application.Close(handle);
      TakeDown(bench.pnp, port);
    });
  });
}

std::vector<CycleCase> EveryLevelAndCycle() {
  std::vector<CycleCase> cases;
  for (tk::KernelLevel level : {tk::KernelLevel::Windows98, tk::KernelLevel::WindowsMe,
                                tk::KernelLevel::Windows2000, tk::KernelLevel::WindowsXp})
    for (Cycle cycle : {Cycle::Resumed, Cycle::WokenByTheDevice, Cycle::UnpluggedAsleep})
      cases.push_back({level, cycle});
  return cases;
}

// "Windows98Resumed".
std::string CycleName(const ::testing::TestParamInfo<CycleCase>& info) {
  const char* cycles[] = {"Resumed", "WokenByTheDevice", "UnpluggedAsleep"};
  std::string level = tk::KernelLevelTitle(info.param.level);
  std::erase(level, ' ');
  return level + cycles[static_cast<int>(info.param.cycle)];
}

INSTANTIATE_TEST_SUITE_P(EveryLevel, SleepCycle, ::testing::ValuesIn(EveryLevelAndCycle()),
                         CycleName);

}  // namespace
}  // namespace drivertest

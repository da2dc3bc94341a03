// System power requests: each goes down first; on its way back the driver asks for the device
// request that the capabilities give the system state (a query for a query, a set for a set)
// and lets the system request go with that request's outcome. A query may be refused; a set
// may not, so whatever fails on the device's side, the system's set succeeds and the device
// stays where it could stay. The count ends where it began on every path.
#include <gtest/gtest.h>

#include <functional>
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
    if (param.deviceRequest) {
      EXPECT_EQ(device[0]->powerState.DeviceState, *param.deviceRequest);
    }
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
      if (arrival.major == IRP_MJ_POWER && arrival.powerType == DevicePowerState) {
        EXPECT_NE(arrival.powerState.DeviceState, PowerDeviceUnspecified);
      }
    }
    ExpectIoCountSettlesAt(context, 1);
    TakeDown(bench.pnp, port);
  });
}

// A whole sleep and wake cycle through the power manager, in every sleep state of every kernel
// level: the device moves data, sleeps with a read waiting on its interrupt pipe (which the
// driver ends), and then resumes with the system; or signals remote wakeup, which wakes the
// system from a sleep no deeper than the one its capabilities let it wake from (S3), and from a
// deeper one goes unheard until the power manager wakes the system; or is unplugged while the
// system sleeps (the PnP manager takes it down after the wake). Data moves again afterwards
// wherever the device is still there.
enum class Cycle { Resumed, DeviceSignals, UnpluggedAsleep };

struct CycleCase {
  tk::KernelLevel level;
  SYSTEM_POWER_STATE sleep;
  Cycle cycle;
};

class SleepCycle : public ::testing::TestWithParam<CycleCase> {};

// A session on the wake device, started once the PnP manager has learned its capabilities: the
// bulk pipes and the interrupt pipe open, data moved, and a read waiting for an event on the
// interrupt pipe.
struct WakeDeviceSession {
  tk::usb::DefaultDevice model = tk::usb::MakeDefaultDevice(tk::usb::RemoteWakeup::Declared);
  tk::usb::UsbDevice& device = *model.device;
  tk::usb::InterruptEvents& events = *model.events;
  DEVICE_CAPABILITIES capabilities = tk::PnpManager::FreshCapabilities();
  tk::usb::HubPort* port = nullptr;
  DEVICE_CONTEXT* context = nullptr;
  tk::Application application;
  tk::Handle in = 0;
  tk::Handle out = 0;
  tk::Handle interrupt = 0;
  std::uint8_t event[16] = {};
  tk::Overlapped read;

  explicit WakeDeviceSession(DriverMachine& bench) : application(bench.machine) {
    port = &bench.Plug(std::move(model.device));
    EXPECT_EQ(bench.pnp.QueryCapabilities(*port->Node(), capabilities), STATUS_SUCCESS);
    EXPECT_EQ(bench.pnp.Start(*port->Node()), STATUS_SUCCESS);
    context = &ContextOf(*port);
    const std::u16string link = OnlyLink(application);
    in = application.Open(link + u"\\PIPE00").handle;
    out = application.Open(link + u"\\PIPE01").handle;
    interrupt = application.Open(link + u"\\PIPE02").handle;
    EXPECT_EQ(Loopback(), std::make_pair(STATUS_SUCCESS, STATUS_SUCCESS));
    read = application.ReadAsync(interrupt, event, sizeof event);
  }

  // Writes and reads back a few bytes; the statuses of both.
  std::pair<NTSTATUS, NTSTATUS> Loopback() {
    std::uint8_t data[64] = {1, 2, 3};
    const NTSTATUS written = application.Write(out, data, sizeof data).status;
    const NTSTATUS readBack = application.Read(in, data, sizeof data).status;
    return {written, readBack};
  }

  void End(DriverMachine& bench) {
    for (tk::Handle handle : {in, out, interrupt})
      application.Close(handle);
    TakeDown(bench.pnp, *port);
  }
};

TEST_P(SleepCycle, TheDeviceSleepsAndComesBackOrGoesCleanly) {
  const CycleCase& param = GetParam();
  support::ForEachSeed({1, 8}, [&](std::uint64_t seed) {
    DriverMachine bench({.seed = seed, .kernelLevel = param.level});
    bench.RunClean([&] {
      WakeDeviceSession session(bench);
      DEVICE_CONTEXT& context = *session.context;
      tk::SystemPower& system = bench.machine.Component<tk::SystemPower>();

      const bool canWake = param.sleep <= session.capabilities.SystemWake;
      ASSERT_EQ(system.Sleep(param.sleep), STATUS_SUCCESS);
      EXPECT_EQ(context.SystemPower, param.sleep);
      EXPECT_EQ(context.DevicePower, session.capabilities.DeviceState[param.sleep]);
      // The query armed wait-wake for a sleep the device can wake the system from, and
      // disarmed it for a deeper one.
      EXPECT_EQ(context.WakeArmed, canWake ? 1 : 0);
      EXPECT_EQ(session.application.Wait(session.read).status, STATUS_CANCELLED);
      switch (param.cycle) {
      case Cycle::Resumed:
        system.Wake();
        break;
      case Cycle::DeviceSignals:
        session.device.SignalRemoteWakeup();
        if (!canWake) {
          SleepFor(50 * kMillisecond);
          EXPECT_EQ(system.State(), param.sleep) << "a signal the hub must not hear woke the system";
          system.Wake();
        }
        system.WaitAwake();
        break;
      case Cycle::UnpluggedAsleep:
        session.port->Unplug();
        system.Wake();
        bench.pnp.WaitUntilIdle();
        break;
      }
      EXPECT_EQ(system.State(), S0);
      if (param.cycle == Cycle::UnpluggedAsleep) {
        EXPECT_FALSE(NT_SUCCESS(session.Loopback().first));
      } else {
        EXPECT_EQ(context.SystemPower, S0);
        EXPECT_EQ(context.DevicePower, PowerDeviceD0);
        ExpectIoCountSettlesAt(context, 1);
        EXPECT_EQ(session.Loopback(), std::make_pair(STATUS_SUCCESS, STATUS_SUCCESS));
      }
      session.End(bench);
    });
  });
}

constexpr tk::KernelLevel kLevels[] = {tk::KernelLevel::Windows98, tk::KernelLevel::WindowsMe,
                                       tk::KernelLevel::Windows2000, tk::KernelLevel::WindowsXp};

std::vector<CycleCase> EveryLevelStateAndCycle() {
  std::vector<CycleCase> cases;
  for (tk::KernelLevel level : kLevels)
    for (SYSTEM_POWER_STATE sleep :
         {PowerSystemSleeping1, PowerSystemSleeping2, PowerSystemSleeping3, S4})
      for (Cycle cycle : {Cycle::Resumed, Cycle::DeviceSignals, Cycle::UnpluggedAsleep})
        if (tk::SystemPower::Offers(level, sleep))
          cases.push_back({level, sleep, cycle});
  return cases;
}

// "Windows98"
std::string LevelName(tk::KernelLevel level) {
  std::string name = tk::KernelLevelTitle(level);
  std::erase(name, ' ');
  return name;
}

// "Windows98S1Resumed".
std::string CycleName(const ::testing::TestParamInfo<CycleCase>& info) {
  const char* cycles[] = {"Resumed", "DeviceSignals", "UnpluggedAsleep"};
  return LevelName(info.param.level) + "S" + std::to_string(info.param.sleep - S0) +
         cycles[static_cast<int>(info.param.cycle)];
}

INSTANTIATE_TEST_SUITE_P(EveryLevel, SleepCycle, ::testing::ValuesIn(EveryLevelStateAndCycle()),
                         CycleName);

// Runs `body` on a session on the wake device, on every kernel level, and takes the device down
// after it.
void OnEveryLevel(const std::function<void(DriverMachine&, WakeDeviceSession&)>& body) {
  for (tk::KernelLevel level : kLevels) {
    SCOPED_TRACE(LevelName(level));
    DriverMachine bench({.kernelLevel = level});
    bench.RunClean([&] {
      WakeDeviceSession session(bench);
      body(bench, session);
      session.End(bench);
    });
  }
}

// A sleep that a driver below refuses: the power manager tells the stack the system stays in S0,
// and the device is there as before, in D0 with wait-wake armed (the query armed it on its way
// down), its read on the interrupt pipe still waiting, answered when the device has an event.
TEST(SleepRefused, TheDeviceWorksOnWithItsReadWaiting) {
  OnEveryLevel([](DriverMachine& bench, WakeDeviceSession& session) {
    DEVICE_CONTEXT& context = *session.context;
    tk::SystemPower& system = bench.machine.Component<tk::SystemPower>();
    LowerDriver lower(bench.pnp);
    lower.AnswerNextPower(IRP_MN_QUERY_POWER, kBusFailure);
    EXPECT_EQ(system.Sleep(PowerSystemSleeping1), kBusFailure);
    EXPECT_EQ(system.State(), S0);
    EXPECT_EQ(context.SystemPower, S0);
    EXPECT_EQ(context.DevicePower, PowerDeviceD0);
    EXPECT_EQ(context.WakeArmed, 1);
    ExpectIoCountSettlesAt(context, 2);
    EXPECT_FALSE(session.read->Done());
    session.events.Raise({1, 2, 3});
    EXPECT_EQ(session.application.Wait(session.read).status, STATUS_SUCCESS);
    EXPECT_EQ(session.event[0], 1);
    ExpectIoCountSettlesAt(context, 1);
    EXPECT_EQ(session.Loopback(), std::make_pair(STATUS_SUCCESS, STATUS_SUCCESS));
  });
}

// A shutdown on every level: the set for S5 alone, which takes the device to the state the
// capabilities give S5 (D3) and ends the read the driver cannot keep; the device is taken down
// afterwards and nothing is left.
TEST(Shutdown, TakesTheDeviceToItsShutdownStateOnEveryLevel) {
  OnEveryLevel([](DriverMachine& bench, WakeDeviceSession& session) {
    DEVICE_CONTEXT& context = *session.context;
    tk::SystemPower& system = bench.machine.Component<tk::SystemPower>();
    system.Shutdown();
    EXPECT_EQ(system.State(), PowerSystemShutdown);
    EXPECT_EQ(context.SystemPower, PowerSystemShutdown);
    EXPECT_EQ(context.DevicePower, session.capabilities.DeviceState[PowerSystemShutdown]);
    EXPECT_EQ(session.application.Wait(session.read).status, STATUS_CANCELLED);
    // Nothing wakes the machine now, the device's signal least of all.
    session.device.SignalRemoteWakeup();
    SleepFor(50 * kMillisecond);
    EXPECT_EQ(system.State(), PowerSystemShutdown);
    ExpectIoCountSettlesAt(context, 1);
  });
}

}  // namespace
}  // namespace drivertest

// Selective suspend, on the test kernel's hub: with the setting on a Windows XP kernel, an idle
// device is suspended about 5 seconds after its start and a create brings it back; a handle, a
// request in flight or an older kernel keep it awake; a hub that refuses is asked again every 5
// seconds; the device's own wakeup ends the suspension. A stop, surprise removal or removal at
// any moment of the idle machinery leaves no timer, DPC, work item or request behind, which the
// unload's and the teardown's checks would report.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/ex/fault.h"
#include "platform/ke/random.h"
#include "platform/rtl/status_names.h"
#include "tests/driver/support/call_from_another_context.h"
#include "tests/driver/support/driver_machine.h"
#include "tests/driver/support/fault_loop.h"
#include "tests/driver/support/lower_driver.h"
#include "tests/driver/support/power_requests.h"
#include "tests/driver/support/take_down.h"
#include "tests/support/seeds.h"

namespace drivertest {
namespace {

using tk::usb::RemoteWakeup;

// A signalled notification event.
bool Signalled(const KEVENT& event) { return event.Header.SignalState != 0; }

std::int64_t Now(DriverMachine& test) { return test.machine.Clock().Now(); }

void SleepUntil(DriverMachine& test, std::int64_t time) {
  if (time > Now(test))
    SleepFor(time - Now(test));
}

// The default device plugged and started with the setting on, and no handle open.
struct IdleDevice {
  IdleDevice(DriverMachine& test, RemoteWakeup wake = RemoteWakeup::NotDeclared)
      : application(test.machine) {
    port = &test.Plug(tk::usb::MakeDefaultDevice(wake).device);
    EXPECT_TRUE(NT_SUCCESS(test.pnp.Start(*port->Node())));
    startedAt = Now(test);
    link = OnlyLink(application);
  }
  DEVICE_CONTEXT& Context() const { return ContextOf(*port); }
  bool Suspended() const { return port->Suspended() && Context().DevicePower != PowerDeviceD0; }

  tk::Application application;
  tk::usb::HubPort* port = nullptr;
  std::u16string link;
  std::int64_t startedAt = 0;
};

// A machine with the setting on.
struct SuspendMachine : DriverMachine {
  explicit SuspendMachine(tk::MachineConfig config = {}) : DriverMachine(config) {
    SetSuspendValue(machine, 1);
  }
};

// ---- The idle cycle ---------------------------------------------------------------------------

class IdleCycle : public ::testing::TestWithParam<RemoteWakeup> {};

TEST_P(IdleCycle, TheDeviceIsSuspendedFiveSecondsAfterItsStartAndACreateBringsItBack) {
  SuspendMachine test;
  test.RunClean([&] {
    IdleDevice device(test, GetParam());
    DEVICE_CONTEXT& context = device.Context();
    EXPECT_EQ(context.SuspendEnabled, 1u);

    SleepUntil(test, device.startedAt + 5 * kSecond - kMillisecond);
    EXPECT_FALSE(device.Suspended());
    EXPECT_EQ(context.IdleRequestBusy, 0);
    SleepUntil(test, device.startedAt + 5 * kSecond + 50 * kMillisecond);
    ASSERT_TRUE(device.Suspended());
    EXPECT_EQ(context.DevicePower, context.SuspendPowerLevel);
    EXPECT_EQ(device.port->IdleCallbacks(), 1u);
    EXPECT_EQ(context.IdleRequestBusy, 1) << "the request stays at the hub while the device sleeps";
    EXPECT_FALSE(Signalled(context.IdleIrpDoneEvent));
    EXPECT_EQ(context.IdleTimerArmed, 0) << "no check runs while the request is at the hub";
    EXPECT_EQ(context.OutstandingIo, 1);
    // The callback armed wait-wake before the power-down, so the hub set the feature.
    EXPECT_EQ(device.port->RemoteWakeupEnabled(), GetParam() == RemoteWakeup::Declared);

    // The create cancels the request; its completion asks for D0. A write right after the
    // create waits until the device is back, and no longer.
    const std::int64_t created = Now(test);
    tk::OpenResult out = device.application.Open(device.link + PipeNameOf(1));
    ASSERT_EQ(out.status, STATUS_SUCCESS);
    std::uint8_t data[64] = {};
    tk::IoResult write = device.application.Write(out.handle, data, sizeof data);
    EXPECT_EQ(write.status, STATUS_SUCCESS) << tk::NtStatusText(write.status);
    EXPECT_FALSE(device.port->Suspended());
    EXPECT_EQ(context.DevicePower, PowerDeviceD0);
    const tk::usb::UsbBusConfig& bus = test.usb.Config();
    EXPECT_GE(Now(test) - created, bus.resumeSignalling + bus.resumeRecovery);
    EXPECT_LE(Now(test) - created, bus.resumeSignalling + bus.resumeRecovery + 2 * kMillisecond);
    EXPECT_TRUE(Signalled(context.IdleIrpDoneEvent));
    EXPECT_EQ(context.IdleRequestBusy, 0);
    EXPECT_EQ(context.IdleTimerArmed, 1) << "the checks go on";

    // Closed again, the device is idle at the next check.
    device.application.Close(out.handle);
    SleepFor(5 * kSecond + 50 * kMillisecond);
    EXPECT_TRUE(device.Suspended());
    EXPECT_EQ(device.port->IdleCallbacks(), 2u);
    TakeDown(test.pnp, *device.port);
  });
}

INSTANTIATE_TEST_SUITE_P(BothDevices, IdleCycle,
                         ::testing::Values(RemoteWakeup::NotDeclared, RemoteWakeup::Declared),
                         [](const auto& info) {
                           return std::string(info.param == RemoteWakeup::Declared ? "Wake" : "NoWake");
                         });

// Data written while the device was awake is read back after it slept: the read right after
// the create waits for the device to come back, and no longer.
TEST(IdleCycle, AReadRightAfterTheCreateWaitsOnlyForTheDeviceToComeBack) {
  SuspendMachine test;
  test.RunClean([&] {
    IdleDevice device(test);
    std::uint8_t written[64];
    for (std::size_t i = 0; i < sizeof written; ++i)
      written[i] = static_cast<std::uint8_t>(i + 1);
    tk::OpenResult out = device.application.Open(device.link + PipeNameOf(1));
    ASSERT_EQ(out.status, STATUS_SUCCESS);
    ASSERT_EQ(device.application.Write(out.handle, written, sizeof written).status, STATUS_SUCCESS);
    device.application.Close(out.handle);
    SleepUntil(test, device.startedAt + 5 * kSecond + 50 * kMillisecond);
    ASSERT_TRUE(device.Suspended());

    const std::int64_t created = Now(test);
    tk::OpenResult in = device.application.Open(device.link + PipeNameOf(0));
    ASSERT_EQ(in.status, STATUS_SUCCESS);
    std::uint8_t read[sizeof written] = {};
    tk::IoResult result = device.application.Read(in.handle, read, sizeof read);
    EXPECT_EQ(result.status, STATUS_SUCCESS) << tk::NtStatusText(result.status);
    EXPECT_EQ(result.information, sizeof read);
    EXPECT_EQ(std::memcmp(read, written, sizeof read), 0);
    const tk::usb::UsbBusConfig& bus = test.usb.Config();
    EXPECT_GE(Now(test) - created, bus.resumeSignalling + bus.resumeRecovery);
    EXPECT_LE(Now(test) - created, bus.resumeSignalling + bus.resumeRecovery + 2 * kMillisecond);
    device.application.Close(in.handle);
    TakeDown(test.pnp, *device.port);
  });
}

// A create and a write while the callback powers the device down: the write waits for the
// power-down, the cancelled request's end and the D0 after it, holding nothing that the
// power-down's hold would wait for.
TEST(IdleCycle, AWriteDuringTheCallbacksPowerDownWaitsOnlyForTheDeviceToComeBack) {
  support::ForEachSeed({1, 40}, [&](std::uint64_t seed) {
    SuspendMachine test({.seed = seed});
    test.RunClean([&] {
      IdleDevice device(test);
      const std::int64_t at = device.startedAt + 5 * kSecond + kMillisecond +
                              static_cast<std::int64_t>(seed % 4) * 10 * kMicrosecond;
      SleepUntil(test, at);
      tk::OpenResult out = device.application.Open(device.link + PipeNameOf(1));
      ASSERT_EQ(out.status, STATUS_SUCCESS);
      std::uint8_t data[64] = {};
      tk::IoResult write = device.application.Write(out.handle, data, sizeof data);
      EXPECT_EQ(write.status, STATUS_SUCCESS) << tk::NtStatusText(write.status);
      EXPECT_LT(Now(test) - at, 100 * kMillisecond);
      EXPECT_EQ(device.Context().DevicePower, PowerDeviceD0);
      device.application.Close(out.handle);
      TakeDown(test.pnp, *device.port);
    });
  });
}

// A system query on its way through the stack when the hub calls back holds a reference, but it
// is no work of the device: the callback's power-down does not wait for it, and the device is
// suspended inside the callback as ever. The query then ends with its device query.
TEST(IdleCycle, ASystemQueryUnderWayDoesNotHoldTheCallbacksPowerDown) {
  support::ForEachSeed({1, 8}, [&](std::uint64_t seed) {
    SuspendMachine test({.seed = seed});
    test.RunClean([&] {
      IdleDevice device(test);
      DEVICE_CONTEXT& context = device.Context();
      // The idle request is at the hub from the first check on, and the callback comes 1 ms later.
      SleepUntil(test, device.startedAt + 5 * kSecond + kMillisecond / 2);
      ASSERT_EQ(context.IdleRequestBusy, 1);
      ASSERT_FALSE(device.Suspended());
      LowerDriver lower(test.pnp);
      PIRP systemQuery = nullptr;
      lower.AnswerNextPower(IRP_MN_QUERY_POWER, [&](PIRP irp) {
        systemQuery = irp;
        return std::optional<NTSTATUS>(STATUS_PENDING);
      });
      CallFromAnotherContext query(test.machine, [&] {
        return SendSystemPower(device.port->PhysicalDevice(), IRP_MN_QUERY_POWER,
                               PowerSystemSleeping3);
      });
      SleepUntil(test, device.startedAt + 5 * kSecond + 5 * kMillisecond);
      ASSERT_NE(systemQuery, nullptr);
      EXPECT_EQ(device.port->IdleCallbacks(), 1u);
      EXPECT_TRUE(device.Suspended()) << "the power-down waits for the system query's reference";
      LowerDriver::CompleteKept(systemQuery, STATUS_SUCCESS);
      SleepFor(10 * kMillisecond);
      ASSERT_TRUE(query.Returned());
      EXPECT_EQ(query.Status(), STATUS_SUCCESS);
      EXPECT_EQ(context.OutstandingIo, 1);
      TakeDown(test.pnp, *device.port);
    });
  });
}

// The device wakes itself: the wait-wake request completes, the driver asks for D0, and the
// hub ends the idle request with success, for which the driver asks for nothing more.
TEST(IdleCycle, TheDevicesOwnWakeupEndsTheSuspension) {
  SuspendMachine test;
  test.RunClean([&] {
    IdleDevice device(test, RemoteWakeup::Declared);
    DEVICE_CONTEXT& context = device.Context();
    SleepUntil(test, device.startedAt + 5 * kSecond + 50 * kMillisecond);
    ASSERT_TRUE(device.Suspended());
    const std::size_t from = test.machine.Trace().Lines().size();
    device.port->Device().SignalRemoteWakeup();
    SleepFor(100 * kMillisecond);
    EXPECT_EQ(context.DevicePower, PowerDeviceD0);
    EXPECT_FALSE(device.port->Suspended());
    EXPECT_TRUE(Signalled(context.IdleIrpDoneEvent));
    // The wake callback's D0 request and its new wait-wake request; none from the idle request.
    EXPECT_EQ(ServiceCallsSince(test.machine.Trace(), from, "PoRequestPowerIrp"), 2u);
    EXPECT_EQ(context.IdleTimerArmed, 1);
    SleepFor(5 * kSecond);
    EXPECT_TRUE(device.Suspended());
    TakeDown(test.pnp, *device.port);
  });
}

// ---- What keeps the device awake --------------------------------------------------------------

struct AwakeCase {
  const char* name;
  tk::KernelLevel level;
  // Holds something for the whole wait, undone by the returned action.
  std::function<std::function<void()>(DriverMachine&, IdleDevice&)> hold;
};

void PrintTo(const AwakeCase& c, std::ostream* os) { *os << c.name; }

const AwakeCase kAwakeCases[] = {
    {"AHandleOpen", tk::KernelLevel::WindowsXp,
     [](DriverMachine&, IdleDevice& device) -> std::function<void()> {
       tk::Handle handle = device.application.Open(device.link).handle;
       return [&device, handle] { device.application.Close(handle); };
     }},
    {"AReferenceHeld", tk::KernelLevel::WindowsXp,
     [](DriverMachine& test, IdleDevice& device) -> std::function<void()> {
       DriverRoutines routines = RoutinesOf(test);
       routines.AddIoRef(&device.Context());
       return [routines, &device] { routines.DropIoRef(&device.Context()); };
     }},
    {"AWindows2000Kernel", tk::KernelLevel::Windows2000,
     [](DriverMachine&, IdleDevice&) -> std::function<void()> { return [] {}; }},
};

class KeptAwake : public ::testing::TestWithParam<AwakeCase> {};

TEST_P(KeptAwake, NoIdleRequestIsSent) {
  const AwakeCase& c = GetParam();
  SuspendMachine test({.kernelLevel = c.level});
  test.RunClean([&] {
    IdleDevice device(test);
    DEVICE_CONTEXT& context = device.Context();
    std::function<void()> release = c.hold(test, device);
    const std::size_t from = test.machine.Trace().Lines().size();
    SleepFor(21 * kSecond);
    EXPECT_FALSE(device.Suspended());
    EXPECT_EQ(device.port->IdleCallbacks(), 0u);
    EXPECT_EQ(ServiceCallsSince(test.machine.Trace(), from, "IoAllocateIrp"), 0u);
    // On Windows XP the checks go on; before it none runs.
    const bool xp = c.level == tk::KernelLevel::WindowsXp;
    EXPECT_EQ(context.SuspendEnabled, xp ? 1u : 0u);
    EXPECT_EQ(context.IdleTimerArmed, xp ? 1 : 0);
    release();
    TakeDown(test.pnp, *device.port);
  });
}

INSTANTIATE_TEST_SUITE_P(Cases, KeptAwake, ::testing::ValuesIn(kAwakeCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- A hub that refuses -----------------------------------------------------------------------

class RefusingHub : public ::testing::TestWithParam<NTSTATUS> {};

// Three refusals, each asked again 5 seconds later; the fourth request is taken. The device is
// in D0 all along, so no refusal asks for D0.
TEST_P(RefusingHub, IsAskedAgainEveryFiveSeconds) {
  SuspendMachine test;
  test.RunClean([&] {
    tk::usb::HubPort* port = nullptr;
    {
      IdleDevice device(test);
      port = device.port;
      for (int i = 0; i < 3; ++i)
        port->AnswerNextIdle(tk::usb::IdleAnswer::Refuse(GetParam()));
      const std::size_t from = test.machine.Trace().Lines().size();
      SleepUntil(test, device.startedAt + 20 * kSecond - 10 * kMillisecond);
      EXPECT_FALSE(device.Suspended());
      EXPECT_EQ(ServiceCallsSince(test.machine.Trace(), from, "IoAllocateIrp"), 3u);
      EXPECT_EQ(ServiceCallsSince(test.machine.Trace(), from, "PoRequestPowerIrp"), 0u);
      EXPECT_TRUE(Signalled(device.Context().IdleIrpDoneEvent));
      SleepUntil(test, device.startedAt + 20 * kSecond + 50 * kMillisecond);
      EXPECT_TRUE(device.Suspended());
    }
    TakeDown(test.pnp, *port);
  });
}

INSTANTIATE_TEST_SUITE_P(Statuses, RefusingHub,
                         ::testing::Values(STATUS_NOT_SUPPORTED, STATUS_POWER_STATE_INVALID,
                                           STATUS_UNSUCCESSFUL, STATUS_DEVICE_BUSY),
                         [](const auto& info) { return std::string(tk::NtStatusName(info.param)); });

// ---- The routines on their own ----------------------------------------------------------------

TEST(IdleRoutines, ASecondSubmitAndACallbackOutOfTurnChangeNothing) {
  SuspendMachine test;
  test.RunClean([&] {
    IdleDevice device(test);
    DEVICE_CONTEXT& context = device.Context();
    DriverRoutines routines = RoutinesOf(test);
    // The hub holds the request without calling back.
    device.port->AnswerNextIdle(tk::usb::IdleAnswer::NeverCall());
    SleepUntil(test, device.startedAt + 5 * kSecond + 50 * kMillisecond);
    ASSERT_EQ(context.IdleRequestBusy, 1);
    PIRP first = context.IdleIrp;
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(routines.SubmitIdleRequest(&context), STATUS_DEVICE_BUSY);
    EXPECT_EQ(context.IdleIrp, first);

    // A callback after the device has left StateWorking powers nothing down.
    ASSERT_EQ(test.pnp.QueryStop(*device.port->Node()), STATUS_SUCCESS);
    // The query cancelled the request; the hub completes it inside the cancel or on its own
    // context, a moment later.
    SleepFor(kMillisecond);
    EXPECT_EQ(context.IdleRequestBusy, 0) << "the query cancelled the request";
    const std::size_t from = test.machine.Trace().Lines().size();
    routines.IdleNotificationCallback(&context);
    EXPECT_EQ(ServiceCallsSince(test.machine.Trace(), from, "PoRequestPowerIrp"), 0u);
    EXPECT_EQ(context.DevicePower, PowerDeviceD0);
    EXPECT_EQ(test.pnp.CancelStop(*device.port->Node()), STATUS_SUCCESS);

    // Nor is a request built for a device that is not in D0.
    context.DevicePower = PowerDeviceD2;
    EXPECT_EQ(routines.SubmitIdleRequest(&context), STATUS_POWER_STATE_INVALID);
    context.DevicePower = PowerDeviceD0;
    TakeDown(test.pnp, *device.port);
  });
}

// ---- Taken down at any moment -----------------------------------------------------------------

enum class Down { Stop, SurpriseRemoval, Removal };

struct DownCase {
  std::string name;
  Down down;
  // When, after the start; and whether a create comes 1 s before.
  std::int64_t at;
  bool createFirst = false;
};

void PrintTo(const DownCase& c, std::ostream* os) { *os << c.name; }

void TakeDownBy(DriverMachine& test, IdleDevice& device, Down down) {
  tk::DeviceNode& node = *device.port->Node();
  switch (down) {
  case Down::Stop:
    EXPECT_EQ(test.pnp.QueryStop(node), STATUS_SUCCESS);
    EXPECT_EQ(test.pnp.Stop(node), STATUS_SUCCESS);
    return;
  case Down::SurpriseRemoval:
    device.port->Unplug();
    test.pnp.WaitUntilIdle();
    return;
  case Down::Removal:
    EXPECT_EQ(test.pnp.QueryRemove(node), STATUS_SUCCESS);
    EXPECT_EQ(test.pnp.Remove(node), STATUS_SUCCESS);
    return;
  }
}

// The moments: the timer armed; its expiry (DPC and worker under way); the request at the hub
// before and during its callback; the device asleep; the D0 after a create under way.
std::vector<DownCase> DownCases() {
  std::vector<DownCase> cases;
  struct Moment {
    const char* name;
    std::int64_t at;
    bool createFirst;
  };
  const Moment moments[] = {
      {"TimerArmed", 2 * kSecond, false},
      {"AtTheExpiry", 5 * kSecond, false},
      {"AtTheHub", 5 * kSecond + 500 * kMicrosecond, false},
      {"InTheCallback", 5 * kSecond + kMillisecond, false},
      {"Asleep", 7 * kSecond, false},
      {"ComingBack", 7 * kSecond + 10 * kMillisecond, true},
  };
  const std::pair<const char*, Down> downs[] = {
      {"Stop", Down::Stop}, {"SurpriseRemoval", Down::SurpriseRemoval}, {"Removal", Down::Removal}};
  for (const auto& [downName, down] : downs) {
    for (const Moment& moment : moments)
      cases.push_back({std::string(downName) + moment.name, down, moment.at, moment.createFirst});
  }
  return cases;
}

class TakenDown : public ::testing::TestWithParam<DownCase> {};

TEST_P(TakenDown, LeavesNothingOfTheIdleMachineryBehind) {
  const DownCase& c = GetParam();
  support::ForEachSeed({1, 20}, [&](std::uint64_t seed) {
    SuspendMachine test({.seed = seed});
    test.RunClean([&] {
      IdleDevice device(test);
      DEVICE_CONTEXT& context = device.Context();
      // Spread over a millisecond, so that the seeds meet the machinery at different steps.
      const std::int64_t at = device.startedAt + c.at + static_cast<std::int64_t>(seed % 10) * 100 * kMicrosecond;
      tk::Handle handle = 0;
      if (c.createFirst) {
        SleepUntil(test, at - 10 * kMillisecond);
        handle = device.application.Open(device.link).handle;
      }
      SleepUntil(test, at);
      TakeDownBy(test, device, c.down);
      // An idle power-down under way drains at once: nothing the take-down holds keeps it.
      EXPECT_LT(Now(test) - at, 100 * kMillisecond);
      if (c.down == Down::Stop) {
        EXPECT_EQ(context.SuspendEnabled, 0u);
        EXPECT_EQ(context.IdleTimerArmed, 0);
        EXPECT_EQ(context.IdleChecks, 0);
        EXPECT_TRUE(Signalled(context.IdleIrpDoneEvent));
        EXPECT_EQ(context.IdleIrp, nullptr);
        // Nothing of the old start runs; a new one suspends as the first did.
        if (handle != 0)
          device.application.Close(handle);
        handle = 0;
        const std::uint32_t callbacks = device.port->IdleCallbacks();
        SleepFor(10 * kSecond);
        EXPECT_EQ(device.port->IdleCallbacks(), callbacks);
        EXPECT_FALSE(device.port->Suspended());
        ASSERT_TRUE(NT_SUCCESS(test.pnp.Start(*device.port->Node())));
        const std::int64_t restarted = Now(test);
        SleepUntil(test, restarted + 5 * kSecond + 50 * kMillisecond);
        EXPECT_TRUE(device.Suspended());
      }
      if (handle != 0)
        device.application.Close(handle);
      TakeDown(test.pnp, *device.port);
    });
  });
}

INSTANTIATE_TEST_SUITE_P(Moments, TakenDown, ::testing::ValuesIn(DownCases()),
                         [](const auto& info) { return info.param.name; });

// ---- Every request of an idle cycle failed in turn -----------------------------------------

// Idle, woken by a create with a write, idle again, and unplugged.
void IdleCycleSession(SuspendMachine& test) {
  tk::usb::HubPort& port = test.usb.Plug(tk::usb::MakeDefaultDevice(RemoteWakeup::Declared).device,
                                          TK_DRIVER_IMAGE);
  if (port.Node()->state != tk::DeviceNodeState::Added || !NT_SUCCESS(test.pnp.Start(*port.Node()))) {
    TakeDown(test.pnp, port);
    return;
  }
  tk::Application application(test.machine);
  std::vector<std::u16string> links = application.EnumerateInterfaces(DEVICE_INTERFACE_GUID);
  SleepFor(5 * kSecond + 50 * kMillisecond);
  if (!links.empty()) {
    tk::OpenResult out = application.Open(links.front() + PipeNameOf(1));
    std::uint8_t data[64] = {};
    if (NT_SUCCESS(out.status)) {
      application.Write(out.handle, data, sizeof data);
      application.Close(out.handle);
    }
  }
  SleepFor(5 * kSecond + 50 * kMillisecond);
  TakeDown(test.pnp, port);
}

class IdleFailureLoop : public ::testing::TestWithParam<FaultLoopCase> {};

TEST_P(IdleFailureLoop, EveryFailureEndsCleanly) {
  FailEachRequestInTurn<SuspendMachine>(GetParam(), IdleCycleSession);
}

INSTANTIATE_TEST_SUITE_P(
    Sites, IdleFailureLoop,
    ::testing::Values(FaultLoopCase{tk::FaultSite::PoolAllocation, tk::FaultPersistence::Once},
                      FaultLoopCase{tk::FaultSite::PoolAllocation, tk::FaultPersistence::FromThenOn},
                      FaultLoopCase{tk::FaultSite::IoAllocateIrp, tk::FaultPersistence::Once},
                      FaultLoopCase{tk::FaultSite::IoAllocateIrp, tk::FaultPersistence::FromThenOn},
                      FaultLoopCase{tk::FaultSite::PoRequestPowerIrp, tk::FaultPersistence::Once},
                      FaultLoopCase{tk::FaultSite::PoRequestPowerIrp,
                                    tk::FaultPersistence::FromThenOn}),
    FaultLoopCaseName);

// A failed idle request, a callback without memory or a power-down not sent: the device stays
// in D0 and the next check, 5 seconds later, asks again.
TEST(IdleFailures, AFailureAtTheFirstCheckIsTriedAgainAtTheNext) {
  struct Case {
    const char* function;
    tk::FaultSite site;
  };
  for (const Case& c : {Case{"SubmitIdleRequest", tk::FaultSite::PoolAllocation},
                        Case{"SubmitIdleRequest", tk::FaultSite::IoAllocateIrp},
                        Case{"IdleNotificationCallback", tk::FaultSite::PoolAllocation},
                        Case{"IdleNotificationCallback", tk::FaultSite::PoRequestPowerIrp}}) {
    SCOPED_TRACE(c.function);
    SuspendMachine test;
    test.RunClean([&] {
      IdleDevice device(test);
      test.machine.Faults().FailNamedSite(c.site, c.function);
      SleepUntil(test, device.startedAt + 5 * kSecond + 50 * kMillisecond);
      EXPECT_FALSE(device.Suspended());
      EXPECT_EQ(device.Context().OutstandingIo, 1);
      test.machine.Faults().Clear();
      if (device.Context().IdleRequestBusy) {
        // The callback failed: the request stays at the hub until something ends it.
        tk::OpenResult opened = device.application.Open(device.link);
        device.application.Close(opened.handle);
      }
      SleepFor(5 * kSecond + 50 * kMillisecond);
      EXPECT_TRUE(device.Suspended());
      TakeDown(test.pnp, *device.port);
    });
  }
}

// ---- How an idle request ended, read from the trace --------------------------------------------

// Its cancellation, and whose context freed it. Which side frees tells the two cancelled rows
// of the release rule apart: the canceller frees when the completion side decremented first;
// the completion side (the completion routine, or the build that abandons the request) when the
// canceller did. A cancel that found the request gone leaves no line: that row counts with the
// one without a cancel.
enum class Ending {
  Completed,
  CancelledCompletionFrees,
  CancelledCancellerFrees,
  AbandonedNoCancel,
  AbandonedCancelledAbandonFrees,
  AbandonedCancelledCancellerFrees,
};

constexpr Ending kEndings[] = {Ending::Completed,
                               Ending::CancelledCompletionFrees,
                               Ending::CancelledCancellerFrees,
                               Ending::AbandonedNoCancel,
                               Ending::AbandonedCancelledAbandonFrees,
                               Ending::AbandonedCancelledCancellerFrees};

const char* EndingName(Ending ending) {
  switch (ending) {
  case Ending::Completed:
    return "completed, no cancel taking it";
  case Ending::CancelledCompletionFrees:
    return "cancel took it, completion side freed it";
  case Ending::CancelledCancellerFrees:
    return "cancel took it, cancel side freed it";
  case Ending::AbandonedNoCancel:
    return "abandoned at the second check, no cancel taking it";
  case Ending::AbandonedCancelledAbandonFrees:
    return "abandoned at the second check, cancel took it, the build freed it";
  case Ending::AbandonedCancelledCancellerFrees:
    return "abandoned at the second check, cancel took it, cancel side freed it";
  }
  return "?";
}

// The context part of a trace line, "<time> ms <context>: <text>".
std::string ContextOfLine(const std::string& line) {
  std::size_t from = line.find(" ms ") + 4;
  return line.substr(from, line.find(": ", from) - from);
}

bool Mentions(const std::string& line, const std::string& request, const char* what) {
  std::size_t at = line.find(request);
  if (at == std::string::npos || line.compare(at + request.size(), std::strlen(what), what) != 0)
    return false;
  return true;
}

struct IdleEnding {
  Ending ending;
  // The context that freed the request.
  std::string freedOn;
  // Cancelled while the hub was inside the callback.
  bool cancelledInTheCallback = false;
};

// Every idle request of the trace that was freed, in the order they were built.
std::vector<IdleEnding> IdleEndings(const tk::Trace& trace) {
  std::vector<IdleEnding> endings;
  const std::vector<std::string>& lines = trace.Lines();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // The idle requests are the driver's allocations that its worker makes.
    if (lines[i].find(" allocated, ") == std::string::npos || ContextOfLine(lines[i]).rfind("worker", 0) != 0)
      continue;
    std::size_t hash = lines[i].find("request #");
    std::size_t comma = lines[i].find(' ', hash + 9);
    const std::string request = lines[i].substr(hash, comma - hash);
    bool sent = false;
    bool inTheCallback = false;
    bool cancelledInTheCallback = false;
    std::string cancelledOn;
    std::string freedOn;
    for (std::size_t j = i + 1; j < lines.size() && freedOn.empty(); ++j) {
      if (Mentions(lines[j], request, " (") && lines[j].find(") to device #") != std::string::npos)
        sent = true;
      if (lines[j].find("calls the idle callback") != std::string::npos)
        inTheCallback = true;
      if (lines[j].find("the idle callback returned") != std::string::npos)
        inTheCallback = false;
      if (Mentions(lines[j], request, " cancelled")) {
        cancelledOn = ContextOfLine(lines[j]);
        cancelledInTheCallback = inTheCallback;
      }
      if (Mentions(lines[j], request, " freed"))
        freedOn = ContextOfLine(lines[j]);
    }
    if (freedOn.empty())
      continue;
    const bool cancellerFrees = freedOn == cancelledOn;
    Ending ending = Ending::Completed;
    if (!sent && cancelledOn.empty())
      ending = Ending::AbandonedNoCancel;
    else if (!sent)
      ending = cancellerFrees ? Ending::AbandonedCancelledCancellerFrees : Ending::AbandonedCancelledAbandonFrees;
    else if (!cancelledOn.empty())
      ending = cancellerFrees ? Ending::CancelledCancellerFrees : Ending::CancelledCompletionFrees;
    endings.push_back({ending, freedOn, cancelledInTheCallback});
  }
  return endings;
}

// ---- The release rule, each order forced ----------------------------------------------------

// How the completion routine and a create meet the request at the hub.
enum class Meeting {
  Refused,                 // the hub completes it at once; no create
  EndedByTheWakeThenCreate, // the device's wakeup ends it; a create comes after
  CreateWhileAsleep,       // the create cancels it while the device sleeps
};

struct ReleaseCase {
  const char* name;
  Meeting meeting;
  tk::usb::CompletionContext completion;
  tk::usb::CancelCompletion cancel;
  Ending ending;
  // The context that frees the request: the completion routine's or the canceller's.
  const char* freedOn;
};

void PrintTo(const ReleaseCase& c, std::ostream* os) { *os << c.name; }

using tk::usb::CancelCompletion;
using tk::usb::CompletionContext;

const ReleaseCase kReleaseCases[] = {
    {"RefusedInTheWorkersCall", Meeting::Refused, CompletionContext::Caller, CancelCompletion::Seeded,
     Ending::Completed, "worker"},
    {"RefusedFromTheDpc", Meeting::Refused, CompletionContext::HostControllerDpc, CancelCompletion::Seeded,
     Ending::Completed, "dpc"},
    {"EndedByTheWakeBeforeACreate", Meeting::EndedByTheWakeThenCreate, CompletionContext::Seeded,
     CancelCompletion::Seeded, Ending::Completed, nullptr},
    {"CancelledAsleepCompletedOnTheHub", Meeting::CreateWhileAsleep, CompletionContext::Seeded,
     CancelCompletion::HubContext, Ending::CancelledCompletionFrees, "usb hub"},
    {"CancelledAsleepCompletedInsideTheCancel", Meeting::CreateWhileAsleep, CompletionContext::Seeded,
     CancelCompletion::InsideIoCancelIrp, Ending::CancelledCancellerFrees, "main"},
};

class ReleaseRule : public ::testing::TestWithParam<ReleaseCase> {};

// The request is freed once, by the side the order names, the device ends in D0 with its
// events set, and the checks go on.
TEST_P(ReleaseRule, TheSideTheOrderNamesFreesTheRequestOnce) {
  const ReleaseCase& c = GetParam();
  support::ForEachSeed({1, 20}, [&](std::uint64_t seed) {
    SuspendMachine test({.seed = seed});
    test.usb.Config().completion = c.completion;
    test.usb.Config().cancel = c.cancel;
    test.RunClean([&] {
      const bool wake = c.meeting == Meeting::EndedByTheWakeThenCreate;
      IdleDevice device(test, wake ? RemoteWakeup::Declared : RemoteWakeup::NotDeclared);
      DEVICE_CONTEXT& context = device.Context();
      if (c.meeting == Meeting::Refused)
        device.port->AnswerNextIdle(tk::usb::IdleAnswer::Refuse(STATUS_NOT_SUPPORTED));
      const std::int64_t expiry = device.startedAt + 5 * kSecond;
      switch (c.meeting) {
      case Meeting::Refused:
        SleepUntil(test, expiry + 50 * kMillisecond);
        break;
      case Meeting::EndedByTheWakeThenCreate:
        SleepUntil(test, expiry + 50 * kMillisecond);
        ASSERT_TRUE(device.Suspended());
        device.port->Device().SignalRemoteWakeup();
        SleepFor(100 * kMillisecond);
        break;
      case Meeting::CreateWhileAsleep:
        SleepUntil(test, expiry + 50 * kMillisecond);
        ASSERT_TRUE(device.Suspended());
        break;
      }
      if (c.meeting != Meeting::Refused) {
        tk::OpenResult opened = device.application.Open(device.link);
        ASSERT_EQ(opened.status, STATUS_SUCCESS);
        SleepFor(50 * kMillisecond);
        EXPECT_EQ(context.DevicePower, PowerDeviceD0);
        EXPECT_FALSE(device.port->Suspended());
        device.application.Close(opened.handle);
      }
      std::vector<IdleEnding> endings = IdleEndings(test.machine.Trace());
      ASSERT_EQ(endings.size(), 1u);
      EXPECT_EQ(endings[0].ending, c.ending) << EndingName(endings[0].ending);
      if (c.freedOn != nullptr) {
        EXPECT_EQ(endings[0].freedOn.rfind(c.freedOn, 0), 0u) << endings[0].freedOn;
      }
      EXPECT_EQ(context.IdleRequestBusy, 0);
      EXPECT_EQ(context.IdleIrp, nullptr);
      EXPECT_TRUE(Signalled(context.IdleIrpDoneEvent));
      EXPECT_EQ(context.IdleTimerArmed, 1) << "the checks go on";
      TakeDown(test.pnp, *device.port);
    });
  });
}

INSTANTIATE_TEST_SUITE_P(Orders, ReleaseRule, ::testing::ValuesIn(kReleaseCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- A create or a reference at each preemption point of the first check ------------------

enum class Intruder { Create, Reference };

struct PointCase {
  const char* name;
  Intruder intruder;
  // The orders that the points of the window must reach.
  std::vector<Ending> due;
};

void PrintTo(const PointCase& c, std::ostream* os) { *os << c.name; }

const PointCase kPointCases[] = {
    // During the build the create's cancel finds nothing yet, or takes the request and lets the
    // build free it, or frees it itself when the build decremented first; at the hub, before
    // and during the callback, the cancel's completion comes inside it or on the hub.
    {"ACreate", Intruder::Create,
     {Ending::AbandonedNoCancel, Ending::AbandonedCancelledAbandonFrees, Ending::AbandonedCancelledCancellerFrees,
      Ending::CancelledCompletionFrees, Ending::CancelledCancellerFrees}},
    // A reference cancels nothing: the build alone frees what it abandons, and a request that
    // was sent stays at the hub.
    {"AReference", Intruder::Reference, {Ending::AbandonedNoCancel}},
};

// The preemption points of a run from just before the first check's expiry until its callback
// (due 1 ms after the request reached the hub) has returned.
struct CheckWindow {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
};

CheckWindow WaitOutTheFirstCheck(DriverMachine& test, IdleDevice& device) {
  CheckWindow window;
  const std::int64_t due = static_cast<std::int64_t>(device.Context().IdleTimer.DueTime.QuadPart);
  SleepUntil(test, due - kMicrosecond);
  window.first = test.machine.Scheduler().PreemptionPoints();
  SleepUntil(test, due + 2 * kMillisecond);
  window.last = test.machine.Scheduler().PreemptionPoints();
  return window;
}

class FirstCheck : public ::testing::TestWithParam<PointCase> {};

// Over the points of the window the intruder meets the idle machinery before the worker's first
// test, between it and the build's second test, inside the abandon, at the hub and inside the
// callback; at each the run ends clean (a request freed twice, or while the hub holds it, stops
// the machine), and once the request is gone its events are set. A create inside the callback
// lets the hub complete the request once the callback has returned, and the hub frees it.
TEST_P(FirstCheck, AnIntruderAtEveryPointLeavesTheRequestFreedOnce) {
  const PointCase& c = GetParam();
  constexpr support::SeedRange kSeeds = {1, 2};
  std::set<Ending> seen;
  bool metTheCallback = false;
  support::ForEachSeed(kSeeds, [&](std::uint64_t seed) {
    CheckWindow window;
    {
      SuspendMachine probe({.seed = seed});
      probe.RunClean([&] {
        IdleDevice device(probe);
        window = WaitOutTheFirstCheck(probe, device);
        TakeDown(probe.pnp, *device.port);
      });
    }
    support::ForEachPoint(seed, window.last - window.first, 1000, [&](std::uint64_t point) {
      SuspendMachine test({.seed = seed});
      bool came = false;
      IdleDevice* device = nullptr;
      test.machine.Scheduler().SpawnAtPreemptionPoint(window.first + point, {.name = "intruder"}, [&] {
        came = true;
        if (c.intruder == Intruder::Reference) {
          DriverRoutines routines = RoutinesOf(test);
          routines.AddIoRef(&device->Context());
          SleepFor(2 * kMillisecond);
          routines.DropIoRef(&device->Context());
          return;
        }
        tk::Application other(test.machine);
        tk::OpenResult opened = other.Open(device->link);
        EXPECT_EQ(opened.status, STATUS_SUCCESS);
        SleepFor(2 * kMillisecond);
        other.Close(opened.handle);
      });
      test.RunClean([&] {
        IdleDevice idle(test);
        device = &idle;
        DEVICE_CONTEXT& context = idle.Context();
        WaitOutTheFirstCheck(test, idle);
        SleepFor(50 * kMillisecond);
        std::vector<IdleEnding> endings = IdleEndings(test.machine.Trace());
        for (const IdleEnding& ending : endings) {
          seen.insert(ending.ending);
          if (!ending.cancelledInTheCallback)
            continue;
          metTheCallback = true;
          EXPECT_EQ(ending.ending, Ending::CancelledCompletionFrees) << EndingName(ending.ending);
          EXPECT_EQ(ending.freedOn, "usb hub");
          EXPECT_EQ(context.DevicePower, PowerDeviceD0);
        }
        if (context.IdleRequestBusy == 0) {
          EXPECT_EQ(context.IdleIrp, nullptr);
          EXPECT_TRUE(Signalled(context.IdleIrpDoneEvent));
        }
        TakeDown(test.pnp, *idle.port);
        device = nullptr;
      });
      EXPECT_TRUE(came) << "the runs are the same up to the point";
    });
  });
  // One seed, or a few points, replay a case; the default seeds' whole windows meet them all.
  const support::SeedRange ran = support::SeedsOr(kSeeds);
  if (ran.first == kSeeds.first && ran.last >= kSeeds.last && !HasFailure()) {
    for (Ending ending : c.due) {
      EXPECT_EQ(seen.count(ending), 1u) << EndingName(ending);
    }
    if (c.intruder == Intruder::Create) {
      EXPECT_TRUE(metTheCallback) << "no point fell inside the callback";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Intruders, FirstCheck, ::testing::ValuesIn(kPointCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Races, explored over seeds --------------------------------------------------------------

// How a wait-wake request ended: completed by the bus with no disarm taking it (a disarm that
// came after the completion took it finds nothing and leaves no line, so it counts here), or
// cancelled by the disarm, after which either the completion routine lets the completion go on
// (one pass up the stack), or the disarm completes it again itself (two passes).
enum class WakeEnding { Completed, CancelledCompletionGoesOn, CancelledDisarmCompletes };

constexpr WakeEnding kWakeEndings[] = {WakeEnding::Completed, WakeEnding::CancelledCompletionGoesOn,
                                       WakeEnding::CancelledDisarmCompletes};

const char* WakeEndingName(WakeEnding ending) {
  switch (ending) {
  case WakeEnding::Completed:
    return "completed, no disarm taking it";
  case WakeEnding::CancelledCompletionGoesOn:
    return "cancelled by the disarm, the completion routine let it go on";
  case WakeEnding::CancelledDisarmCompletes:
    return "cancelled by the disarm, which completed it";
  }
  return "?";
}

void CountWakeEndings(const tk::Trace& trace, std::map<WakeEnding, std::uint64_t>& counts) {
  const std::vector<std::string>& lines = trace.Lines();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::size_t at = lines[i].find("PoRequestPowerIrp: request #");
    if (at == std::string::npos || lines[i].find(", IRP_MN_WAIT_WAKE") == std::string::npos)
      continue;
    std::size_t hash = lines[i].find("request #", at);
    const std::string request = lines[i].substr(hash, lines[i].find(',', hash) - hash);
    bool cancelled = false;
    int passes = 0;
    bool ended = false;
    for (std::size_t j = i + 1; j < lines.size() && !ended; ++j) {
      cancelled = cancelled || Mentions(lines[j], request, " cancelled");
      passes += Mentions(lines[j], request, " completes at location") ? 1 : 0;
      ended = Mentions(lines[j], request, " complete,") || Mentions(lines[j], request, " freed");
    }
    if (!ended)
      continue;
    WakeEnding ending = WakeEnding::Completed;
    if (cancelled)
      ending = passes > 1 ? WakeEnding::CancelledDisarmCompletes : WakeEnding::CancelledCompletionGoesOn;
    counts[ending]++;
  }
}

// How many idle requests ended each way, how many a cancel met inside the callback, and how
// the wait-wake requests ended.
struct EndingCounts {
  std::map<Ending, std::uint64_t> byEnding;
  std::uint64_t cancelledInTheCallback = 0;
  std::map<WakeEnding, std::uint64_t> byWakeEnding;
};

void CountEndings(const tk::Trace& trace, EndingCounts& counts) {
  for (const IdleEnding& ending : IdleEndings(trace)) {
    counts.byEnding[ending.ending]++;
    counts.cancelledInTheCallback += ending.cancelledInTheCallback ? 1 : 0;
  }
  CountWakeEndings(trace, counts.byWakeEnding);
}

// A session that goes idle and busy again at random moments: handles opened and closed, data
// written and read back, the device's own wakeup, a hub that refuses or never calls back, and in the end a
// stop and restart, a surprise removal or a removal, with a second application thread opening
// and closing meanwhile.
void RandomSession(SuspendMachine& test, std::uint64_t seed) {
  tk::Random random(seed * 7919 + 13);
  const RemoteWakeup wake = random.Below(2) ? RemoteWakeup::Declared : RemoteWakeup::NotDeclared;
  test.usb.Config().idleCallbackDelay = static_cast<std::int64_t>(1 + random.Below(40)) * kMillisecond;
  IdleDevice device(test, wake);
  switch (random.Below(4)) {
  case 0:
    device.port->AnswerNextIdle(tk::usb::IdleAnswer::Refuse(STATUS_NOT_SUPPORTED));
    break;
  case 1:
    device.port->AnswerNextIdle(tk::usb::IdleAnswer::NeverCall());
    break;
  default:
    break;
  }
  // Near the checks, where the races are.
  auto nextMoment = [&] {
    return static_cast<std::int64_t>(4500 + random.Below(1500)) * kMillisecond +
           static_cast<std::int64_t>(random.Below(1000)) * 10 * kMicrosecond;
  };
  // A second application opens and closes a handle at the very moments of the checks, when it
  // can meet the worker between its build and its second check.
  const bool busyThread = random.Below(2) != 0;
  bool busyDone = false;
  if (busyThread) {
    test.machine.Spawn("second application", [&test, &device, &busyDone] {
      tk::Application other(test.machine);
      for (int check = 0; check < 3 && device.Context().PnpState == StateWorking; ++check) {
        SleepUntil(test, static_cast<std::int64_t>(device.Context().IdleTimer.DueTime.QuadPart));
        tk::OpenResult opened = other.Open(device.link);
        if (NT_SUCCESS(opened.status))
          other.Close(opened.handle);
        SleepFor(kMillisecond);
      }
      busyDone = true;
    });
  }
  std::vector<tk::Handle> kept;
  for (int step = 0; step < 4; ++step) {
    SleepFor(nextMoment());
    switch (random.Below(4)) {
    case 0: {
      // Written, then read back: each on a handle of its own, so each wakes the device.
      tk::OpenResult out = device.application.Open(device.link + PipeNameOf(1));
      if (!NT_SUCCESS(out.status))
        break;
      std::uint8_t data[64] = {};
      EXPECT_EQ(device.application.Write(out.handle, data, sizeof data).status, STATUS_SUCCESS);
      device.application.Close(out.handle);
      tk::OpenResult in = device.application.Open(device.link + PipeNameOf(0));
      if (!NT_SUCCESS(in.status))
        break;
      tk::IoResult read = device.application.Read(in.handle, data, sizeof data);
      EXPECT_EQ(read.status, STATUS_SUCCESS) << tk::NtStatusText(read.status);
      EXPECT_EQ(read.information, sizeof data);
      device.application.Close(in.handle);
      break;
    }
    case 1: {
      tk::OpenResult opened = device.application.Open(device.link);
      if (NT_SUCCESS(opened.status))
        kept.push_back(opened.handle);
      break;
    }
    case 2:
      for (tk::Handle handle : kept)
        device.application.Close(handle);
      kept.clear();
      break;
    case 3:
      device.port->Device().SignalRemoteWakeup();
      break;
    }
  }
  const Down downs[] = {Down::Stop, Down::SurpriseRemoval, Down::Removal};
  const Down down = downs[random.Below(3)];
  if (down != Down::SurpriseRemoval) {
    for (tk::Handle handle : kept)
      device.application.Close(handle);
    kept.clear();
  }
  TakeDownBy(test, device, down);
  for (tk::Handle handle : kept)
    device.application.Close(handle);
  while (busyThread && !busyDone)
    SleepFor(kSecond);
  TakeDown(test.pnp, *device.port);
}

// Every ending but one shows within the suite's hundred seeds; over fewer (a replay) they need
// not. A build abandoned while a create's cancel is between its two steps shows about once in a
// hundred seeds here, a cancel inside the callback (which takes no virtual time) hardly ever:
// FirstCheck forces both.
constexpr support::SeedRange kRaceSeeds = {1, 100};

TEST(IdleRaces, SessionsThatGoIdleAndBusyAtRandomMomentsEndClean) {
  EndingCounts counts;
  support::ForEachSeed(kRaceSeeds, [&](std::uint64_t seed) {
    SuspendMachine test({.seed = seed});
    test.RunClean([&] { RandomSession(test, seed); });
    CountEndings(test.machine.Trace(), counts);
  });
  const support::SeedRange ran = support::SeedsOr(kRaceSeeds);
  const bool endingsDue = ran.last - ran.first + 1 >= kRaceSeeds.last - kRaceSeeds.first + 1 && !HasFailure();
  for (Ending ending : kEndings) {
    const std::uint64_t count = counts.byEnding[ending];
    std::printf("idle requests %s: %llu\n", EndingName(ending), static_cast<unsigned long long>(count));
    // A reading of the trace that no longer finds the requests' lines would count nothing.
    if (endingsDue && ending != Ending::AbandonedCancelledCancellerFrees) {
      EXPECT_GT(count, 0u) << EndingName(ending);
    }
  }
  std::printf("idle requests cancelled inside the callback: %llu\n",
              static_cast<unsigned long long>(counts.cancelledInTheCallback));
  for (WakeEnding ending : kWakeEndings) {
    const std::uint64_t count = counts.byWakeEnding[ending];
    std::printf("wait-wake requests %s: %llu\n", WakeEndingName(ending), static_cast<unsigned long long>(count));
    if (endingsDue) {
      EXPECT_GT(count, 0u) << WakeEndingName(ending);
    }
  }
}

} // namespace
} // namespace drivertest

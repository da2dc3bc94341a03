// Plug and Play: the queries that wait for the work in flight and the bound on that wait, the
// cancellations, the stop, the removals, and the capability query's idle power state.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "platform/ex/fault.h"
#include "platform/ke/clock.h"
#include "tests/driver/support/call_from_another_context.h"
#include "tests/driver/support/driver_machine.h"

namespace drivertest {
namespace {

using tk::usb::ScriptedAnswer;

// The query waits for a read in flight; what arrives meanwhile is refused.
TEST(StopQuery, WaitsForATransferInFlightAndRefusesNewOnes) {
  DriverMachine test;
  test.RunClean([&] {
    tk::usb::DefaultDevice model = tk::usb::MakeDefaultDevice();
    tk::usb::InterruptEvents& events = *model.events;
    tk::usb::HubPort& port = test.Plug(std::move(model.device));
    tk::DeviceNode& node = *port.Node();
    ASSERT_EQ(test.pnp.Start(node), STATUS_SUCCESS);
    tk::Application application(test.machine);
    std::u16string link = OnlyLink(application);
    tk::Handle interrupt = application.Open(link + u"\\PIPE2").handle;
    tk::Handle bulk = application.Open(link + u"\\PIPE0").handle;
    std::uint8_t report[16];
    tk::Overlapped read = application.ReadAsync(interrupt, report, sizeof report);

    CallFromAnotherContext query(test.machine, [&] { return test.pnp.QueryStop(node); });
    SleepFor(kMillisecond);
    EXPECT_FALSE(query.Returned());
    EXPECT_EQ(ContextOf(port).PnpState, StatePendingStop);
    EXPECT_EQ(application.Read(bulk, report, sizeof report).status, STATUS_INVALID_DEVICE_STATE);
    events.Raise({1, 2, 3, 4});
    EXPECT_EQ(application.Wait(read).status, STATUS_SUCCESS);
    SleepFor(kMillisecond);

    ASSERT_TRUE(query.Returned());
    EXPECT_EQ(query.Status(), STATUS_SUCCESS);
    EXPECT_EQ(test.pnp.CancelStop(node), STATUS_SUCCESS);
    EXPECT_EQ(ContextOf(port).PnpState, StateWorking);
    application.Close(interrupt);
    application.Close(bulk);
    test.pnp.SurpriseRemove(node);
  });
}

// A read that the device never answers would hold the query for ever: after the bounded wait
// the pipes are aborted, the read ends, and the query goes down. The handle keeps its marker
// and its pipe works again once the query is cancelled.
TEST(StopQuery, AbortsATransferThatNeverEndsAfterTheBoundedWait) {
  DriverMachine test;
  test.RunClean([&] {
    tk::usb::HubPort& port = test.PlugDefault();
    tk::DeviceNode& node = *port.Node();
    tk::Application application(test.machine);
    std::u16string link = OnlyLink(application);
    tk::Handle in = application.Open(link + u"\\PIPE0").handle;
    tk::Handle out = application.Open(link + u"\\PIPE1").handle;
    std::uint8_t buffer[64] = {};
    tk::Overlapped stuck = application.ReadAsync(in, buffer, sizeof buffer);
    const std::int64_t start = test.machine.Clock().Now();

    EXPECT_EQ(test.pnp.QueryStop(node), STATUS_SUCCESS);

    EXPECT_GE(test.machine.Clock().Now() - start, 5 * kSecond);
    ASSERT_TRUE(stuck->Done());
    EXPECT_FALSE(NT_SUCCESS(stuck->Result().status));
    EXPECT_EQ(ContextOf(port).PipeOpenFlags[0], 1);
    EXPECT_EQ(test.pnp.CancelStop(node), STATUS_SUCCESS);
    ASSERT_EQ(application.Write(out, buffer, sizeof buffer).status, STATUS_SUCCESS);
    EXPECT_EQ(application.Read(in, buffer, sizeof buffer).information, sizeof buffer);
    application.Close(in);
    application.Close(out);
    test.pnp.SurpriseRemove(node);
  });
}

// Work that not even the abort ends (a control request on the default pipe that the device
// never answers) makes the query fail, and the device goes back to work.
TEST(StopQuery, FailsWhenTheWorkInFlightDoesNotDrain) {
  DriverMachine test;
  test.RunClean([&] {
    tk::usb::HubPort& port = test.PlugDefault();
    tk::DeviceNode& node = *port.Node();
    tk::Application application(test.machine);
    tk::Handle pipe = application.Open(OnlyLink(application) + u"\\PIPE1").handle;
    port.Device().Script(tk::usb::UsbDevice::kControlEndpoint).Then(ScriptedAnswer::NeverAnswer());
    std::optional<NTSTATUS> reset;
    test.machine.Spawn("reset", [&] {
      reset = application.DeviceIoControl(pipe, IOCTL_RESET_PIPE, nullptr, 0, nullptr, 0).status;
    });
    SleepFor(kMillisecond);

    EXPECT_EQ(test.pnp.QueryStop(node), STATUS_DEVICE_BUSY);

    EXPECT_EQ(ContextOf(port).PnpState, StateWorking);
    EXPECT_FALSE(reset.has_value());
    EXPECT_EQ(test.pnp.CancelStop(node), STATUS_SUCCESS);
    port.Unplug();
    SleepFor(kMillisecond);
    EXPECT_TRUE(reset.has_value());
    application.Close(pipe);
    test.pnp.HandlesClosed();
    test.pnp.WaitUntilIdle();
  });
}

TEST(CancelStop, OutsideAPendingStopChangesNothing) {
  DriverMachine test;
  test.RunClean([&] {
    tk::usb::HubPort& port = test.PlugDefault();

    EXPECT_EQ(test.pnp.CancelStop(*port.Node()), STATUS_SUCCESS);

    EXPECT_EQ(ContextOf(port).PnpState, StateWorking);
    EXPECT_EQ(ContextOf(port).OutstandingIo, 1);
    test.pnp.SurpriseRemove(*port.Node());
  });
}

TEST(CancelRemove, ReturnsToTheStateBeforeTheQuery) {
  DriverMachine test;
  test.RunClean([&] {
    tk::usb::HubPort& port = test.PlugDefault();
    ASSERT_EQ(test.pnp.QueryRemove(*port.Node()), STATUS_SUCCESS);
    EXPECT_EQ(ContextOf(port).PnpState, StatePendingRemove);

    EXPECT_EQ(test.pnp.CancelRemove(*port.Node()), STATUS_SUCCESS);

    EXPECT_EQ(ContextOf(port).PnpState, StateWorking);
    EXPECT_EQ(ContextOf(port).OutstandingIo, 1);
    test.pnp.SurpriseRemove(*port.Node());
  });
}

// The stop releases the configuration even when the device cannot be deconfigured, and the
// next start builds it anew.
TEST(Stop, ReleasesTheConfigurationEvenWhenDeconfiguringFails) {
  DriverMachine test;
  test.RunClean([&] {
    tk::usb::HubPort& port = test.PlugDefault();
    tk::DeviceNode& node = *port.Node();
    ASSERT_EQ(test.pnp.QueryStop(node), STATUS_SUCCESS);
    test.machine.Faults().FailNamedSite(tk::FaultSite::PoolAllocation, "DeconfigureDevice");

    test.pnp.Stop(node);

    EXPECT_EQ(test.machine.Faults().Injected(tk::FaultSite::PoolAllocation), 1u);
    test.machine.Faults().Clear();
    DEVICE_CONTEXT& context = ContextOf(port);
    EXPECT_EQ(context.PnpState, StateStopped);
    EXPECT_EQ(context.ConfigDescriptor, nullptr);
    EXPECT_EQ(context.InterfaceInfo, nullptr);
    EXPECT_EQ(context.PipeOpenFlags, nullptr);
    ASSERT_TRUE(NT_SUCCESS(test.pnp.Start(node)));
    EXPECT_NE(context.InterfaceInfo, nullptr);
    EXPECT_EQ(context.PreviousPnpState, StateStopped);
    test.pnp.SurpriseRemove(node);
  });
}

TEST(Removal, OfADeviceThatNeverStarted) {
  DriverMachine test;
  test.RunClean([&] {
    tk::usb::HubPort& port = test.Plug(tk::usb::MakeDefaultDevice().device);
    EXPECT_EQ(test.pnp.Remove(*port.Node()), STATUS_SUCCESS);
  });
}

// The surprise removal aborts the open pipes, which ends a read the device would never
// answer; the removal that follows once the handle is closed does not withdraw again.
TEST(SurpriseRemoval, EndsATransferInFlightThroughTheAbortOfItsPipe) {
  DriverMachine test;
  test.RunClean([&] {
    tk::usb::HubPort& port = test.PlugDefault();
    tk::DeviceNode& node = *port.Node();
    tk::Application application(test.machine);
    tk::Handle in = application.Open(OnlyLink(application) + u"\\PIPE0").handle;
    std::uint8_t buffer[64];
    tk::Overlapped stuck = application.ReadAsync(in, buffer, sizeof buffer);

    EXPECT_EQ(test.pnp.SurpriseRemove(node), STATUS_SUCCESS);

    EXPECT_FALSE(NT_SUCCESS(application.Wait(stuck).status));
    EXPECT_EQ(ContextOf(port).PnpState, StateSurpriseRemoved);
    EXPECT_EQ(ContextOf(port).PipeOpenFlags[0], 0);
    application.Close(in);
    test.pnp.HandlesClosed();
    test.pnp.WaitUntilIdle();
    EXPECT_EQ(node.state, tk::DeviceNodeState::Removed);
  });
}

struct IdleLevelCase {
  const char* name;
  tk::usb::DeviceState s1, s2, s3;
  DEVICE_POWER_STATE level;
};

class SuspendPowerLevel : public ::testing::TestWithParam<IdleLevelCase> {};

// The lightest of S1 to S3's device states below D3, the last of equals winning; D2 when the
// scan finds none, or finds D0 or an unspecified state.
TEST_P(SuspendPowerLevel, FollowsTheSleepingStatesDeviceStates) {
  const IdleLevelCase& param = GetParam();
  DriverMachine test;
  test.RunClean([&] {
    tk::usb::DefaultDevice model = tk::usb::MakeDefaultDevice();
    auto& states = model.device->capabilities().deviceState;
    states[2] = param.s1;
    states[3] = param.s2;
    states[4] = param.s3;
    tk::usb::HubPort& port = test.Plug(std::move(model.device));
    ASSERT_EQ(test.pnp.Start(*port.Node()), STATUS_SUCCESS);
    DEVICE_CAPABILITIES capabilities = tk::PnpManager::FreshCapabilities();

    EXPECT_EQ(test.pnp.QueryCapabilities(*port.Node(), capabilities), STATUS_SUCCESS);

    EXPECT_EQ(ContextOf(port).SuspendPowerLevel, param.level);
    EXPECT_EQ(capabilities.SurpriseRemovalOK, 1u);
    EXPECT_EQ(ContextOf(port).Capabilities.DeviceState[PowerSystemSleeping1],
              static_cast<DEVICE_POWER_STATE>(param.s1));

    // A record of an older layout is refused and changes nothing.
    DEVICE_CAPABILITIES old = tk::PnpManager::FreshCapabilities();
    old.Size = sizeof(DEVICE_CAPABILITIES) - 1;
    EXPECT_EQ(test.pnp.QueryCapabilities(*port.Node(), old), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(ContextOf(port).SuspendPowerLevel, param.level);
    test.pnp.SurpriseRemove(*port.Node());
  });
}

using tk::usb::DeviceState;

INSTANTIATE_TEST_SUITE_P(
    DeviceStates, SuspendPowerLevel,
    ::testing::Values(
        IdleLevelCase{"D1D3D3", DeviceState::D1, DeviceState::D3, DeviceState::D3, PowerDeviceD1},
        IdleLevelCase{"D2D1D3", DeviceState::D2, DeviceState::D1, DeviceState::D3, PowerDeviceD1},
        IdleLevelCase{"D1D2D2", DeviceState::D1, DeviceState::D2, DeviceState::D2, PowerDeviceD2},
        IdleLevelCase{"D3D3D3", DeviceState::D3, DeviceState::D3, DeviceState::D3, PowerDeviceD2},
        IdleLevelCase{"D1D2Unspecified", DeviceState::D1, DeviceState::D2, DeviceState::Unspecified,
                      PowerDeviceD2},
        IdleLevelCase{"D0D3D3", DeviceState::D0, DeviceState::D3, DeviceState::D3, PowerDeviceD2}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace drivertest

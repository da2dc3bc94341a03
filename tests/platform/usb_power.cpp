// The hub's power for the device behind a port: set-power suspends the port (D1 to D3) and
// resumes it (D0) in USB's times, a transfer to a suspended device times out, and the wait-wake
// request the hub holds until the device signals remote wakeup, while suspended or while the
// system sleeps, until it is cancelled or the device goes; and its refusals. Over seeds: where
// the hub completes, and which of two racing parties ends a request first.
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "platform/ke/scheduler.h"
#include "platform/po/power_state.h"
#include "platform/po/system_power.h"
#include "tests/platform/support/power_fixture.h"
#include "tests/platform/support/usb_client.h"
#include "tests/support/expect.h"

namespace {

using namespace tk::usb;
using namespace tk::usb::fixture;
using tk::test::PowerOutcome;
using tk::test::RequestPower;

constexpr ULONG kRead = USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK;
constexpr ULONG kWrite = USBD_TRANSFER_DIRECTION_OUT | USBD_SHORT_TRANSFER_OK;
// Range leaves its end out, so Range(1, kSeeds + 1) runs seeds 1 to 60. Both suites below use it,
// and WaitWake multiplies it by its ten rows: 600 runs.
constexpr int kSeeds = 60;

// POWER_STATE is a union, so a value carries either a device state or a system state. Set-power
// and query-power for the device take this form; wait-wake takes the one from System().
POWER_STATE Device(DEVICE_POWER_STATE state) {
  POWER_STATE power{};
  power.DeviceState = state;
  return power;
}

// In a wait-wake request the system state names the deepest sleep the device may wake the system
// from.
POWER_STATE System(SYSTEM_POWER_STATE state) {
  POWER_STATE power{};
  power.SystemState = state;
  return power;
}

// Sends a set-power request and blocks until it has completed, returning the final status. The
// outcome lives in this frame, so the wait has to come before the return. The check is an EXPECT
// because gtest's ASSERT macros cannot be used in a function that returns a value.
NTSTATUS SetDevice(HubPort& port, DEVICE_POWER_STATE state) {
  PowerOutcome outcome;
  EXPECT_EQ(RequestPower(port.PhysicalDevice(), IRP_MN_SET_POWER, Device(state), outcome),
            STATUS_PENDING);
  outcome.Wait();
  return outcome.status.Status;
}

// Gives the machine's other threads a number of turns. Scenarios call it before checking that
// something did not happen, since a check made at once would pass merely because nobody else had
// run yet.
bool YieldFor(int turns) {
  for (int turn = 0; turn < turns; ++turn)
    tk::CurrentMachine().Scheduler().Yield();
  return true;
}

// ---------------------------------------------------------------------------------------------

class PortPower : public ::testing::TestWithParam<int> {};

// One device goes through D0, D2, D3 and back to D0 in a single run, so each step starts from the
// state the last one left. The order matters: the read has to be started before the first suspend,
// and the lost write sent before the resume.
TEST_P(PortPower, SuspendsForALowPowerStateAndResumesInUsbTimes) {
  UsbMachine usb({.seed = static_cast<std::uint64_t>(GetParam())});
  HubPort& port = usb.bus.Attach(MakeDefaultDevice(RemoteWakeup::Declared).device);
  // The machine's own record of device power states, compared below with what the port says of
  // itself; the two have to agree after each change.
  tk::PowerStates& states = usb.machine.Component<tk::PowerStates>();
  EXPECT_TRUE(tk::RanToCompletion(usb.machine.Run([&] {
    BusClient client(port.PhysicalDevice());
    auto selection = SelectFirstConfiguration(client);
    PoolBuffer in(512);
    auto pending = TransferRequest(selection->Pipe(0), in.data(), 512, kRead);
    // Started without waiting, so the read is still outstanding when the port suspends.
    auto inFlight = client.StartUrb(*pending->As<URB>());

    // Low-power states suspend the port at once; what was on the bus times out.
    for (DEVICE_POWER_STATE state : {PowerDeviceD2, PowerDeviceD3}) {
      // The second turn goes from D2 straight to D3, with no D0 between: the port stays suspended
      // and only the recorded state changes.
      EXPECT_EQ(SetDevice(port, state), STATUS_SUCCESS);
      EXPECT_TRUE(port.Suspended());
      EXPECT_EQ(port.DevicePower(), state);
      EXPECT_EQ(states.BusState(port.PhysicalDevice()), state);
    }
    // Both layers report the loss: the request fails with STATUS_UNSUCCESSFUL, and the URB's own
    // status says that the device did not respond.
    EXPECT_EQ(client.Wait(*inFlight), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(pending->As<URB>()->UrbHeader.Status, USBD_STATUS_DEV_NOT_RESPONDING);
    // A suspended port passes nothing.
    PoolBuffer out(16);
    auto lost = TransferRequest(selection->Pipe(1), out.data(), 16, kWrite);
    EXPECT_EQ(client.Submit(*lost->As<URB>()), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(lost->As<URB>()->UrbHeader.Status, USBD_STATUS_DEV_NOT_RESPONDING);
    // A query changes nothing.
    PowerOutcome query;
    // The answer is read from the outcome, not from the return value. The query asks about D0
    // while the device is in D3, so a hub that acted on it would resume the port.
    RequestPower(port.PhysicalDevice(), IRP_MN_QUERY_POWER, Device(PowerDeviceD0), query);
    query.Wait();
    EXPECT_EQ(query.status.Status, STATUS_SUCCESS);
    EXPECT_TRUE(port.Suspended());

    // D0: 20 ms of resume signalling, 10 ms of recovery, then the request completes.
    const std::int64_t before = usb.machine.Clock().Now();
    EXPECT_EQ(SetDevice(port, PowerDeviceD0), STATUS_SUCCESS);
    // The clock counts units of 100 ns: 200,000 for the 20 ms and 100,000 for the 10 ms. Virtual
    // time lets the comparison be exact.
    EXPECT_EQ(usb.machine.Clock().Now() - before, 300'000);
    EXPECT_FALSE(port.Suspended());
    EXPECT_EQ(states.BusState(port.PhysicalDevice()), PowerDeviceD0);
    // The pipe handle dates from before the suspend: sleeping and resuming keep the configuration,
    // so no new selection is needed.
    auto write = TransferRequest(selection->Pipe(1), out.data(), 16, kWrite);
    EXPECT_EQ(client.Submit(*write->As<URB>()), STATUS_SUCCESS);
    // D0 in D0 takes no time.
    const std::int64_t again = usb.machine.Clock().Now();
    EXPECT_EQ(SetDevice(port, PowerDeviceD0), STATUS_SUCCESS);
    EXPECT_EQ(usb.machine.Clock().Now(), again);
  }))) << "seed " << GetParam();
  // Torn down outside Run, once the client and buffers of the lambda are gone.
  tk::ExpectCompleted(usb.machine.TearDown());
}

INSTANTIATE_TEST_SUITE_P(Usb, PortPower, ::testing::Range(1, kSeeds + 1));

// ---------------------------------------------------------------------------------------------
// Wait-wake.

struct WakeFixture {
  UsbMachine& usb;
  HubPort& port;
  // Receives the request's completion, so it has to outlive the request. The test builds the
  // fixture outside Run for this, and reads the final status from here afterwards.
  PowerOutcome wake;

  // Sends the fixture's one wait-wake request and keeps its IRP for Cancel. STATUS_PENDING comes
  // back even for a request the hub refuses, as the NotDeclared row shows; the refusal is found in
  // wake. Call it once per fixture, as a second call would reuse the same outcome.
  NTSTATUS Arm(SYSTEM_POWER_STATE wakeFrom = PowerSystemSleeping3) {
    return RequestPower(port.PhysicalDevice(), IRP_MN_WAIT_WAKE, System(wakeFrom), wake, &wakeIrp);
  }
  // Needs Arm first, which sets wakeIrp, and a request that is still held.
  void Cancel() { IoCancelIrp(wakeIrp); }
  tk::SystemPower& Power() { return usb.machine.Component<tk::SystemPower>(); }

  PIRP wakeIrp = nullptr;
};

struct WakeCase {
  const char* name;
  RemoteWakeup declared;
  NTSTATUS expected; // the wait-wake request's final status
  // Runs on the machine, inside Run. It has to see to it that the request ends, because the test
  // waits for that afterwards without a limit.
  std::function<void(WakeFixture&)> scenario;
  // Either of two statuses, for a race whose winner the seed picks.
  NTSTATUS alternative = STATUS_PENDING;
};

// gtest calls this to print a row by its name in place of its bytes.
void PrintTo(const WakeCase& c, std::ostream* os) { *os << c.name; }

const WakeCase kWakeCases[] = {
    {"SignalledWhileSuspended", RemoteWakeup::Declared, STATUS_SUCCESS,
     [](WakeFixture& f) {
       EXPECT_EQ(f.Arm(), STATUS_PENDING);
       EXPECT_TRUE(f.port.WaitWakePending());
       // Arming comes before the power-down, because the hub enables remote wakeup on the device
       // before it suspends the port.
       EXPECT_EQ(SetDevice(f.port, PowerDeviceD2), STATUS_SUCCESS);
       EXPECT_TRUE(f.port.RemoteWakeupEnabled()) << "enabled before the port was suspended";
       f.port.Device().SignalRemoteWakeup();
       f.wake.Wait();
       EXPECT_EQ(SetDevice(f.port, PowerDeviceD0), STATUS_SUCCESS);
     }},
    {"SignalInD0IsNotHeard", RemoteWakeup::Declared, STATUS_CANCELLED,
     [](WakeFixture& f) {
       EXPECT_EQ(f.Arm(), STATUS_PENDING);
       f.port.Device().SignalRemoteWakeup();
       // The port is not suspended, so the signal has to go unheard; the turns give the hub the
       // chance to complete the request wrongly.
       YieldFor(200);
       EXPECT_FALSE(f.wake.done);
       f.Cancel();
     }},
    {"SignalledWhileTheSystemSleeps", RemoteWakeup::Declared, STATUS_SUCCESS,
     [](WakeFixture& f) {
       // The wake state equals the sleep that follows, S3 for S3, which is just deep enough for
       // the signal to count.
       EXPECT_EQ(f.Arm(PowerSystemSleeping3), STATUS_PENDING);
       EXPECT_EQ(f.Power().Sleep(PowerSystemSleeping3), STATUS_SUCCESS);
       EXPECT_EQ(SetDevice(f.port, PowerDeviceD2), STATUS_SUCCESS);
       f.port.Device().SignalRemoteWakeup();
       f.wake.Wait();
       // The request's completion and the system's return to the working state are separate
       // events, so each is waited for.
       f.Power().WaitAwake();
       EXPECT_EQ(f.Power().State(), PowerSystemWorking);
       EXPECT_EQ(SetDevice(f.port, PowerDeviceD0), STATUS_SUCCESS);
     }},
    {"SleepDeeperThanItsWakeStateIsNotWoken", RemoteWakeup::Declared, STATUS_CANCELLED,
     [](WakeFixture& f) {
       // Armed for S1 while the system goes to S3: the sleep is deeper than the request allows, so
       // the signal leaves both the request and the system as they are.
       EXPECT_EQ(f.Arm(PowerSystemSleeping1), STATUS_PENDING);
       EXPECT_EQ(f.Power().Sleep(PowerSystemSleeping3), STATUS_SUCCESS);
       EXPECT_EQ(SetDevice(f.port, PowerDeviceD2), STATUS_SUCCESS);
       f.port.Device().SignalRemoteWakeup();
       YieldFor(200);
       EXPECT_FALSE(f.wake.done);
       EXPECT_EQ(f.Power().State(), PowerSystemSleeping3);
       // Woken by hand, since the device could not do it. The request is still held after the D0,
       // and the cancel ends it.
       f.Power().Wake();
       EXPECT_EQ(SetDevice(f.port, PowerDeviceD0), STATUS_SUCCESS);
       f.Cancel();
     }},
    {"Cancelled", RemoteWakeup::Declared, STATUS_CANCELLED,
     [](WakeFixture& f) {
       EXPECT_EQ(f.Arm(), STATUS_PENDING);
       f.Cancel();
     }},
    {"DeviceGone", RemoteWakeup::Declared, STATUS_DEVICE_NOT_CONNECTED,
     [](WakeFixture& f) {
       EXPECT_EQ(f.Arm(), STATUS_PENDING);
       f.port.Unplug();
     }},
    {"SignalRacesTheDevicesDeparture", RemoteWakeup::Declared, STATUS_SUCCESS,
     [](WakeFixture& f) {
       EXPECT_EQ(f.Arm(), STATUS_PENDING);
       EXPECT_EQ(SetDevice(f.port, PowerDeviceD2), STATUS_SUCCESS);
       tk::Machine& machine = f.usb.machine;
       // Two threads race for one request. If the signal gets there first it ends with
       // STATUS_SUCCESS, if the unplug does, with STATUS_DEVICE_NOT_CONNECTED. The device may be
       // gone afterwards, so no D0 follows.
       machine.Spawn("signal", [&f] { f.port.Device().SignalRemoteWakeup(); });
       machine.Spawn("unplug", [&f] { f.port.Unplug(); });
       f.wake.Wait();
     },
     STATUS_DEVICE_NOT_CONNECTED},
    {"NotDeclared", RemoteWakeup::NotDeclared, STATUS_NOT_SUPPORTED,
     [](WakeFixture& f) { EXPECT_EQ(f.Arm(), STATUS_PENDING); }},
    {"OneAlreadyPending", RemoteWakeup::Declared, STATUS_CANCELLED,
     [](WakeFixture& f) {
       EXPECT_EQ(f.Arm(), STATUS_PENDING);
       // A separate outcome keeps the refusal of the second request apart from the first, which
       // has to stay pending until the cancel.
       PowerOutcome second;
       RequestPower(f.port.PhysicalDevice(), IRP_MN_WAIT_WAKE, System(PowerSystemSleeping3), second);
       second.Wait();
       EXPECT_EQ(second.status.Status, STATUS_DEVICE_BUSY);
       EXPECT_FALSE(f.wake.done);
       f.Cancel();
     }},
    {"DeeperThanTheDevicesSystemWake", RemoteWakeup::Declared, STATUS_INVALID_DEVICE_STATE,
     [](WakeFixture& f) { EXPECT_EQ(f.Arm(PowerSystemHibernate), STATUS_PENDING); }},
};

class WaitWake : public ::testing::TestWithParam<std::tuple<WakeCase, int>> {};

TEST_P(WaitWake, EndsAsTheHubEndsIt) {
  const auto& [row, seed] = GetParam();
  UsbMachine usb({.seed = static_cast<std::uint64_t>(seed)});
  HubPort& port = usb.bus.Attach(MakeDefaultDevice(row.declared).device);
  WakeFixture fixture{usb, port, {}};
  EXPECT_TRUE(tk::RanToCompletion(usb.machine.Run([&] {
    row.scenario(fixture);
    // Some scenarios have waited already and others, such as Cancelled, leave it to this line, so
    // Wait has to allow a second call.
    fixture.wake.Wait();
    // Exactly one completion, also where two parties raced to end the request.
    EXPECT_EQ(fixture.wake.calls, 1);
    EXPECT_FALSE(port.WaitWakePending());
  }))) << "seed " << seed;
  const NTSTATUS status = fixture.wake.status.Status;
  // A row without an alternative holds STATUS_PENDING there, which is no final status, so only the
  // expected one can match.
  EXPECT_TRUE(status == row.expected || status == row.alternative)
      << "seed " << seed << ": 0x" << std::hex << status;
  tk::ExpectCompleted(usb.machine.TearDown());
}

INSTANTIATE_TEST_SUITE_P(Usb, WaitWake,
                         ::testing::Combine(::testing::ValuesIn(kWakeCases),
                                            ::testing::Range(1, kSeeds + 1)),
                         [](const auto& info) {
                           // Gives names such as Cancelled_seed7. gtest wants them unique and made
                           // of letters, digits and underscores.
                           return std::string(std::get<0>(info.param).name) + "_seed" +
                                  std::to_string(std::get<1>(info.param));
                         });

} // namespace

// The start and the capability query. The start as the lower drivers answer it, and with every
// request of its path failed in turn (the first, second, third, ... allocation or bus request
// build after the device was added, once or from then on, until a start sees no failure): each
// failed start answers STATUS_INSUFFICIENT_RESOURCES, leaves the device not started with its
// count at rest and nothing in pool but what the record points to, and the removal that follows
// leaves nothing at all. The capability query: what goes down, what the driver keeps of the
// answer, what it hands back, and the idle power state it derives.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "platform/ex/fault.h"
#include "platform/ex/pool.h"
#include "tests/driver/support/driver_machine.h"
#include "tests/driver/support/lower_driver.h"
#include "tests/driver/support/take_down.h"

namespace drivertest {
namespace {

// kNotReady: a lower driver's refusal that nothing of the driver's own returns.
constexpr NTSTATUS kNotReady = static_cast<NTSTATUS>(0xC00000A3);

class StartFailedBelow : public ::testing::TestWithParam<bool> {};

// A start the lower drivers fail is completed with their status before the driver reads a
// descriptor; it leaves the state and the interface as they were and no configuration behind,
// also when an earlier start had configured the device.
TEST_P(StartFailedBelow, ReadsNothingAndLeavesNoConfiguration) {
  const bool afterAStop = GetParam();
  DriverMachine test;
  test.RunClean([&] {
    tk::usb::HubPort& port = test.Plug(tk::usb::MakeDefaultDevice().device);
    tk::DeviceNode& node = *port.Node();
    DEVICE_CONTEXT& context = ContextOf(port);
    if (afterAStop) {
      ASSERT_EQ(test.pnp.Start(node), STATUS_SUCCESS);
      ASSERT_EQ(test.pnp.QueryStop(node), STATUS_SUCCESS);
      ASSERT_EQ(test.pnp.Stop(node), STATUS_SUCCESS);
    }
    const PNP_STATE state = context.PnpState;
    const PNP_STATE previous = context.PreviousPnpState;
    const std::size_t links = tk::Application(test.machine).EnumerateInterfaces(DEVICE_INTERFACE_GUID).size();
    LowerDriver lower(test.pnp);
    lower.AnswerNextPnp(IRP_MN_START_DEVICE, kNotReady);

    EXPECT_EQ(test.pnp.Start(node), kNotReady);

    EXPECT_EQ(lower.InternalArrivals(IOCTL_INTERNAL_USB_SUBMIT_URB), 0u) << "a bus request was sent";
    EXPECT_EQ(context.PnpState, state);
    EXPECT_EQ(context.PreviousPnpState, previous);
    EXPECT_EQ(context.ConfigDescriptor, nullptr);
    EXPECT_EQ(context.InterfaceInfo, nullptr);
    EXPECT_EQ(context.PipeOpenFlags, nullptr);
    EXPECT_EQ(context.OutstandingIo, 1);
    EXPECT_EQ(tk::Application(test.machine).EnumerateInterfaces(DEVICE_INTERFACE_GUID).size(), links);
    EXPECT_EQ(test.pnp.Remove(node), STATUS_SUCCESS);
  });
}

INSTANTIATE_TEST_SUITE_P(From, StartFailedBelow, ::testing::Bool(), [](const auto& info) {
  return std::string(info.param ? "AStoppedDevice" : "ANewDevice");
});

// When the interface cannot be enabled (here its name no longer names it) the start fails with
// that status after the configuration was built: the descriptors and the pipe table stay with
// the device until the removal releases them.
TEST(StartFailedAtTheInterface, KeepsTheConfigurationForTheRemoval) {
  DriverMachine test;
  test.RunClean([&] {
    tk::usb::HubPort& port = test.Plug(tk::usb::MakeDefaultDevice().device);
    DEVICE_CONTEXT& context = ContextOf(port);
    ASSERT_GT(context.InterfaceName.Length, 0u);
    WCHAR& last = context.InterfaceName.Buffer[context.InterfaceName.Length / sizeof(WCHAR) - 1];
    const WCHAR kept = last;
    last = u'#';

    EXPECT_EQ(test.pnp.Start(*port.Node()), STATUS_OBJECT_NAME_NOT_FOUND);

    last = kept;
    EXPECT_EQ(context.PnpState, StateNotStarted);
    EXPECT_NE(context.ConfigDescriptor, nullptr);
    EXPECT_NE(context.InterfaceInfo, nullptr);
    EXPECT_NE(context.PipeOpenFlags, nullptr);
    EXPECT_EQ(port.Device().configurationValue(), 1) << "the device was configured";
    EXPECT_TRUE(tk::Application(test.machine).EnumerateInterfaces(DEVICE_INTERFACE_GUID).empty());
    EXPECT_EQ(test.pnp.Remove(*port.Node()), STATUS_SUCCESS);
  });
}

DEVICE_CAPABILITIES& CapabilitiesOf(PIRP irp) {
  return *IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceCapabilities.Capabilities;
}

// What a lower driver answers: every field its own, surprise removal not allowed, S1 to D1.
void FillAnswer(DEVICE_CAPABILITIES& capabilities) {
  capabilities.DeviceD1 = 1;
  capabilities.WakeFromD1 = 1;
  capabilities.SurpriseRemovalOK = 0;
  capabilities.Removable = 1;
  capabilities.Address = 3;
  capabilities.UINumber = 7;
  for (int state = 0; state < POWER_SYSTEM_MAXIMUM; ++state)
    capabilities.DeviceState[state] = PowerDeviceD3;
  capabilities.DeviceState[PowerSystemWorking] = PowerDeviceD0;
  capabilities.DeviceState[PowerSystemSleeping1] = PowerDeviceD1;
  capabilities.SystemWake = PowerSystemSleeping1;
  capabilities.DeviceWake = PowerDeviceD1;
  capabilities.D1Latency = 100;
  capabilities.D2Latency = 200;
  capabilities.D3Latency = 300;
}

// The driver allows surprise removal before the request goes down and again after, while its
// own copy keeps the lower drivers' answer, all 64 bytes of it.
TEST(Capabilities, KeepsTheLowerDriversAnswerAndHandsBackSurpriseRemovalAllowed) {
  DriverMachine test;
  test.RunClean([&] {
    tk::usb::HubPort& port = test.PlugDefault();
    DEVICE_CONTEXT& context = ContextOf(port);
    LowerDriver lower(test.pnp);
    DEVICE_CAPABILITIES answered{};
    lower.AnswerNextPnp(IRP_MN_QUERY_CAPABILITIES, [&](PIRP irp) {
      DEVICE_CAPABILITIES& capabilities = CapabilitiesOf(irp);
      EXPECT_EQ(capabilities.SurpriseRemovalOK, 1u) << "as it went down";
      EXPECT_EQ(irp->IoStatus.Status, STATUS_SUCCESS) << "as it went down";
      FillAnswer(capabilities);
      answered = capabilities;
      return std::optional<NTSTATUS>(STATUS_SUCCESS);
    });
    DEVICE_CAPABILITIES capabilities = tk::PnpManager::FreshCapabilities();

    EXPECT_EQ(test.pnp.QueryCapabilities(*port.Node(), capabilities), STATUS_SUCCESS);

    EXPECT_EQ(capabilities.SurpriseRemovalOK, 1u);
    EXPECT_EQ(context.Capabilities.SurpriseRemovalOK, 0u);
    EXPECT_EQ(std::memcmp(&context.Capabilities, &answered, sizeof answered), 0);
    EXPECT_EQ(context.SuspendPowerLevel, PowerDeviceD1);
    TakeDown(test.pnp, port);
  });
}

// After a failed query the copy of the last good answer stays, and the idle power state falls
// back to D2.
TEST(Capabilities, FailedBelowKeepTheLastAnswerAndFallBackToD2) {
  DriverMachine test;
  test.RunClean([&] {
    tk::usb::HubPort& port = test.PlugDefault();
    DEVICE_CONTEXT& context = ContextOf(port);
    LowerDriver lower(test.pnp);
    lower.AnswerNextPnp(IRP_MN_QUERY_CAPABILITIES, [](PIRP irp) {
      FillAnswer(CapabilitiesOf(irp));
      return std::optional<NTSTATUS>(STATUS_SUCCESS);
    });
    DEVICE_CAPABILITIES first = tk::PnpManager::FreshCapabilities();
    ASSERT_EQ(test.pnp.QueryCapabilities(*port.Node(), first), STATUS_SUCCESS);
    ASSERT_EQ(context.SuspendPowerLevel, PowerDeviceD1);
    const DEVICE_CAPABILITIES kept = context.Capabilities;
    lower.AnswerNextPnp(IRP_MN_QUERY_CAPABILITIES, [](PIRP irp) {
      CapabilitiesOf(irp).DeviceState[PowerSystemSleeping1] = PowerDeviceD2;
      return std::optional<NTSTATUS>(kNotReady);
    });
    DEVICE_CAPABILITIES second = tk::PnpManager::FreshCapabilities();

    EXPECT_EQ(test.pnp.QueryCapabilities(*port.Node(), second), kNotReady);

    EXPECT_EQ(std::memcmp(&context.Capabilities, &kept, sizeof kept), 0);
    EXPECT_EQ(context.SuspendPowerLevel, PowerDeviceD2);
    TakeDown(test.pnp, port);
  });
}

struct LayoutCase {
  const char* name;
  USHORT size;
  USHORT version;
};

class OldCapabilities : public ::testing::TestWithParam<LayoutCase> {};

// A structure of an older layout is refused before anything else: nothing goes down, nothing
// in it or in the driver's copy changes.
TEST_P(OldCapabilities, AreRefusedWithoutGoingDown) {
  const LayoutCase& param = GetParam();
  DriverMachine test;
  test.RunClean([&] {
    tk::usb::HubPort& port = test.PlugDefault();
    DEVICE_CONTEXT& context = ContextOf(port);
    DEVICE_CAPABILITIES good = tk::PnpManager::FreshCapabilities();
    ASSERT_EQ(test.pnp.QueryCapabilities(*port.Node(), good), STATUS_SUCCESS);
    const DEVICE_CAPABILITIES kept = context.Capabilities;
    const DEVICE_POWER_STATE level = context.SuspendPowerLevel;
    LowerDriver lower(test.pnp);
    DEVICE_CAPABILITIES old = tk::PnpManager::FreshCapabilities();
    old.Size = param.size;
    old.Version = param.version;

    EXPECT_EQ(test.pnp.QueryCapabilities(*port.Node(), old), STATUS_UNSUCCESSFUL);

    EXPECT_EQ(lower.PnpArrivals(IRP_MN_QUERY_CAPABILITIES), 0u);
    EXPECT_EQ(old.SurpriseRemovalOK, 0u);
    EXPECT_EQ(std::memcmp(&context.Capabilities, &kept, sizeof kept), 0);
    EXPECT_EQ(context.SuspendPowerLevel, level);
    TakeDown(test.pnp, port);
  });
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, OldCapabilities,
    ::testing::Values(LayoutCase{"VersionZero", sizeof(DEVICE_CAPABILITIES), 0},
                      LayoutCase{"OneByteShort", sizeof(DEVICE_CAPABILITIES) - 1, 1},
                      LayoutCase{"Empty", 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Every request of the start failed in turn -------------------------------------------------

// The driver's blocks in pool that are not the ones its record and its registry path copy
// point to: what a failure path forgot to free.
std::vector<tk::PoolBlock> StrayBlocks(DriverMachine& test, const tk::usb::HubPort& port) {
  const DEVICE_CONTEXT& context = ContextOf(port);
  auto* path = static_cast<UNICODE_STRING*>(
      LoadedDriverOf(test).image->Symbol("DriverRegistryPath"));
  const std::set<const void*> owned = {path->Buffer, context.ConfigDescriptor,
                                       context.InterfaceInfo, context.PipeOpenFlags};
  std::vector<tk::PoolBlock> stray;
  for (const tk::PoolBlock& block : test.machine.Pool().LiveBlocks())
    if (block.tag == POOL_TAG && !owned.contains(block.address))
      stray.push_back(block);
  return stray;
}

struct FaultCase {
  const char* name;
  tk::FaultSite site;
  tk::FaultPersistence persistence;
};

class StartFaults : public ::testing::TestWithParam<FaultCase> {};

TEST_P(StartFaults, EachFailedRequestFailsTheStartCleanly) {
  const FaultCase& param = GetParam();
  constexpr std::uint64_t kLimit = 64;
  std::uint64_t n = 1;
  for (; n <= kLimit; ++n) {
    SCOPED_TRACE(::testing::Message() << "request " << n << " of the start fails");
    bool failed = false;
    DriverMachine test;
    test.RunClean([&] {
      tk::usb::HubPort& port = test.Plug(tk::usb::MakeDefaultDevice().device);
      tk::Faults& faults = test.machine.Faults();
      faults.FailNth(param.site, faults.Requests(param.site) + n, param.persistence);

      NTSTATUS status = test.pnp.Start(*port.Node());

      failed = faults.Injected(param.site) != 0;
      faults.Clear();
      DEVICE_CONTEXT& context = ContextOf(port);
      EXPECT_EQ(status, failed ? STATUS_INSUFFICIENT_RESOURCES : STATUS_SUCCESS);
      EXPECT_EQ(context.PnpState, failed ? StateNotStarted : StateWorking);
      EXPECT_EQ(context.OutstandingIo, 1);
      EXPECT_EQ(tk::Application(test.machine).EnumerateInterfaces(DEVICE_INTERFACE_GUID).size(), failed ? 0u : 1u);
      for (const tk::PoolBlock& block : StrayBlocks(test, port))
        ADD_FAILURE() << "a block of " << block.size << " bytes was left in pool";
      if (failed)
        EXPECT_EQ(test.pnp.Remove(*port.Node()), STATUS_SUCCESS);
      else
        TakeDown(test.pnp, port);
    });
    if (!failed || ::testing::Test::HasFailure())
      break;
  }
  RecordProperty("requests_of_the_start", static_cast<int>(n - 1));
  EXPECT_GT(n, 1u) << "the start made no request at the site";
  EXPECT_LE(n, kLimit) << "the start still failed after " << kLimit << " requests";
}

INSTANTIATE_TEST_SUITE_P(
    Sites, StartFaults,
    ::testing::Values(FaultCase{"PoolOnce", tk::FaultSite::PoolAllocation, tk::FaultPersistence::Once},
                      FaultCase{"PoolFromThenOn", tk::FaultSite::PoolAllocation,
                                tk::FaultPersistence::FromThenOn},
                      FaultCase{"BusRequestOnce", tk::FaultSite::IoBuildDeviceIoControlRequest,
                                tk::FaultPersistence::Once},
                      FaultCase{"BusRequestFromThenOn", tk::FaultSite::IoBuildDeviceIoControlRequest,
                                tk::FaultPersistence::FromThenOn}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- The idle power state -----------------------------------------------------------------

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

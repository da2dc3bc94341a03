// The start as the lower drivers answer it, and the capability query: what goes down, what the
// driver keeps of the answer, and what it hands back.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tests/driver/support/driver_machine.h"
#include "tests/driver/support/take_down.h"
#include "tests/driver/support/lower_driver.h"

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

} // namespace
} // namespace drivertest

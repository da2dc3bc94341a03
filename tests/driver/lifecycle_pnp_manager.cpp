// One device's whole life as the PnP manager leads it, with the verifier watching every call:
// the load and AddDevice, the start, the capability query, a rebalance's stop and restart, a
// removal query that is cancelled, the surprise removal with a handle still open, the removal
// once it is closed, and the unload with the last device. Nothing may be left behind.
#include <gtest/gtest.h>

#include "platform/ex/pool.h"
#include "platform/io/io_manager.h"
#include "platform/wmi/registration.h"
#include "tests/driver/support/driver_machine.h"

namespace drivertest {
namespace {

// What the record says after each step: the state, the state before it, the I/O count.
void ExpectAt(const char* step, const DEVICE_CONTEXT& context, PNP_STATE state, PNP_STATE previous) {
  SCOPED_TRACE(step);
  EXPECT_EQ(context.PnpState, state);
  EXPECT_EQ(context.PreviousPnpState, previous);
  EXPECT_EQ(context.OutstandingIo, 1) << "a reference outlived its request";
}

TEST(Lifecycle, FromLoadToUnloadThroughEveryPnpRequestLeavesNothingBehind) {
  DriverMachine test;
  test.RunClean([&] {
    tk::usb::HubPort& port = test.Plug(tk::usb::MakeDefaultDevice().device);
    tk::DeviceNode& node = *port.Node();
    PDEVICE_OBJECT functional = port.PhysicalDevice()->AttachedDevice;
    DEVICE_CONTEXT& context = ContextOf(port);
    tk::Application application(test.machine);
    tk::WmiRegistrations& wmi = test.machine.Component<tk::WmiRegistrations>();
    ASSERT_NE(test.pnp.FindDriver(u"Morvalquentis"), nullptr);
    ExpectAt("added", context, StateNotStarted, StateNotStarted);
    EXPECT_TRUE(wmi.IsRegistered(functional));
    EXPECT_TRUE(application.EnumerateInterfaces(DEVICE_INTERFACE_GUID).empty())
        << "the interface is enabled only by the start";

    ASSERT_EQ(test.pnp.Start(node), STATUS_SUCCESS);
    ExpectAt("started", context, StateWorking, StateNotStarted);
    ASSERT_EQ(application.EnumerateInterfaces(DEVICE_INTERFACE_GUID).size(), 1u);

    DEVICE_CAPABILITIES capabilities = tk::PnpManager::FreshCapabilities();
    EXPECT_EQ(test.pnp.QueryCapabilities(node, capabilities), STATUS_SUCCESS);
    EXPECT_EQ(capabilities.SurpriseRemovalOK, 1u);
    ExpectAt("capabilities", context, StateWorking, StateNotStarted);

    EXPECT_EQ(test.pnp.QueryStop(node), STATUS_SUCCESS);
    ExpectAt("stop queried", context, StatePendingStop, StateWorking);
    EXPECT_EQ(test.pnp.Stop(node), STATUS_SUCCESS);
    ExpectAt("stopped", context, StateStopped, StatePendingStop);
    EXPECT_EQ(context.ConfigDescriptor, nullptr);
    EXPECT_EQ(context.InterfaceInfo, nullptr);
    EXPECT_EQ(port.Device().configurationValue(), 0) << "the stop deconfigures the device";
    EXPECT_EQ(test.pnp.Start(node), kStatusObjectNameExists);
    ExpectAt("restarted", context, StateWorking, StateStopped);
    EXPECT_NE(context.InterfaceInfo, nullptr);
    EXPECT_EQ(port.Device().configurationValue(), 1);

    EXPECT_EQ(test.pnp.QueryRemove(node), STATUS_SUCCESS);
    ExpectAt("removal queried", context, StatePendingRemove, StateWorking);
    EXPECT_EQ(test.pnp.CancelRemove(node), STATUS_SUCCESS);
    ExpectAt("removal cancelled", context, StateWorking, StateWorking);

    const std::u16string link = OnlyLink(application);
    tk::Handle device = application.Open(link).handle;
    tk::Handle pipe = application.Open(link + u"\\PIPE1").handle;
    ASSERT_NE(device, 0u);
    ASSERT_NE(pipe, 0u);
    EXPECT_EQ(test.pnp.SurpriseRemove(node), STATUS_SUCCESS);
    ExpectAt("surprise removed", context, StateSurpriseRemoved, StateWorking);
    EXPECT_FALSE(wmi.IsRegistered(functional));
    EXPECT_TRUE(application.EnumerateInterfaces(DEVICE_INTERFACE_GUID).empty());
    EXPECT_EQ(node.state, tk::DeviceNodeState::SurpriseRemoved) << "the removal waits for the handles";

    application.Close(device);
    application.Close(pipe);
    test.pnp.WaitUntilIdle();
    EXPECT_EQ(node.state, tk::DeviceNodeState::Removed);
    const tk::DeviceRecord* record = test.machine.Component<tk::IoManager>().Devices().Find(functional);
    EXPECT_TRUE(record == nullptr || record->deleted) << "the device object outlived its removal";
    EXPECT_EQ(test.pnp.FindDriver(u"Morvalquentis"), nullptr) << "unloaded with its last device";
    EXPECT_EQ(test.machine.Pool().Usage(POOL_TAG).blocks, 0u);
  });
}

// Two devices of the one driver: the image stays loaded while either is there, and each has a
// record of its own.
TEST(Lifecycle, TwoDevicesShareOneLoadAndTheLastRemovalUnloads) {
  DriverMachine test;
  test.RunClean([&] {
    tk::Application application(test.machine);
    tk::usb::HubPort& first = test.PlugDefault();
    tk::usb::HubPort& second = test.PlugDefault();
    EXPECT_NE(&ContextOf(first), &ContextOf(second));
    EXPECT_EQ(application.EnumerateInterfaces(DEVICE_INTERFACE_GUID).size(), 2u);

    EXPECT_EQ(test.pnp.SurpriseRemove(*first.Node()), STATUS_SUCCESS);
    EXPECT_NE(test.pnp.FindDriver(u"Morvalquentis"), nullptr);
    EXPECT_EQ(ContextOf(second).PnpState, StateWorking);
    EXPECT_EQ(test.pnp.QueryRemove(*second.Node()), STATUS_SUCCESS);
    EXPECT_EQ(test.pnp.Remove(*second.Node()), STATUS_SUCCESS);
    EXPECT_EQ(test.pnp.FindDriver(u"Morvalquentis"), nullptr);
  });
}

} // namespace
} // namespace drivertest

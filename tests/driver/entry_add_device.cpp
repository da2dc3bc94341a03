// AddDevice: each of its four steps that can fail, and what it undoes before it returns, and
// the device object it makes when nothing fails.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "platform/ex/fault.h"
#include "platform/ex/pool.h"
#include "platform/io/device_table.h"
#include "platform/io/io_manager.h"
#include "platform/pnp/bus_driver.h"
#include "platform/wmi/registration.h"
#include "tests/driver/support/driver_machine.h"
#include "tests/driver/support/take_down.h"

namespace drivertest {
namespace {

// The pool tag of the interface names IoRegisterDeviceInterface hands out: "IoDi".
constexpr std::uint32_t kInterfaceNameTag = 0x69446f49;
// What WMI answers here when it refuses a registration: kWmiRefusal, a status of
// its own that no other step returns.
constexpr NTSTATUS kWmiRefusal = static_cast<NTSTATUS>(0xC0000044);

std::vector<PDEVICE_OBJECT> DeviceObjectsOf(PDRIVER_OBJECT driver) {
  std::vector<PDEVICE_OBJECT> devices;
  for (PDEVICE_OBJECT device = driver->DeviceObject; device != nullptr; device = device->NextDevice)
    devices.push_back(device);
  return devices;
}

// A physical device object of the platform's bus whose removal is under way: its stack takes
// no new device, as a bus driver refuses one to a device it is taking away.
NTSTATUS AddDeviceToAStackGoingAway(DriverMachine& test) {
  tk::DeviceDescription description;
  description.instancePath = u"USB\\VID_7A3C&PID_0101\\GOING";
  NTSTATUS status = STATUS_SUCCESS;
  PDEVICE_OBJECT physical = test.pnp.Bus().CreatePhysicalDevice(description, status);
  EXPECT_EQ(status, STATUS_SUCCESS);
  physical->DeviceObjectExtension->ExtensionFlags |= DOE_REMOVE_PENDING;
  PDRIVER_OBJECT driver = DriverObjectOf(test);

  status = driver->DriverExtension->AddDevice(driver, physical);

  EXPECT_EQ(physical->AttachedDevice, nullptr);
  physical->DeviceObjectExtension->ExtensionFlags &= ~DOE_REMOVE_PENDING;
  test.pnp.Bus().DeletePhysicalDevice(physical);
  return status;
}

// A second device that the PnP manager brings up, with `fault` arranged for its AddDevice.
NTSTATUS AddDeviceThroughThePnpManager(DriverMachine& test, const std::function<void()>& fault) {
  fault();
  tk::usb::HubPort& port = test.usb.Plug(tk::usb::MakeDefaultDevice().device, TK_DRIVER_IMAGE);
  test.machine.Faults().Clear();
  EXPECT_EQ(port.Node()->state, tk::DeviceNodeState::NoDriver);
  EXPECT_EQ(port.PhysicalDevice()->AttachedDevice, nullptr) << "left attached";
  NTSTATUS status = port.Node()->addDeviceStatus;
  port.Unplug();
  return status;
}

struct FailureCase {
  const char* name;
  std::function<NTSTATUS(DriverMachine&)> addFailingDevice;
  NTSTATUS status;
};

class AddDeviceFailure : public ::testing::TestWithParam<FailureCase> {};

// A first device is in service throughout, so that the failing AddDevice meets a loaded
// driver with a device of its own: what the failure undoes must be exactly its own.
TEST_P(AddDeviceFailure, ReturnsTheFailureAndUndoesEveryStepBeforeIt) {
  const FailureCase& param = GetParam();
  DriverMachine test;
  test.RunClean([&] {
    tk::usb::HubPort& first = test.Plug(tk::usb::MakeDefaultDevice().device);
    PDRIVER_OBJECT driver = DriverObjectOf(test);
    PDEVICE_OBJECT firstDevice = first.PhysicalDevice()->AttachedDevice;
    tk::IoManager& io = test.machine.Component<tk::IoManager>();
    tk::WmiRegistrations& wmi = test.machine.Component<tk::WmiRegistrations>();
    const std::size_t namesBefore = io.Interfaces().HandedOut().size();
    const std::uint64_t poolBefore = test.machine.Pool().Usage(POOL_TAG).blocks;

    EXPECT_EQ(param.addFailingDevice(test), param.status);

    EXPECT_EQ(DeviceObjectsOf(driver), std::vector<PDEVICE_OBJECT>{firstDevice})
        << "the failed device's object was not deleted";
    EXPECT_EQ(wmi.Devices(), std::vector<PDEVICE_OBJECT>{firstDevice}) << "WMI registrations";
    EXPECT_EQ(io.Interfaces().HandedOut().size(), namesBefore) << "an interface was registered";
    EXPECT_EQ(test.machine.Pool().Usage(POOL_TAG).blocks, poolBefore);
    EXPECT_EQ(ContextOf(first).PnpState, StateNotStarted);
    TakeDown(test.pnp, first);
    EXPECT_EQ(test.pnp.FindDriver(u"Morvalquentis"), nullptr) << "the driver did not unload";
  });
}

INSTANTIATE_TEST_SUITE_P(
    Steps, AddDeviceFailure,
    ::testing::Values(
        FailureCase{"CreatingTheDeviceObject",
                    [](DriverMachine& test) {
                      return AddDeviceThroughThePnpManager(test, [&] {
                        test.machine.Faults().FailNamedSite(tk::FaultSite::PoolAllocation,
                                                             "AddDevice");
                      });
                    },
                    STATUS_INSUFFICIENT_RESOURCES},
        FailureCase{"RegisteringWithWmi",
                    [](DriverMachine& test) {
                      return AddDeviceThroughThePnpManager(test, [&] {
                        test.machine.Component<tk::WmiRegistrations>().RefuseNextRegistration(
                            kWmiRefusal);
                      });
                    },
                    kWmiRefusal},
        FailureCase{"AttachingToAStackThatIsGoingAway", AddDeviceToAStackGoingAway,
                    STATUS_NO_SUCH_DEVICE},
        FailureCase{"RegisteringTheDeviceInterface",
                    [](DriverMachine& test) {
                      return AddDeviceThroughThePnpManager(
                          test, [&] { test.machine.Faults().FailTag(kInterfaceNameTag); });
                    },
                    STATUS_INSUFFICIENT_RESOURCES}),
    [](const auto& info) { return std::string(info.param.name); });

// Without a first device, the driver that could not add its only device is unloaded at once,
// and the unload finds none of its pool left.
TEST(AddDeviceFailure, OfTheOnlyDeviceUnloadsTheDriverWithNothingLeft) {
  DriverMachine test;
  test.machine.Component<tk::WmiRegistrations>().RefuseNextRegistration(kWmiRefusal);
  test.RunClean([&] {
    tk::usb::HubPort& port = test.usb.Plug(tk::usb::MakeDefaultDevice().device, TK_DRIVER_IMAGE);
    EXPECT_EQ(port.Node()->addDeviceStatus, kWmiRefusal);
    EXPECT_EQ(test.pnp.FindDriver(u"Morvalquentis"), nullptr);
    EXPECT_EQ(test.machine.Pool().Usage(POOL_TAG).blocks, 0u);
    port.Unplug();
  });
}

class NewDeviceObject : public ::testing::TestWithParam<bool> {};

// The device object is of the unknown type with an automatic name, has room for the record,
// takes reads and writes with an MDL, powers up at PASSIVE_LEVEL exactly when the device below
// does, and is ready for requests when AddDevice returns.
TEST_P(NewDeviceObject, IsMadeForDirectIoAndInheritsPowerPagingFromBelow) {
  const bool powerPagable = GetParam();
  DriverMachine test;
  test.RunClean([&] {
    tk::DeviceDescription description;
    description.image = TK_DRIVER_IMAGE;
    description.powerPagable = powerPagable;
    tk::DeviceNode& node = test.pnp.Plug(description);
    ASSERT_EQ(node.state, tk::DeviceNodeState::Added) << node.loadError;
    PDEVICE_OBJECT physical = node.physicalDevice;
    PDEVICE_OBJECT functional = physical->AttachedDevice;
    ASSERT_NE(functional, nullptr);
    const tk::DeviceRecord* record =
        test.machine.Component<tk::IoManager>().Devices().Find(functional);

    EXPECT_EQ((physical->Flags & DO_POWER_PAGABLE) != 0, powerPagable);
    EXPECT_EQ((functional->Flags & DO_POWER_PAGABLE) != 0, powerPagable);
    EXPECT_NE(functional->Flags & DO_DIRECT_IO, 0u);
    EXPECT_EQ(functional->Flags & DO_BUFFERED_IO, 0u);
    EXPECT_EQ(functional->Flags & DO_DEVICE_INITIALIZING, 0u);
    EXPECT_EQ(functional->DeviceType, static_cast<DEVICE_TYPE>(FILE_DEVICE_UNKNOWN));
    EXPECT_NE(functional->Characteristics & FILE_AUTOGENERATED_DEVICE_NAME, 0u);
    EXPECT_EQ(functional->StackSize, physical->StackSize + 1);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->extensionSize, sizeof(DEVICE_CONTEXT));
    const DEVICE_CONTEXT& context = *static_cast<DEVICE_CONTEXT*>(functional->DeviceExtension);
    EXPECT_EQ(context.FunctionalDevice, functional);
    EXPECT_EQ(context.PhysicalDevice, physical);
    EXPECT_EQ(context.LowerDevice, physical);
    EXPECT_EQ(test.pnp.Remove(node), STATUS_SUCCESS);
  });
}

INSTANTIATE_TEST_SUITE_P(PhysicalDevice, NewDeviceObject, ::testing::Bool(),
                         [](const auto& info) {
                           return std::string(info.param ? "PowerPagable" : "NotPowerPagable");
                         });

} // namespace
} // namespace drivertest

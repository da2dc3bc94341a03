// The driver's entry and the creation of its device objects: the one mapping of its image that
// the machines of a test program load it from, the registry path it keeps, the one registry
// value it reads (called on the Parameters key with every kind of value a hostile or careless
// installation could leave there: a REG_DWORD of four bytes is the value; anything else reads
// as absent, and nothing is ever written around the caller's ULONG), the WDM level it finds,
// AddDevice's steps that can fail and what each undoes, and the device object and record that
// AddDevice makes.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/ex/fault.h"
#include "platform/ex/pool.h"
#include "platform/io/device_table.h"
#include "platform/io/io_manager.h"
#include "platform/ke/trace.h"
#include "platform/pnp/bus_driver.h"
#include "platform/rtl/registry.h"
#include "platform/wmi/registration.h"
#include "tests/driver/support/driver_machine.h"
#include "tests/driver/support/take_down.h"

namespace drivertest {
namespace {

// ---- The load ------------------------------------------------------------------------------

TEST(RegistryPathCopy, HasTheGivenLengthAndEndsInAZeroCharacter) {
  DriverMachine test;
  test.RunClean([&] {
    tk::usb::HubPort& port = test.Plug(tk::usb::MakeDefaultDevice().device);
    const std::u16string given = tk::PnpManager::ServiceKeyPath(u"Morvalquentis");
    auto* copy = static_cast<UNICODE_STRING*>(LoadedDriverOf(test).image->Symbol("DriverRegistryPath"));
    ASSERT_NE(copy, nullptr);

    EXPECT_EQ(copy->Length, given.size() * 2);
    EXPECT_EQ(copy->MaximumLength, given.size() * 2 + 2);
    EXPECT_EQ(std::u16string(copy->Buffer, given.size()), given);
    EXPECT_EQ(copy->Buffer[given.size()], 0);
    test.pnp.Remove(*port.Node());
  });
}

// Machines one after another in one test program load the driver from one mapping of its
// image (each with fresh globals: tests/platform/pnp_driver_image.cpp). The address sanitizer keeps the call stack of every
// allocation it has seen until the process ends; a copy mapped anew for each machine lands at a
// new address, so every stack through the driver's code was a new one, and a program sweeping
// thousands of machines grew by megabytes a seed until it ran out of address space.
TEST(DriverImage, MachinesOneAfterAnotherLoadItFromOneMapping) {
  std::vector<PVOID> starts;
  for (int machine = 0; machine < 3; ++machine) {
    DriverMachine test;
    test.RunClean([&] {
      tk::usb::HubPort& port = test.Plug(tk::usb::MakeDefaultDevice().device);
      starts.push_back(DriverObjectOf(test)->DriverStart);
      test.pnp.Remove(*port.Node());
    });
  }
  ASSERT_EQ(starts.size(), 3u);
  EXPECT_EQ(starts[1], starts[0]);
  EXPECT_EQ(starts[2], starts[0]);
}

TEST(DriverEntry, WithoutPoolForThePathCopyTheDriverDoesNotLoad) {
  DriverMachine test;
  test.machine.Faults().FailNamedSite(tk::FaultSite::PoolAllocation, "DriverEntry");
  test.RunClean([&] {
    tk::usb::HubPort& port = test.usb.Plug(tk::usb::MakeDefaultDevice().device, TK_DRIVER_IMAGE);
    EXPECT_EQ(port.Node()->state, tk::DeviceNodeState::NoDriver);
    EXPECT_EQ(test.machine.Faults().Injected(tk::FaultSite::PoolAllocation), 1u);
    EXPECT_EQ(port.PhysicalDevice()->AttachedDevice, nullptr);
    port.Unplug();
  });
}

// The registry read's buffer holds 255 characters and a terminator; a longer path is refused,
// never cut short into the path of another key.
TEST(RegistryKeyPath, LongerThan255CharactersIsRefused) {
  const std::u16string base = u"\\REGISTRY\\Machine\\Software\\";
  const std::u16string longest = base + std::u16string(255 - base.size(), u'k');
  const std::u16string tooLong = longest + u'k';
  DriverMachine test;
  tk::Registry& registry = test.machine.Component<tk::Registry>();
  registry.SetDword(longest, u"Value", 5);
  registry.SetDword(tooLong, u"Value", 6);
  test.RunClean([&] {
    tk::usb::HubPort& port = test.Plug(tk::usb::MakeDefaultDevice().device);
    auto read = RoutinesOf(test).QueryRegistryDword;
    ASSERT_NE(read, nullptr);
    ULONG value = 99;

    EXPECT_EQ(read(longest.c_str(), u"Value", &value), STATUS_SUCCESS);
    EXPECT_EQ(value, 5u);
    EXPECT_EQ(read(tooLong.c_str(), u"Value", &value), STATUS_NAME_TOO_LONG);
    EXPECT_EQ(value, 0u);
    test.pnp.Remove(*port.Node());
  });
}

struct WdmLevelCase {
  tk::KernelLevel kernel;
  WDM_LEVEL level;
};

class WdmLevelProbe : public ::testing::TestWithParam<WdmLevelCase> {};

TEST_P(WdmLevelProbe, FindsTheHighestLevelTheKernelOffers) {
  DriverMachine test({.kernelLevel = GetParam().kernel});
  test.RunClean([&] {
    tk::usb::HubPort& port = test.Plug(tk::usb::MakeDefaultDevice().device);
    EXPECT_EQ(ContextOf(port).WdmLevel, GetParam().level);
    test.pnp.Remove(*port.Node());
  });
}

INSTANTIATE_TEST_SUITE_P(Kernels, WdmLevelProbe,
                         ::testing::Values(WdmLevelCase{tk::KernelLevel::WindowsXp, WdmLevelXp},
                                           WdmLevelCase{tk::KernelLevel::Windows2000, WdmLevel2000},
                                           WdmLevelCase{tk::KernelLevel::WindowsMe, WdmLevelMe},
                                           WdmLevelCase{tk::KernelLevel::Windows98, WdmLevel98}));

// ---- AddDevice ----------------------------------------------------------------------------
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
// does, and is ready for requests when AddDevice returns; its record is idle, attached and
// ready for the start.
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
    EXPECT_EQ(context.PnpState, StateNotStarted);
    EXPECT_EQ(context.DevicePower, PowerDeviceD0);
    EXPECT_EQ(context.SystemPower, PowerSystemWorking);
    EXPECT_EQ(context.OutstandingIo, 1);
    EXPECT_EQ(context.StopReadyEvent.Header.SignalState, 1);
    EXPECT_EQ(context.RemoveReadyEvent.Header.SignalState, 0);
    EXPECT_NE(context.InterfaceName.Buffer, nullptr);
    EXPECT_EQ(test.pnp.Remove(node), STATUS_SUCCESS);
  });
}

INSTANTIATE_TEST_SUITE_P(PhysicalDevice, NewDeviceObject, ::testing::Bool(),
                         [](const auto& info) {
                           return std::string(info.param ? "PowerPagable" : "NotPowerPagable");
                         });

// ---- The registry read ----------------------------------------------------------------------

constexpr ULONG kGuard = 0xA5A5A5A5;
constexpr ULONG kRegQword = 11;

// The ULONG the driver is given, with guards on both sides as wide as the widest thing a
// direct query could store there (a UNICODE_STRING, or a length, a type and data).
struct GuardedValue {
  ULONG before[4] = {kGuard, kGuard, kGuard, kGuard};
  ULONG value = kGuard;
  ULONG after[8] = {kGuard, kGuard, kGuard, kGuard, kGuard, kGuard, kGuard, kGuard};
};

std::vector<std::uint8_t> Bytes(std::initializer_list<std::uint8_t> bytes) { return bytes; }

struct ValueCase {
  const char* name;
  std::function<void(tk::Registry&)> write;
  ULONG value;
};

class RegistryRead : public ::testing::TestWithParam<ValueCase> {};

TEST_P(RegistryRead, GivesAFourByteDwordAndTreatsEverythingElseAsAbsent) {
  const ValueCase& param = GetParam();
  DriverMachine test;
  param.write(test.machine.Component<tk::Registry>());
  test.RunClean([&] {
    tk::usb::HubPort& port = test.Plug(tk::usb::MakeDefaultDevice().device);
    GuardedValue guarded;

    EXPECT_EQ(RoutinesOf(test).QueryRegistryDword(kParametersKey.c_str(), kSuspendValueName.c_str(),
                                                   &guarded.value),
              STATUS_SUCCESS);

    EXPECT_EQ(guarded.value, param.value);
    for (ULONG word : guarded.before)
      EXPECT_EQ(word, kGuard) << "written before the ULONG";
    for (ULONG word : guarded.after)
      EXPECT_EQ(word, kGuard) << "written past the ULONG";
    EXPECT_EQ(ContextOf(port).SuspendConfigured, param.value) << "what AddDevice read";
    EXPECT_EQ(ContextOf(port).SuspendEnabled, 0u) << "enabled only by a start";
    EXPECT_EQ(ContextOf(port).IdleInfo, nullptr);
    EXPECT_EQ(test.pnp.Remove(*port.Node()), STATUS_SUCCESS);
  });
}

void SetValue(tk::Registry& registry, std::uint32_t type, std::vector<std::uint8_t> data) {
  registry.SetValue(kParametersKey, kSuspendValueName, type, data);
}

INSTANTIATE_TEST_SUITE_P(
    Values, RegistryRead,
    ::testing::Values(
        ValueCase{"KeyAbsent", [](tk::Registry&) {}, 0},
        ValueCase{"ValueAbsent", [](tk::Registry& r) { r.CreateKey(kParametersKey); }, 0},
        ValueCase{"Zero", [](tk::Registry& r) { r.SetDword(kParametersKey, kSuspendValueName, 0); }, 0},
        ValueCase{"One", [](tk::Registry& r) { r.SetDword(kParametersKey, kSuspendValueName, 1); }, 1},
        ValueCase{"Seven", [](tk::Registry& r) { r.SetDword(kParametersKey, kSuspendValueName, 7); }, 7},
        ValueCase{"AllBitsSet",
                  [](tk::Registry& r) { r.SetDword(kParametersKey, kSuspendValueName, 0xFFFFFFFF); },
                  0xFFFFFFFF},
        ValueCase{"DwordOfTwoBytes", [](tk::Registry& r) { SetValue(r, REG_DWORD, Bytes({1, 0})); }, 0},
        ValueCase{"DwordOfEightBytes",
                  [](tk::Registry& r) { SetValue(r, REG_DWORD, Bytes({1, 0, 0, 0, 2, 0, 0, 0})); }, 0},
        ValueCase{"DwordWithoutData", [](tk::Registry& r) { SetValue(r, REG_DWORD, {}); }, 0},
        ValueCase{"Qword", [](tk::Registry& r) { SetValue(r, kRegQword, Bytes({1, 0, 0, 0, 0, 0, 0, 0})); },
                  0},
        ValueCase{"FourBinaryBytes", [](tk::Registry& r) { SetValue(r, REG_BINARY, Bytes({1, 0, 0, 0})); },
                  0},
        ValueCase{"LongBinary",
                  [](tk::Registry& r) { SetValue(r, REG_BINARY, std::vector<std::uint8_t>(64, 0x11)); }, 0},
        ValueCase{"String",
                  [](tk::Registry& r) {
                    r.SetString(kParametersKey, kSuspendValueName, u"1", REG_SZ);
                  },
                  0},
        ValueCase{"LongString",
                  [](tk::Registry& r) {
                    r.SetString(kParametersKey, kSuspendValueName, std::u16string(40, u'9'), REG_SZ);
                  },
                  0},
        ValueCase{"ExpandableString",
                  [](tk::Registry& r) {
                    r.SetString(kParametersKey, kSuspendValueName, u"%SystemRoot%", REG_EXPAND_SZ);
                  },
                  0},
        ValueCase{"MultiString",
                  [](tk::Registry& r) {
                    const std::u16string_view strings[] = {u"1", u"2"};
                    r.SetMultiString(kParametersKey, kSuspendValueName, strings);
                  },
                  0}),
    [](const auto& info) { return std::string(info.param.name); });

// A Parameters key that cannot be read at load (its security denies the driver, its hive cannot
// be read, the pool runs out under the read): the device is added all the same, with selective
// suspend off as for an absent value, and the read says it failed without writing past its ULONG.
class FailingRegistryRead : public ::testing::TestWithParam<NTSTATUS> {};

TEST_P(FailingRegistryRead, LeavesSelectiveSuspendOffAndTheDeviceAdded) {
  DriverMachine test;
  SetSuspendValue(test.machine, 1);
  test.machine.Component<tk::Registry>().FailReads(kParametersKey, GetParam());
  test.RunClean([&] {
    tk::usb::HubPort& port = test.Plug(tk::usb::MakeDefaultDevice().device);
    ASSERT_EQ(port.Node()->state, tk::DeviceNodeState::Added);
    EXPECT_EQ(ContextOf(port).SuspendConfigured, 0u);
    GuardedValue guarded;

    EXPECT_EQ(RoutinesOf(test).QueryRegistryDword(kParametersKey.c_str(), kSuspendValueName.c_str(),
                                                   &guarded.value),
              STATUS_UNSUCCESSFUL);

    EXPECT_EQ(guarded.value, 0u);
    for (ULONG word : guarded.before)
      EXPECT_EQ(word, kGuard) << "written before the ULONG";
    for (ULONG word : guarded.after)
      EXPECT_EQ(word, kGuard) << "written past the ULONG";
    EXPECT_TRUE(NT_SUCCESS(test.pnp.Start(*port.Node())));
    EXPECT_EQ(ContextOf(port).SuspendEnabled, 0u);
    TakeDown(test.pnp, port);
  });
}

INSTANTIATE_TEST_SUITE_P(Statuses, FailingRegistryRead,
                         ::testing::Values(STATUS_ACCESS_DENIED, STATUS_REGISTRY_IO_FAILED,
                                           STATUS_INSUFFICIENT_RESOURCES));

struct LevelCase {
  tk::KernelLevel kernel;
  std::size_t registryReads;
  ULONG configured;
};

class RegistryReadByLevel : public ::testing::TestWithParam<LevelCase> {};

// Selective suspend exists on Windows XP alone, and so does its setting: below that level the
// registry is not even read.
TEST_P(RegistryReadByLevel, HappensOnWindowsXpOnly) {
  const LevelCase& param = GetParam();
  DriverMachine test({.kernelLevel = param.kernel});
  SetSuspendValue(test.machine, 1);
  test.RunClean([&] {
    const tk::Trace& trace = test.machine.Trace();
    const std::size_t from = trace.Lines().size();
    tk::usb::HubPort& port = test.Plug(tk::usb::MakeDefaultDevice().device);
    EXPECT_EQ(ServiceCallsSince(trace, from, "RtlQueryRegistryValues"), param.registryReads);
    EXPECT_EQ(ContextOf(port).SuspendConfigured, param.configured);
    EXPECT_EQ(ContextOf(port).SuspendEnabled, 0u) << "enabled only by a start";
    EXPECT_EQ(ContextOf(port).IdleInfo, nullptr);
    EXPECT_EQ(test.pnp.Remove(*port.Node()), STATUS_SUCCESS);
  });
}

INSTANTIATE_TEST_SUITE_P(Kernels, RegistryReadByLevel,
                         ::testing::Values(LevelCase{tk::KernelLevel::Windows98, 0, 0},
                                           LevelCase{tk::KernelLevel::WindowsMe, 0, 0},
                                           LevelCase{tk::KernelLevel::Windows2000, 0, 0},
                                           LevelCase{tk::KernelLevel::WindowsXp, 1, 1}));

} // namespace
} // namespace drivertest

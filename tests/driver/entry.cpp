// Loading the driver and creating its device object: the registry path it keeps, the registry
// value it reads and how a value of another type is treated, the WDM level it finds, and the
// state a new device object starts in.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/ex/fault.h"
#include "platform/rtl/registry.h"
#include "tests/driver/support/driver_machine.h"

namespace drivertest {
namespace {

// Plugs in a device so that the driver loads and creates its device object, then inspects the
// results directly: globals and routines looked up by symbol in the loaded image, and the
// DEVICE_CONTEXT behind the port. Registry values, the kernel level and the pool fault are inputs
// to loading, so they are set before the plug. Nothing is started or opened, and the tests end by
// removing the node, or by unplugging the port where no driver was loaded.
const std::u16string kParameters =
    u"\\REGISTRY\\Machine\\System\\CurrentControlSet\\SERVICES\\Morvalquentis\\Parameters";
const std::u16string kSuspendValue = u"MorvalquentisEnable";

TEST(RegistryPathCopy, HasTheGivenLengthAndEndsInAZeroCharacter) {
  DriverMachine test;
  test.RunClean([&] {
    tk::usb::HubPort& port = test.Plug(tk::usb::MakeDefaultDevice().device);
    const std::u16string given = tk::PnpManager::ServiceKeyPath(u"Morvalquentis");
    // The global is found by its name in the image, so renaming it in the driver gives a null
    // pointer here, not a build error.
    auto* copy = static_cast<UNICODE_STRING*>(LoadedDriverOf(test).image->Symbol("DriverRegistryPath"));
    ASSERT_NE(copy, nullptr);

    // Both lengths count bytes, not characters. A path of 60 characters needs a Length of 120 and
    // a MaximumLength of 122, with the terminator at index 60 of the buffer.
    EXPECT_EQ(copy->Length, given.size() * 2);
    EXPECT_EQ(copy->MaximumLength, given.size() * 2 + 2);
    EXPECT_EQ(std::u16string(copy->Buffer, given.size()), given);
    EXPECT_EQ(copy->Buffer[given.size()], 0);
    test.pnp.Remove(*port.Node());
  });
}

TEST(DriverEntry, WithoutPoolForThePathCopyTheDriverDoesNotLoad) {
  DriverMachine test;
  // Armed by the name of the allocating function, before the plug that loads the driver, so it
  // strikes the allocation in DriverEntry and not one made by the platform.
  test.machine.Faults().FailNamedSite(tk::FaultSite::PoolAllocation, "DriverEntry");
  test.RunClean([&] {
    tk::usb::HubPort& port = test.usb.Plug(tk::usb::MakeDefaultDevice().device, TK_DRIVER_IMAGE);
    EXPECT_EQ(port.Node()->state, tk::DeviceNodeState::NoDriver);
    // Confirms that the injected fault really fired, so that NoDriver is not the result of some
    // other load failure.
    EXPECT_EQ(test.machine.Faults().Injected(tk::FaultSite::PoolAllocation), 1u);
    EXPECT_EQ(port.PhysicalDevice()->AttachedDevice, nullptr);
    port.Unplug();
  });
}

struct SettingCase {
  const char* name;
  tk::KernelLevel kernel;
  std::function<void(tk::Registry&)> write;
  // The expected SuspendConfigured; 0 stands for a value that is absent or ignored.
  ULONG configured;
};

class SuspendSetting : public ::testing::TestWithParam<SettingCase> {};

// A value of another type than REG_DWORD counts as absent: it is never stored over the ULONG
// (a string would land there as a UNICODE_STRING and overwrite the field after it).
TEST_P(SuspendSetting, IsReadAsADwordOnWindowsXpOnly) {
  const SettingCase& param = GetParam();
  DriverMachine test({.kernelLevel = param.kernel});
  // Written before the plug, because the setting must be in place when the driver looks for it.
  param.write(test.machine.Component<tk::Registry>());
  test.RunClean([&] {
    tk::usb::HubPort& port = test.Plug(tk::usb::MakeDefaultDevice().device);
    DEVICE_CONTEXT& context = ContextOf(port);

    EXPECT_EQ(context.SuspendConfigured, param.configured);
    // Even with 7 configured the feature is still off at this point: the setting is only recorded,
    // and no idle request data exists yet.
    EXPECT_EQ(context.SuspendEnabled, 0u);
    EXPECT_EQ(context.IdleInfo, nullptr);
    test.pnp.Remove(*port.Node());
  });
}

// Dword and DwordBelowXp write the same 7 and differ only in the kernel, so the 0 of the latter
// comes from the level alone. NoKey and NoValue separate a failed open of the key from a failed
// lookup in it.
INSTANTIATE_TEST_SUITE_P(
    Values, SuspendSetting,
    ::testing::Values(
        SettingCase{"NoKey", tk::KernelLevel::WindowsXp, [](tk::Registry&) {}, 0},
        SettingCase{"NoValue", tk::KernelLevel::WindowsXp,
                    [](tk::Registry& registry) { registry.CreateKey(kParameters); }, 0},
        SettingCase{"Dword", tk::KernelLevel::WindowsXp,
                    [](tk::Registry& registry) { registry.SetDword(kParameters, kSuspendValue, 7); },
                    7},
        SettingCase{"String", tk::KernelLevel::WindowsXp,
                    [](tk::Registry& registry) {
                      registry.SetString(kParameters, kSuspendValue, u"1", REG_SZ);
                    },
                    0},
        SettingCase{"FourBinaryBytes", tk::KernelLevel::WindowsXp,
                    [](tk::Registry& registry) {
                      // The same four bytes as a little-endian DWORD of 1. A check of the size
                      // alone would accept them and give 1; the expected 0 requires a check of the
                      // type.
                      const std::uint8_t one[] = {1, 0, 0, 0};
                      registry.SetBinary(kParameters, kSuspendValue, one);
                    },
                    0},
        SettingCase{"DwordBelowXp", tk::KernelLevel::Windows2000,
                    [](tk::Registry& registry) { registry.SetDword(kParameters, kSuspendValue, 7); },
                    0}),
    [](const auto& info) { return std::string(info.param.name); });

using QueryRegistryDwordRoutine = NTSTATUS (*)(const WCHAR*, const WCHAR*, ULONG*);

// The registry read's buffer holds 255 characters and a terminator; a longer path is refused,
// never cut short into the path of another key.
TEST(RegistryRead, RefusesAKeyPathLongerThan255Characters) {
  const std::u16string base = u"\\REGISTRY\\Machine\\Software\\";
  // The base has 27 characters, so 228 are added to reach 255. The other path has one more, and
  // cutting it to 255 would give exactly this key.
  const std::u16string longest = base + std::u16string(255 - base.size(), u'k');
  const std::u16string tooLong = longest + u'k';
  DriverMachine test;
  tk::Registry& registry = test.machine.Component<tk::Registry>();
  // The values differ so that the result tells which key was read: 5 after a truncated path, 6
  // after the full one.
  registry.SetDword(longest, u"Value", 5);
  registry.SetDword(tooLong, u"Value", 6);
  test.RunClean([&] {
    tk::usb::HubPort& port = test.Plug(tk::usb::MakeDefaultDevice().device);
    // Looked up by its mangled name, which encodes the parameter types. A changed signature gives
    // a null pointer, and the function type used for the cast must then be changed by hand to
    // match.
    auto read = reinterpret_cast<QueryRegistryDwordRoutine>(
        LoadedDriverOf(test).image->Symbol("_Z18QueryRegistryDwordPKwS0_Pj"));
    ASSERT_NE(read, nullptr);
    ULONG value = 99;

    EXPECT_EQ(read(longest.c_str(), u"Value", &value), STATUS_SUCCESS);
    EXPECT_EQ(value, 5u);
    EXPECT_EQ(read(tooLong.c_str(), u"Value", &value), STATUS_NAME_TOO_LONG);
    // The earlier read left 5 here, so 0 shows that a refused read clears the caller's value and
    // does not leave it as it was.
    EXPECT_EQ(value, 0u);
    test.pnp.Remove(*port.Node());
  });
}

struct LevelCase {
  tk::KernelLevel kernel;
  WDM_LEVEL level;
};

class WdmLevelProbe : public ::testing::TestWithParam<LevelCase> {};

// The kernel level is fixed when the machine is built, so each row needs a machine of its own.
TEST_P(WdmLevelProbe, FindsTheHighestLevelTheKernelOffers) {
  DriverMachine test({.kernelLevel = GetParam().kernel});
  test.RunClean([&] {
    tk::usb::HubPort& port = test.Plug(tk::usb::MakeDefaultDevice().device);
    EXPECT_EQ(ContextOf(port).WdmLevel, GetParam().level);
    test.pnp.Remove(*port.Node());
  });
}

// Each kernel expects a different level, so a probe that settled for a lower level than the kernel
// offers would fail on the newer ones.
INSTANTIATE_TEST_SUITE_P(Kernels, WdmLevelProbe,
                         ::testing::Values(LevelCase{tk::KernelLevel::WindowsXp, WdmLevelXp},
                                           LevelCase{tk::KernelLevel::Windows2000, WdmLevel2000},
                                           LevelCase{tk::KernelLevel::WindowsMe, WdmLevelMe},
                                           LevelCase{tk::KernelLevel::Windows98, WdmLevel98}));

TEST(NewDevice, IsIdleAttachedAndReadyForItsStart) {
  DriverMachine test;
  test.RunClean([&] {
    tk::usb::HubPort& port = test.Plug(tk::usb::MakeDefaultDevice().device);
    PDEVICE_OBJECT functional = port.PhysicalDevice()->AttachedDevice;
    DEVICE_CONTEXT& context = ContextOf(port);

    EXPECT_NE(functional->Flags & DO_DIRECT_IO, 0u);
    // A driver has to clear this flag itself for a device object it creates in AddDevice; while it
    // is set, the I/O manager refuses opens and further attachments.
    EXPECT_EQ(functional->Flags & DO_DEVICE_INITIALIZING, 0u);
    EXPECT_EQ(functional->Flags & DO_POWER_PAGABLE, port.PhysicalDevice()->Flags & DO_POWER_PAGABLE);
    EXPECT_EQ(context.FunctionalDevice, functional);
    EXPECT_EQ(context.LowerDevice, port.PhysicalDevice());
    EXPECT_EQ(context.PnpState, StateNotStarted);
    EXPECT_EQ(context.DevicePower, PowerDeviceD0);
    EXPECT_EQ(context.SystemPower, PowerSystemWorking);
    EXPECT_EQ(context.OutstandingIo, 1);
    // The signal states are read from the headers because a wait could consume the signal. With no
    // request pending a wait for stopping would pass at once, while a wait for removal would still
    // block.
    EXPECT_EQ(context.StopReadyEvent.Header.SignalState, 1);
    EXPECT_EQ(context.RemoveReadyEvent.Header.SignalState, 0);
    EXPECT_NE(context.InterfaceName.Buffer, nullptr);
    test.pnp.Remove(*port.Node());
  });
}

} // namespace
} // namespace drivertest

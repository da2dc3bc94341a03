// The test bench of the driver's tests: one machine with the USB bus and the PnP manager, into
// which a test plugs devices served by the real driver image (TK_DRIVER_IMAGE), drives their PnP
// requests, looks at the driver's DEVICE_CONTEXT and opens handles as an application does.
//
//   fixture::DriverFixture bench({.suspendSetting = 1});
//   bench.Run([&] {                                   // the body runs on a PASSIVE_LEVEL thread
//     tk::usb::HubPort& port = bench.PlugAndStart();  // the loopback device, started
//     EXPECT_EQ(bench.Context().PnpState, StateWorking);
//     tk::Handle pipe = bench.Open(u"\\PIPE0");
//     ...
//     bench.application.Close(pipe);
//     bench.UnplugAll();                              // every device taken down by the PnP manager
//   });                                               // then the teardown's leak checks, asserted
//
// Everything but the constructor and the accessors must be called from a thread of a run. The
// fixture remembers the port plugged last; Context(), Node() and Port() without an argument
// mean that one.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "driver.h"
#include "platform/bench/machine.h"
#include "platform/io/application.h"
#include "platform/pnp/pnp_manager.h"
#include "platform/rtl/registry.h"
#include "platform/usb/default_device.h"
#include "platform/usb/descriptor_builder.h"
#include "platform/usb/hub_port.h"
#include "platform/usb/usb_bus.h"

namespace fixture {

// The class of the interface the driver registers, as applications know it.
inline constexpr GUID kInterfaceClass = {
    0x088DB354, 0x111F, 0x11DB, {0x98, 0x04, 0xB6, 0x22, 0xA1, 0xEF, 0x54, 0x92}};

// Where the driver reads its one setting, and the setting's name.
inline constexpr std::u16string_view kParametersKey =
    u"\\REGISTRY\\Machine\\System\\CurrentControlSet\\SERVICES\\Morvalquentis\\Parameters";
inline constexpr std::u16string_view kSuspendValueName = u"MorvalquentisEnable";

// Statuses of the platform that the driver's own declarations do not name.
inline constexpr NTSTATUS kStatusObjectNameExists = static_cast<NTSTATUS>(0x40000000);

inline constexpr std::int64_t kMillisecond = 10'000;
inline constexpr std::int64_t kSecond = 1000 * kMillisecond;

struct FixtureConfig {
  std::uint64_t seed = 1;
  tk::KernelLevel kernelLevel = tk::KernelLevel::WindowsXp;
  // Written as the REG_DWORD "MorvalquentisEnable" before anything runs; absent when empty.
  std::optional<std::uint32_t> suspendSetting;
};

// The default device's configuration (one interface: bulk IN 0x81, bulk OUT 0x02, interrupt
// IN 0x83), as a builder, so that a test can change one thing of it.
tk::usb::DescriptorBuilder DefaultConfiguration();
// A device model with `deviceDescriptor` (the default device's when empty) and `configuration`
// as its only configuration, and no endpoint behaviours: enough for a start, not for transfers.
std::unique_ptr<tk::usb::UsbDevice> DeviceWithDescriptors(tk::usb::Bytes configuration,
                                                          tk::usb::Bytes deviceDescriptor = {});

// The functional device object the driver attached above the port's physical device object,
// and its extension; the port's device must have been added.
PDEVICE_OBJECT FunctionalDeviceOf(const tk::usb::HubPort& port);
DEVICE_CONTEXT& ContextOf(const tk::usb::HubPort& port);

// Waits `duration` of virtual time (100 ns units) in the calling thread.
void SleepFor(std::int64_t duration);

// Routines of the loaded driver image that tests call directly, on records the driver made.
struct DriverRoutines {
  LONG (*AddIoRef)(PDEVICE_CONTEXT context);
  LONG (*DropIoRef)(PDEVICE_CONTEXT context);
  NTSTATUS (*QueryRegistryDword)(PCWSTR keyPath, PCWSTR valueName, PULONG value);
  NTSTATUS (*ResetDevice)(PDEVICE_OBJECT functionalDevice);
  NTSTATUS (*AbortOpenPipes)(PDEVICE_OBJECT functionalDevice);
  NTSTATUS (*ReleaseDescriptors)(PDEVICE_OBJECT functionalDevice);
};

class DriverFixture {
 public:
  explicit DriverFixture(FixtureConfig config = {});

  tk::Machine machine;
  tk::usb::UsbBus& usb;
  tk::PnpManager& pnp;
  tk::Registry& registry;
  tk::Application application;
  // The behaviours of the default device plugged last by Plug() or PlugAndStart(); null for
  // any other device.
  tk::usb::Loopback* loopback = nullptr;
  tk::usb::InterruptEvents* events = nullptr;

  // Runs `body` on a thread of the machine, then tears the machine down: both must complete,
  // the teardown with no leak of pool, requests, MDLs, device objects, timers or work items.
  void Run(const std::function<void()>& body);

  // Plugs a device in with the driver image and lets the PnP manager add it; expects AddDevice
  // to succeed. Without an argument, the default loopback device.
  tk::usb::HubPort& Plug();
  tk::usb::HubPort& Plug(std::unique_ptr<tk::usb::UsbDevice> device);
  // The same without expecting anything: the load or AddDevice may fail (see Node().state).
  tk::usb::HubPort& PlugAnyway(std::unique_ptr<tk::usb::UsbDevice> device);
  // Plug, then the start, which must succeed.
  tk::usb::HubPort& PlugAndStart();
  tk::usb::HubPort& PlugAndStart(std::unique_ptr<tk::usb::UsbDevice> device);

  tk::usb::HubPort& Port();
  tk::DeviceNode& Node();
  DEVICE_CONTEXT& Context();
  PDEVICE_OBJECT FunctionalDevice();

  // The link name of the one enabled interface of the driver's class (empty, with a failure,
  // when there is not exactly one).
  std::u16string Link();
  // Opens the interface's link name followed by `name` ("" for the whole device, "\\PIPE0" for
  // pipe 0); expects the open to succeed.
  tk::Handle Open(std::u16string_view name = u"");

  // The driver image's routines; the driver must be loaded (a device of it added).
  DriverRoutines Routines();
  PDRIVER_OBJECT DriverObject();

  // Takes every device still on the bus away as an unplug does, and waits until the PnP
  // manager has removed them all. Close the handles first: a removal after a surprise removal
  // waits for the last one.
  void UnplugAll();

 private:
  tk::usb::HubPort* last_ = nullptr;
};

} // namespace fixture

/*
 * Builds device models from descriptors, plugs them into a simulated machine with the driver
 * image, and reads the driver's state back from the resulting device objects. Plugging yields the
 * port from which the driver's context is reached, while its routines and driver object come from
 * the loaded image, so both need a device to have been plugged first. The checks are gtest
 * expectations that record a failure and let the caller go on.
 */
#include "tests/driver/support/driver_bench.h"

#include <gtest/gtest.h>

#include "tests/support/expect.h"
#include "tests/support/wait_for.h"

namespace drivertest {

std::unique_ptr<tk::usb::UsbDevice> DeviceWithConfiguration(tk::usb::Bytes configuration) {
  auto device = std::make_unique<tk::usb::UsbDevice>(
      tk::usb::Speed::High, tk::usb::BuildDeviceDescriptor(tk::usb::DeviceDescriptorFields{}));
  device->AddConfiguration(std::move(configuration));
  return device;
}

tk::usb::DescriptorBuilder DefaultConfiguration() {
  using tk::usb::DefaultDevice;
  using tk::usb::EndpointType;
  tk::usb::DescriptorBuilder builder;
  builder.Interface(0)
      .Endpoint(DefaultDevice::kBulkIn, EndpointType::Bulk, DefaultDevice::kBulkPacketSize)
      .Endpoint(DefaultDevice::kBulkOut, EndpointType::Bulk, DefaultDevice::kBulkPacketSize)
      .Endpoint(DefaultDevice::kInterruptIn, EndpointType::Interrupt,
                DefaultDevice::kInterruptPacketSize, DefaultDevice::kInterruptInterval);
  return builder;
}

// The references are bound to components of `machine`, so `machine` has to stay declared ahead of
// them: members are initialised in declaration order.
Bench::Bench(tk::MachineConfig config)
    : machine(config), usb(machine.Component<tk::usb::UsbBus>()),
      pnp(machine.Component<tk::PnpManager>()) {}

tk::usb::HubPort& Bench::Plug(std::unique_ptr<tk::usb::UsbDevice> device) {
  tk::usb::HubPort& port = usb.Plug(std::move(device), TK_DRIVER_IMAGE);
  EXPECT_EQ(port.Node()->state, tk::DeviceNodeState::Added) << port.Node()->loadError;
  return port;
}

tk::usb::HubPort& Bench::PlugDefault() {
  tk::usb::HubPort& port = Plug(tk::usb::MakeDefaultDevice().device);
  EXPECT_TRUE(NT_SUCCESS(pnp.Start(*port.Node())));
  return port;
}

// The teardown runs even when the run did not complete, because EXPECT_TRUE does not return; one
// call can report both failures.
void Bench::RunClean(std::function<void()> body) {
  EXPECT_TRUE(tk::RanToCompletion(machine.Run(std::move(body))));
  EXPECT_TRUE(tk::RanToCompletion(machine.TearDown()));
}

void SleepFor(std::int64_t duration) { EXPECT_EQ(support::WaitFor(duration), STATUS_TIMEOUT); }

DEVICE_CONTEXT& ContextOf(const tk::usb::HubPort& port) {
  PDEVICE_OBJECT functional = port.PhysicalDevice()->AttachedDevice;
  return *static_cast<DEVICE_CONTEXT*>(functional->DeviceExtension);
}

// With two enabled interfaces the expectation fails but the first link is still returned; only an
// empty list gives an empty name.
std::u16string OnlyLink(tk::Application& application) {
  auto links = application.EnumerateInterfaces(DEVICE_INTERFACE_GUID);
  EXPECT_EQ(links.size(), 1u);
  return links.empty() ? std::u16string() : links.front();
}

namespace {

tk::LoadedDriver& LoadedDriverOf(Bench& bench) {
  tk::LoadedDriver* driver = bench.pnp.FindDriver(u"Morvalquentis");
  EXPECT_NE(driver, nullptr) << "the driver is not loaded";
  return *driver;
}

// `Routine` is deduced from the field passed in, so the address is cast to that field's pointer
// type. The symbol encodes the parameter types, so a field's signature and its mangled name must
// change together.
template <class Routine>
void Resolve(tk::LoadedDriver& driver, const char* symbol, Routine& routine) {
  routine = reinterpret_cast<Routine>(driver.image->Symbol(symbol));
  EXPECT_NE(routine, nullptr) << "the driver image has no " << symbol;
}

} // namespace

DriverRoutines RoutinesOf(Bench& bench) {
  tk::LoadedDriver& driver = LoadedDriverOf(bench);
  DriverRoutines routines{};
  // The driver's C++ names as the Itanium ABI mangles them, alike in both builds.
  Resolve(driver, "_Z8AddIoRefP15_DEVICE_CONTEXT", routines.AddIoRef);
  Resolve(driver, "_Z9DropIoRefP15_DEVICE_CONTEXT", routines.DropIoRef);
  Resolve(driver, "_Z18QueryRegistryDwordPKwS0_Pj", routines.QueryRegistryDword);
  Resolve(driver, "_Z11ResetDeviceP14_DEVICE_OBJECT", routines.ResetDevice);
  Resolve(driver, "_Z14AbortOpenPipesP14_DEVICE_OBJECT", routines.AbortOpenPipes);
  return routines;
}

PDRIVER_OBJECT DriverObjectOf(Bench& bench) { return LoadedDriverOf(bench).driverObject; }

} // namespace drivertest

/*
 * Sets up the machine a driver test runs on, plugs device models into its USB bus with the driver
 * image, and reaches into the loaded driver for its device context and routines. Plug hands back a
 * port, whose node takes the PnP requests and whose physical device leads ContextOf to the
 * driver's record. Every check here is an EXPECT, so a failure is recorded and the helper carries
 * on. RoutinesOf and DriverObjectOf both go through LoadedDriverOf, so they need the driver loaded
 * first.
 */
#include "tests/driver/support/driver_machine.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "platform/io/device_table.h"
#include "platform/rtl/registry.h"
#include "tests/support/expect.h"
#include "tests/support/program_images.h"
#include "tests/support/seeds.h"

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
  // The order of the endpoints sets the pipe numbers tests use: bulk IN is pipe 0, bulk OUT pipe
  // 1, interrupt IN pipe 2, as GatedDevice also notes.
  builder.Interface(0)
      .Endpoint(DefaultDevice::kBulkIn, EndpointType::Bulk, DefaultDevice::kBulkPacketSize)
      .Endpoint(DefaultDevice::kBulkOut, EndpointType::Bulk, DefaultDevice::kBulkPacketSize)
      .Endpoint(DefaultDevice::kInterruptIn, EndpointType::Interrupt,
                DefaultDevice::kInterruptPacketSize, DefaultDevice::kInterruptInterval);
  return builder;
}

namespace {

// A machine left on the default seed runs on the seed chosen for the whole run (seeds.h); one
// that names no cache of images takes the program's.
tk::MachineConfig WithProgramDefaults(tk::MachineConfig config) {
  // Only the value is compared, so a test that names the default seed explicitly is also moved to
  // the run's seed.
  if (config.seed == tk::MachineConfig{}.seed)
    config.seed = support::TheSeed();
  if (config.images == nullptr)
    config.images = &support::ProgramImages();
  return config;
}

} // namespace

// The two references point into the machine, so it must stay the first member declared: members
// are initialised in that order.
DriverMachine::DriverMachine(tk::MachineConfig config)
    : machine(WithProgramDefaults(config)), usb(machine.Component<tk::usb::UsbBus>()),
      pnp(machine.Component<tk::PnpManager>()) {}

tk::usb::HubPort& DriverMachine::Plug(std::unique_ptr<tk::usb::UsbDevice> device) {
  tk::usb::HubPort& port = usb.Plug(std::move(device), TK_DRIVER_IMAGE);
  // The load error is printed with the failure because the port is returned all the same, with its
  // node in whatever state it reached.
  EXPECT_EQ(port.Node()->state, tk::DeviceNodeState::Added) << port.Node()->loadError;
  return port;
}

tk::usb::HubPort& DriverMachine::PlugDefault() {
  tk::usb::HubPort& port = Plug(tk::usb::MakeDefaultDevice().device);
  EXPECT_TRUE(NT_SUCCESS(pnp.Start(*port.Node())));
  return port;
}

void DriverMachine::RunClean(std::function<void()> body) {
  EXPECT_TRUE(tk::RanToCompletion(machine.Run(std::move(body))));
  // The teardown runs even when the body did not complete, so a single run can report both
  // failures.
  EXPECT_TRUE(tk::RanToCompletion(machine.TearDown()));
}

void SetSuspendValue(tk::Machine& machine, ULONG value) {
  machine.Component<tk::Registry>().SetDword(kParametersKey, kSuspendValueName, value);
}

DEVICE_CONTEXT& ContextOf(const tk::usb::HubPort& port) {
  // The driver's device object is the top of the stack, above a lower filter if there is one.
  PDEVICE_OBJECT functional = tk::TopOfStack(port.PhysicalDevice());
  // The extension is untyped: with another driver's device attached on top of the driver's, this
  // cast would read that driver's memory as a DEVICE_CONTEXT.
  return *static_cast<DEVICE_CONTEXT*>(functional->DeviceExtension);
}

std::u16string OnlyLink(tk::Application& application) {
  auto links = application.EnumerateInterfaces(DEVICE_INTERFACE_GUID);
  EXPECT_EQ(links.size(), 1u);
  // No link gives an empty string, and several give the first; both have already been recorded as
  // a failure.
  return links.empty() ? std::u16string() : links.front();
}

std::u16string PipeNameOf(unsigned index) {
  char name[16];
  // The buffer holds 15 characters and the terminator, and a longer name would be cut there. The
  // widening below copies char by char, which is right for ASCII only.
  std::snprintf(name, sizeof name, PIPE_NAME_FORMAT, index);
  return std::u16string(name, name + std::strlen(name));
}

std::size_t ServiceCallsSince(const tk::Trace& trace, std::size_t from, std::string_view service) {
  // The ": " in front makes the whole service name match: "CallDriver" does not count a line that
  // ends in ": IofCallDriver".
  const std::string suffix = ": " + std::string(service);
  std::size_t calls = 0;
  for (std::size_t i = from; i < trace.Lines().size(); ++i)
    calls += trace.Lines()[i].ends_with(suffix);
  return calls;
}

tk::LoadedDriver& LoadedDriverOf(DriverMachine& test) {
  tk::LoadedDriver* driver = test.pnp.FindDriver(u"Morvalquentis");
  EXPECT_NE(driver, nullptr) << "the driver is not loaded";
  return *driver;
}

namespace {

template <class Routine>
void Resolve(tk::LoadedDriver& driver, const char* symbol, Routine& routine) {
  // The cast takes its type from the DriverRoutines field. The mangled name covers the parameters
  // but not the return type, so a changed return type still resolves and the field must be kept in
  // step by hand.
  routine = reinterpret_cast<Routine>(driver.image->Symbol(symbol));
  EXPECT_NE(routine, nullptr) << "the driver image has no " << symbol;
}

} // namespace

DriverRoutines RoutinesOf(DriverMachine& test) {
  tk::LoadedDriver& driver = LoadedDriverOf(test);
  DriverRoutines routines{};
  // The driver's C++ names as the Itanium ABI mangles them, alike in both builds.
  Resolve(driver, "_Z8AddIoRefP15_DEVICE_CONTEXT", routines.AddIoRef);
  Resolve(driver, "_Z9DropIoRefP15_DEVICE_CONTEXT", routines.DropIoRef);
  // PKw is a pointer to const wchar_t, S0_ repeats that type for the second parameter, and Pj is a
  // pointer to unsigned int. A changed parameter list changes the symbol, and this string with it.
  Resolve(driver, "_Z18QueryRegistryDwordPKwS0_Pj", routines.QueryRegistryDword);
  Resolve(driver, "_Z11ResetDeviceP14_DEVICE_OBJECT", routines.ResetDevice);
  Resolve(driver, "_Z14AbortOpenPipesP14_DEVICE_OBJECT", routines.AbortOpenPipes);
  Resolve(driver, "_Z17SubmitIdleRequestP15_DEVICE_CONTEXT", routines.SubmitIdleRequest);
  Resolve(driver, "_Z24IdleNotificationCallbackPv", routines.IdleNotificationCallback);
  return routines;
}

PDRIVER_OBJECT DriverObjectOf(DriverMachine& test) { return LoadedDriverOf(test).driverObject; }

} // namespace drivertest

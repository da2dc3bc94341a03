/*
 * Runs the driver image on devices plugged into a simulated machine and gives tests its device
 * objects, context, routines and handles. The Plug overloads go through PlugAnyway, which stores
 * the port that Port() returns; Node(), Context() and FunctionalDevice() start from Port(), so
 * they follow the latest plug. The registry setting is written at construction, ahead of any plug.
 * Tests plug and start within Run, close their handles, then call UnplugAll before the body
 * returns and the machine is torn down.
 */
#include "tests/driver/support/driver_fixture.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/bench/expect.h"

namespace fixture {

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

std::unique_ptr<tk::usb::UsbDevice> DeviceWithDescriptors(tk::usb::Bytes configuration,
                                                          tk::usb::Bytes deviceDescriptor) {
  if (deviceDescriptor.empty())
    deviceDescriptor = tk::usb::BuildDeviceDescriptor(tk::usb::DeviceDescriptorFields{});
  auto device = std::make_unique<tk::usb::UsbDevice>(tk::usb::Speed::High,
                                                      std::move(deviceDescriptor));
  device->AddConfiguration(std::move(configuration));
  return device;
}

PDEVICE_OBJECT FunctionalDeviceOf(const tk::usb::HubPort& port) {
  PDEVICE_OBJECT functional = port.PhysicalDevice()->AttachedDevice;
  EXPECT_NE(functional, nullptr) << "no driver is attached to port " << port.Number();
  return functional;
}

DEVICE_CONTEXT& ContextOf(const tk::usb::HubPort& port) {
  return *static_cast<DEVICE_CONTEXT*>(FunctionalDeviceOf(port)->DeviceExtension);
}

void SleepFor(std::int64_t duration) {
  KEVENT never;
  KeInitializeEvent(&never, NotificationEvent, FALSE);
  LARGE_INTEGER timeout;
  // The event is never signalled, so the wait can end only by its timeout. A negative value is a
  // relative time: 5 * kMillisecond gives -50000, which is 5 ms from now, whereas a positive one
  // would be an absolute system time.
  timeout.QuadPart = -duration;
  EXPECT_EQ(KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, &timeout), STATUS_TIMEOUT);
}

namespace {

tk::MachineConfig MachineConfigOf(const FixtureConfig& config) {
  tk::MachineConfig machine;
  machine.seed = config.seed;
  machine.kernelLevel = config.kernelLevel;
  return machine;
}

} // namespace

DriverFixture::DriverFixture(FixtureConfig config)
    : machine(MachineConfigOf(config)), usb(machine.Component<tk::usb::UsbBus>()),
      pnp(machine.Component<tk::PnpManager>()), registry(machine.Component<tk::Registry>()),
      application(machine) {
  // Tests the optional, not the number, so a setting of 0 is written as a DWORD 0; only an unset
  // one writes nothing.
  if (config.suspendSetting)
    registry.SetDword(kParametersKey, kSuspendValueName, *config.suspendSetting);
}

void DriverFixture::Run(const std::function<void()>& body) {
  EXPECT_TRUE(tk::RanToCompletion(machine.Run(body)));
  EXPECT_TRUE(tk::RanToCompletion(machine.TearDown()));
}

tk::usb::HubPort& DriverFixture::PlugAnyway(std::unique_ptr<tk::usb::UsbDevice> device) {
  last_ = &usb.Plug(std::move(device), TK_DRIVER_IMAGE);
  return *last_;
}

tk::usb::HubPort& DriverFixture::Plug(std::unique_ptr<tk::usb::UsbDevice> device) {
  // Cleared ahead of the plug so that they do not keep pointing at an earlier device's behaviours.
  loopback = nullptr;
  events = nullptr;
  tk::usb::HubPort& port = PlugAnyway(std::move(device));
  EXPECT_EQ(port.Node()->state, tk::DeviceNodeState::Added)
      << port.Node()->loadError << ", AddDevice 0x" << std::hex << port.Node()->addDeviceStatus;
  return port;
}

tk::usb::HubPort& DriverFixture::Plug() {
  tk::usb::DefaultDevice model = tk::usb::MakeDefaultDevice();
  tk::usb::HubPort& port = Plug(std::move(model.device));
  // Set only now, since the overload called above has just nulled both. Only `device` was moved
  // out of `model`, so these fields are still readable.
  loopback = model.loopback;
  events = model.events;
  return port;
}

tk::usb::HubPort& DriverFixture::PlugAndStart() {
  tk::usb::HubPort& port = Plug();
  EXPECT_EQ(pnp.Start(*port.Node()), STATUS_SUCCESS);
  return port;
}

tk::usb::HubPort& DriverFixture::PlugAndStart(std::unique_ptr<tk::usb::UsbDevice> device) {
  tk::usb::HubPort& port = Plug(std::move(device));
  EXPECT_EQ(pnp.Start(*port.Node()), STATUS_SUCCESS);
  return port;
}

tk::usb::HubPort& DriverFixture::Port() {
  EXPECT_NE(last_, nullptr) << "no device was plugged";
  return *last_;
}

tk::DeviceNode& DriverFixture::Node() { return *Port().Node(); }

DEVICE_CONTEXT& DriverFixture::Context() { return ContextOf(Port()); }

PDEVICE_OBJECT DriverFixture::FunctionalDevice() { return FunctionalDeviceOf(Port()); }

std::u16string DriverFixture::Link() {
  std::vector<std::u16string> links = application.EnumerateInterfaces(kInterfaceClass);
  EXPECT_EQ(links.size(), 1u) << "enabled interfaces of the driver's class";
  // Two or more links give an empty name too, so a test does not go on with an arbitrary one.
  return links.size() == 1 ? links.front() : std::u16string();
}

tk::Handle DriverFixture::Open(std::u16string_view name) {
  tk::OpenResult opened = application.Open(Link() + std::u16string(name));
  EXPECT_EQ(opened.status, STATUS_SUCCESS) << "opening the interface's name + \"" << 
      std::string(name.begin(), name.end()) << "\"";
  return opened.handle;
}

namespace {

template <class Routine>
void Resolve(tk::LoadedDriver& driver, const char* symbol, Routine& routine) {
  routine = reinterpret_cast<Routine>(driver.image->Symbol(symbol));
  EXPECT_NE(routine, nullptr) << "the driver image has no " << symbol;
}

} // namespace

DriverRoutines DriverFixture::Routines() {
  tk::LoadedDriver* driver = pnp.FindDriver(u"Morvalquentis");
  EXPECT_NE(driver, nullptr) << "the driver is not loaded";
  DriverRoutines routines{};
  // EXPECT_NE does not leave the function, so a missing driver returns here with every routine
  // null.
  if (driver == nullptr)
    return routines;
  // The driver's C++ names as the Itanium ABI mangles them, the same for both builds.
  Resolve(*driver, "_Z8AddIoRefP15_DEVICE_CONTEXT", routines.AddIoRef);
  Resolve(*driver, "_Z9DropIoRefP15_DEVICE_CONTEXT", routines.DropIoRef);
  // 18 is the length of the name, PKw a pointer to const wchar_t, S0_ the same type again for the
  // second parameter, and Pj a pointer to unsigned int. A changed parameter type in the driver
  // changes the symbol, and this string must follow.
  Resolve(*driver, "_Z18QueryRegistryDwordPKwS0_Pj", routines.QueryRegistryDword);
  Resolve(*driver, "_Z11ResetDeviceP14_DEVICE_OBJECT", routines.ResetDevice);
  Resolve(*driver, "_Z14AbortOpenPipesP14_DEVICE_OBJECT", routines.AbortOpenPipes);
  Resolve(*driver, "_Z18ReleaseDescriptorsP14_DEVICE_OBJECT", routines.ReleaseDescriptors);
  return routines;
}

PDRIVER_OBJECT DriverFixture::DriverObject() {
  tk::LoadedDriver* driver = pnp.FindDriver(u"Morvalquentis");
  EXPECT_NE(driver, nullptr) << "the driver is not loaded";
  return driver != nullptr ? driver->driverObject : nullptr;
}

// Every port is unplugged first, then one wait covers all the removals, and the states are checked
// only after it. Nodes already Removed are skipped, so a device the test took down itself is not
// unplugged again.
void DriverFixture::UnplugAll() {
  for (const std::unique_ptr<tk::usb::HubPort>& port : usb.Ports()) {
    tk::DeviceNode* node = port->Node();
    if (node != nullptr && node->state != tk::DeviceNodeState::Removed)
      port->Unplug();
  }
  pnp.WaitUntilIdle();
  for (const std::unique_ptr<tk::usb::HubPort>& port : usb.Ports()) {
    tk::DeviceNode* node = port->Node();
    // A port without a node passes. The message may dereference `node` because gtest evaluates it
    // only when the condition is false, which requires a non-null node.
    EXPECT_TRUE(node == nullptr || node->state == tk::DeviceNodeState::Removed)
        << "device " << node->id << " is " << tk::DeviceNodeStateName(node->state)
        << " after its unplug: is a handle still open?";
  }
}

} // namespace fixture

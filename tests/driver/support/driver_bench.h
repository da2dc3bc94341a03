// A machine with the USB bus and the PnP manager, into which the tests of the driver plug devices
// served by the real driver image, and the small helpers they share.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "driver.h"
#include "platform/io/application.h"
#include "platform/ke/virtual_time.h"
#include "platform/machine/machine.h"
#include "platform/pnp/pnp_manager.h"
#include "platform/usb/default_device.h"
#include "platform/usb/descriptor_builder.h"
#include "platform/usb/hub_port.h"
#include "platform/usb/usb_bus.h"
#include "public.h"

namespace drivertest {

// A device model with the default device's descriptor and `configuration` as its only
// configuration, and no endpoint behaviours: enough for a start, not for transfers.
std::unique_ptr<tk::usb::UsbDevice> DeviceWithConfiguration(tk::usb::Bytes configuration);

// The default device's configuration: one interface, bulk IN 0x81, bulk OUT 0x02, interrupt IN
// 0x83, built so that a test can change one thing of it.
tk::usb::DescriptorBuilder DefaultConfiguration();

class Bench {
 public:
  explicit Bench(tk::MachineConfig config = {});

  tk::Machine machine;
  tk::usb::UsbBus& usb;
  tk::PnpManager& pnp;

  // Plugs the device in with the driver image; the port, whose node has the driver added.
  // From a run's thread.
  tk::usb::HubPort& Plug(std::unique_ptr<tk::usb::UsbDevice> device);
  // Plugs and starts the default device; its port.
  tk::usb::HubPort& PlugDefault();
  // Runs `body` on the machine and expects the run and the machine's teardown (leak checks
  // included) to complete.
  void RunClean(std::function<void()> body);
};

// Waits `duration` (100 ns units) of virtual time in the calling thread context.
void SleepFor(std::int64_t duration);

// The driver's record in the device's functional device object.
DEVICE_CONTEXT& ContextOf(const tk::usb::HubPort& port);

// The link name of the one enabled interface of the driver's class.
std::u16string OnlyLink(tk::Application& application);

// Routines of the loaded driver image that tests call directly, on records the driver made.
struct DriverRoutines {
  LONG (*AddIoRef)(PDEVICE_CONTEXT context);
  LONG (*DropIoRef)(PDEVICE_CONTEXT context);
  NTSTATUS (*QueryRegistryDword)(PCWSTR keyPath, PCWSTR valueName, PULONG value);
  NTSTATUS (*ResetDevice)(PDEVICE_OBJECT functionalDevice);
  NTSTATUS (*AbortOpenPipes)(PDEVICE_OBJECT functionalDevice);
};

// The loaded driver's routines and its driver object; a device of it must have been added.
DriverRoutines RoutinesOf(Bench& bench);
PDRIVER_OBJECT DriverObjectOf(Bench& bench);

} // namespace drivertest

// The platform's bus driver: a driver object of the platform's own that owns the physical device
// object of every device the PnP manager brings up, and answers the requests that reach the
// bottom of a device's stack as a bus driver does. PnP requests it answers itself (start, the
// stop and removal requests with their queries and cancellations, capabilities from the device
// description), letting the device's BusDevice take part; every other PnP request it completes
// with the status it carries, as a bus driver completes what it does not handle. Internal
// control and power requests go to the BusDevice. Its PnP answers it completes in the dispatch
// routine, or pends them and completes them later, as the machine's LowerPnpConfig says.
#pragma once

#include <memory>
#include <vector>

#include "platform/pnp/bus_device.h"
#include "platform/pnp/device_description.h"
#include "platform/pnp/pended_pnp.h"

namespace tk {

class IoManager;
class Machine;

class BusDriver {
 public:
  explicit BusDriver(Machine& machine);
  ~BusDriver();

  BusDriver(const BusDriver&) = delete;
  BusDriver& operator=(const BusDriver&) = delete;

  PDRIVER_OBJECT DriverObject() const { return driver_; }

  // A new physical device object for the device, ready for a function driver to attach to.
  // Null when IoCreateDevice fails, with its status in `status`.
  PDEVICE_OBJECT CreatePhysicalDevice(const DeviceDescription& description, NTSTATUS& status);
  // Deletes it once the device has left the bus and its removal is done.
  void DeletePhysicalDevice(PDEVICE_OBJECT physicalDevice);

  // The description a physical device object of this bus was created from.
  static const DeviceDescription& DescriptionOf(PDEVICE_OBJECT physicalDevice);

  // Completes a PnP request that reached the bottom with `status`, now or later.
  NTSTATUS CompletePnp(PIRP irp, NTSTATUS status);

 private:
  Machine& machine_;
  IoManager& io_;
  PendedPnp pended_;
  PDRIVER_OBJECT driver_;
  // The part of a device whose bus adds nothing of its own.
  BusDevice plainBus_;
  std::vector<std::unique_ptr<DeviceDescription>> descriptions_;
};

} // namespace tk

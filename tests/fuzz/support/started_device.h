// A target's device: plugged into the machine's bus with the real driver and started, and at the
// end taken off the bus, after which the driver must have unloaded with its last device.
#pragma once

#include <memory>
#include <utility>

#include "platform/machine/machine.h"
#include "platform/pnp/pnp_manager.h"
#include "platform/usb/hub_port.h"
#include "platform/usb/usb_bus.h"
#include "platform/usb/usb_device.h"
#include "tests/fuzz/require.h"

namespace fuzz {

inline tk::usb::HubPort& PlugStarted(tk::Machine& machine, std::unique_ptr<tk::usb::UsbDevice> device) {
  tk::usb::HubPort& port = machine.Component<tk::usb::UsbBus>().Plug(std::move(device), TK_DRIVER_IMAGE);
  REQUIRE(port.Node()->state == tk::DeviceNodeState::Added);
  REQUIRE(NT_SUCCESS(machine.Component<tk::PnpManager>().Start(*port.Node())));
  return port;
}

inline void UnplugAndUnload(tk::Machine& machine, tk::usb::HubPort& port) {
  tk::PnpManager& pnp = machine.Component<tk::PnpManager>();
  port.Unplug();
  pnp.WaitUntilIdle();
  REQUIRE(pnp.FindDriver(u"Morvalquentis") == nullptr);
}

} // namespace fuzz

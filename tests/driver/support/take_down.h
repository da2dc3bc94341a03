// Takes a device down the way its leaving the bus does, from whatever PnP state it is in, once
// the test has closed its handles: the PnP manager sends what that state calls for, and the
// device must end up removed.
#pragma once

#include "platform/pnp/pnp_manager.h"
#include "platform/usb/hub_port.h"

namespace drivertest {

void TakeDown(tk::PnpManager& pnp, tk::usb::HubPort& port);

} // namespace drivertest

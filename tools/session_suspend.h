// The session's selective suspend, for a run with the driver's setting on: every handle closed,
// the device goes idle; about 5 seconds later the driver's check hands the hub its idle
// request, the hub calls the driver back, and the callback powers the device down, which
// suspends the port. Then the device comes back: through a create, or, when it declares remote
// wakeup, through its own wake signal. Each step carries its virtual time.
#pragma once

#include <string>

#include "platform/io/application.h"
#include "platform/usb/default_device.h"
#include "platform/usb/hub_port.h"
#include "tools/session_log.h"

namespace tk {
class Machine;
}

namespace tk::session {

// From the session's thread, with no handle open on the device. Returns whether the device
// went to sleep and came back as the driver must make it.
bool ShowSelectiveSuspend(Machine& machine, SessionLog& log, usb::HubPort& port, Application& app,
                          const std::u16string& link, usb::RemoteWakeup wake);

} // namespace tk::session

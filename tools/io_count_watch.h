// The driver's outstanding-I/O count of a device, watched on the machine's timeline for as
// long as its device object lives.
#pragma once

#include <string>

#include "wdm/wdm.h"

namespace tk {
class Timeline;
}

namespace tk::session {

// `device` is the driver's functional device object; the counter is named after `name`.
void WatchIoCount(Timeline& timeline, PDEVICE_OBJECT device, const std::string& name);

} // namespace tk::session

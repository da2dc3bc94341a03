// What the platform knows of a device when it appears on a bus: the instance path that names it
// and its interfaces, the driver that serves it, the capabilities its bus reports, and the bus's
// own part in answering for it.
#pragma once

#include <cstdint>
#include <string>

#include "wdm/wdm.h"
#include "wdm/io.h"

namespace tk {

class BusDevice;

struct DeviceDescription {
  std::u16string instancePath = u"USB\\VID_0547&PID_1002\\5&1A2B3C4D&0&1";
  // The function driver's image and its service key's name; devices of one service share one
  // load of the image.
  std::string image;
  std::u16string service = u"Morvalquentis";
  // What the bus driver reports for IRP_MN_QUERY_CAPABILITIES, Size and Version excepted.
  DEVICE_CAPABILITIES capabilities{};
  // DO_POWER_PAGABLE on the physical device object, which the drivers above must inherit.
  bool powerPagable = true;
  // The bus's part, not owned; null for a device the bus driver answers for alone.
  BusDevice* busDevice = nullptr;
  // The id of the device node whose child this device is in the device tree (its bus), 0 for
  // a child of the root. The power manager's system transitions follow the tree.
  std::uint32_t parentNode = 0;
};

} // namespace tk

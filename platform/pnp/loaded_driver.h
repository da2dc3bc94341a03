#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "platform/pnp/driver_image.h"
#include "wdm/wdm.h"
#include "wdm/io.h"

namespace tk {

// A loaded function driver: one image load, one driver object, shared by the devices of its
// service.
struct LoadedDriver {
  std::u16string service;
  std::string name; // the service's name for reports
  std::unique_ptr<DriverImage> image;
  PDRIVER_OBJECT driverObject = nullptr;
  std::u16string serviceKeyName; // the storage of DriverExtension->ServiceKeyName
  std::size_t devices = 0;
};

} // namespace tk

// The driver images of a test program, mapped once for all its machines: each later load of an
// image takes the mapped copy back with its globals as a fresh copy has them
// (platform/pnp/driver_image_cache.h). A program that runs thousands of machines one after
// another, a sweep of seeds or of preemption points, names it in their configuration. A fresh
// copy for every machine lands at a new address, and the address sanitizer keeps the call stack
// of every allocation it has seen until the process ends: through the driver's code each copy's
// stacks are new ones, so such a program grew by tens of megabytes a seed until the 32-bit
// address space ran out. The machines must run on one thread.
#pragma once

#include "platform/pnp/driver_image_cache.h"

namespace support {

inline tk::DriverImageCache& ProgramImages() {
  static tk::DriverImageCache images;
  return images;
}

} // namespace support

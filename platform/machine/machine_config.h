#pragma once

#include <cstdint>

#include "platform/ke/scheduler.h"
#include "platform/pnp/lower_pnp.h"

namespace tk {

class DriverImageCache;
class FiberStackCache;

// The kernel version the machine poses as, for IoIsWdmVersionAvailable.
enum class KernelLevel : std::uint8_t { Windows98, WindowsMe, Windows2000, WindowsXp };

// The highest WDM minor version (major 1) the level offers: 0x00, 0x05, 0x10, 0x20.
std::uint8_t WdmMinorVersion(KernelLevel level);

struct MachineConfig {
  // Every choice of the run comes from it: same seed and scenario, same run.
  std::uint64_t seed = 1;
  KernelLevel kernelLevel = KernelLevel::WindowsXp;
  bool trace = true;
  SchedulingPolicy policy = SchedulingPolicy::Random;
  RunLimits limits{};
  // Where the PnP manager takes its driver images from: kept copies, reset to fresh globals, for
  // a caller that runs many machines one after another (see DriverImageCache); none maps a
  // fresh copy for every load.
  DriverImageCache* images = nullptr;
  // Where the scheduler keeps the stacks of ended contexts, for the same kind of caller: the
  // machines before this one left theirs there (see FiberStackCache); none keeps them for this
  // machine's own contexts alone.
  FiberStackCache* stacks = nullptr;
  // How the lower drivers of every device answer its PnP requests (see lower_pnp.h).
  LowerPnpConfig lowerPnp{};
};

} // namespace tk

#pragma once

#include <cstdint>

#include "platform/ke/scheduler.h"

namespace tk {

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
};

} // namespace tk

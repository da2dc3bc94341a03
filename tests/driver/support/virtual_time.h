// Virtual time in the driver's tests: the platform's units (100 ns counts), and a wait for some
// of it in the calling thread context.
#pragma once

#include <cstdint>

#include "platform/ke/virtual_time.h"

namespace drivertest {

using tk::kMicrosecond;
using tk::kMillisecond;
using tk::kSecond;

// Waits `duration` of virtual time in the calling thread context; the wait must time out.
void SleepFor(std::int64_t duration);

} // namespace drivertest

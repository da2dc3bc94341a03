// Letting virtual time pass on a machine's thread.
#pragma once

#include <cstdint>

#include "wdm/wdm.h"

namespace support {

// Waits `duration` (100 ns units, see platform/ke/virtual_time.h) in the calling thread, on an
// event that nothing sets; the wait's status, STATUS_TIMEOUT when the time passed.
NTSTATUS WaitFor(std::int64_t duration);

} // namespace support

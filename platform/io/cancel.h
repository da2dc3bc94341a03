#pragma once

#include <cstdint>

#include "wdm/wdm.h"
#include "wdm/io.h"

namespace tk {

// What the application's CancelIoEx does with a request it issued: IoCancelIrp's work, except
// that a request that completed and went away in the meantime is simply not cancelled. The id
// tells the request from a later one at the same address.
bool CancelIfStillLive(PIRP irp, std::uint32_t id);

} // namespace tk

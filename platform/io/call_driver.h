#pragma once

#include "wdm/wdm.h"
#include "wdm/io.h"

namespace tk {

// What IofCallDriver does after its entry checks, shared with PoCallDriver: the next location
// becomes current (0x35 when there is none), the device object goes into it, and the device's
// dispatch routine runs under the verifier's eye. The caller has called EnterService and
// checked the IRQL.
NTSTATUS CallDriverCore(PDEVICE_OBJECT device, PIRP irp, const char* service);

} // namespace tk

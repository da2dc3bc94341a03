#pragma once

#include "wdm/wdm.h"
#include "wdm/io.h"

namespace tk {

// How a dispatch routine's return is checked against the pending mark of its location.
enum class CallCheck : unsigned char {
  Full,
  // The power manager queued the request behind another and marked its location pending for
  // the caller, who saw STATUS_PENDING: the mark is not the dispatch routine's own, so whether
  // it marked the request is not known, and a synchronous completion is no fault.
  MarkedByPowerManager,
};

// What IofCallDriver does after its entry checks, shared with PoCallDriver: the next location
// becomes current (0x35 when there is none), the device object goes into it, and the device's
// dispatch routine runs under the verifier's eye. The caller has called EnterService and
// checked the IRQL.
NTSTATUS CallDriverCore(PDEVICE_OBJECT device, PIRP irp, const char* service,
                        CallCheck check = CallCheck::Full);

} // namespace tk

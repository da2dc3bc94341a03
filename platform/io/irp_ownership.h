#pragma once

#include "platform/io/irp_table.h"

namespace tk {

// A routine disposes of a request it holds once: it passes it on (IofCallDriver) or completes
// it (IofCompleteRequest). Checks that the request is still the caller's to dispose of and
// records that it was, bug checking MULTIPLE_IRP_COMPLETE_REQUESTS (0x44) otherwise: the
// request completed already, its completion is running elsewhere, or the routine that calls
// already passed it on or completed it and no completion routine gave it back since.
void DisposeOfRequest(IrpTable& table, IrpRecord& record, const char* service);

// The request at `irp`, which must be live: a request that is not (freed, or never allocated)
// bug checks 0x44 too, since on the platform that is what handing it on again comes to.
IrpRecord& RequireLiveRequest(IrpTable& table, PIRP irp, const char* service);

} // namespace tk

// What the four kernel levels the machine can pose as do differently where a driver can see it:
// the routines each exports, and the PnP requests each sends on an unplug, after a failed start
// and on a disable. platform/pnp/kernel-levels.md lists them with the platform's documentation
// behind each; the PnP manager and its image loader ask here.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/machine/machine_config.h"

namespace tk {

// "Windows 98", for reports.
const char* KernelLevelTitle(KernelLevel level);

// Whether the level's kernel exports `routine`. The levels before Windows 2000 lack the routines
// that arrived with it; every other routine this kernel offers is exported on every level.
bool ExportedAt(KernelLevel level, std::string_view routine);
// The routines of `imports` that the level does not export: an image importing one does not
// load there.
std::vector<std::string> NotExportedAt(KernelLevel level, std::span<const std::string> imports);

// IRP_MN_SURPRISE_REMOVAL arrived with Windows 2000: on 98 and Me an unplugged device gets
// IRP_MN_REMOVE_DEVICE directly, whatever handles are still open.
enum class UnplugRequests { SurpriseRemovalThenRemoval, RemovalAlone };
UnplugRequests UnplugRequestsAt(KernelLevel level);

// After a failed start, 98 and Me stop the device without a query; 2000 and later send the
// removal.
enum class AfterFailedStart { StopWithoutQuery, Removal };
AfterFailedStart AfterFailedStartAt(KernelLevel level);

// A disable: 98 and Me query a stop and stop the device before the removal; 2000 and later
// query the removal.
enum class DisableRequests { QueryStopStopRemoval, QueryRemoveRemoval };
DisableRequests DisableRequestsAt(KernelLevel level);

} // namespace tk

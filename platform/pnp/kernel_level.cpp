/*
 * Answers what a kernel level offers and does from the level alone, with no state kept. Apart from
 * the titles, each answer turns on the one split that Before2000 makes, so a level it does not
 * name gets the behaviour of Windows 2000 and later.
 */
#include "platform/pnp/kernel_level.h"

#include <algorithm>
#include <array>

namespace tk {
namespace {

bool Before2000(KernelLevel level) {
  return level == KernelLevel::Windows98 || level == KernelLevel::WindowsMe;
}

// Routines whose documentation gives Windows 2000 as the first system that has them: 98 and Me
// do not export them, and a driver importing one does not load there.
constexpr std::array<std::string_view, 4> kSince2000 = {
    "IoAllocateWorkItem", "IoQueueWorkItem", "IoFreeWorkItem", "IoReuseIrp"};

} // namespace

const char* KernelLevelTitle(KernelLevel level) {
  switch (level) {
  case KernelLevel::Windows98:
    return "Windows 98";
  case KernelLevel::WindowsMe:
    return "Windows Me";
  case KernelLevel::Windows2000:
    return "Windows 2000";
  case KernelLevel::WindowsXp:
    return "Windows XP";
  }
  return "?";
}

bool ExportedAt(KernelLevel level, std::string_view routine) {
  // From 2000 on the list is not consulted: any name counts as exported, even one that no kernel
  // has.
  if (!Before2000(level))
    return true;
  return std::find(kSince2000.begin(), kSince2000.end(), routine) == kSince2000.end();
}

std::vector<std::string> NotExportedAt(KernelLevel level, std::span<const std::string> imports) {
  std::vector<std::string> missing;
  for (const std::string& routine : imports) {
    // Order and duplicates of `imports` are kept: {IoReuseIrp, IofCallDriver} gives {IoReuseIrp}
    // on Windows 98 and an empty list on XP.
    if (!ExportedAt(level, routine))
      missing.push_back(routine);
  }
  return missing;
}

UnplugRequests UnplugRequestsAt(KernelLevel level) {
  return Before2000(level) ? UnplugRequests::RemovalAlone
                           : UnplugRequests::SurpriseRemovalThenRemoval;
}

AfterFailedStart AfterFailedStartAt(KernelLevel level) {
  return Before2000(level) ? AfterFailedStart::StopWithoutQuery : AfterFailedStart::Removal;
}

DisableRequests DisableRequestsAt(KernelLevel level) {
  return Before2000(level) ? DisableRequests::QueryStopStopRemoval
                           : DisableRequests::QueryRemoveRemoval;
}

} // namespace tk

// How the lower drivers of a device's stack answer the PnP requests that reach them. The
// platform's bus usually completes each in its dispatch routine, with success; a machine can
// have it pend them instead, as a bus that must ask its hardware does, and can have the PnP
// manager put a lower filter between the bus's physical device object and the function driver,
// which pends them on their way down or answers some itself (see lower_filter.h), so that the
// function driver's waits for its lower drivers and what it returns while they are pending run.
#pragma once

#include <cstdint>

namespace tk {

enum class PnpPending : std::uint8_t {
  Never,  // completed (or passed on) in the dispatch routine
  BySeed, // each request, as the machine's seed chooses: at once, or pended and ended later
  Always, // every request pended and ended later
};

enum class LowerFilterUse : std::uint8_t { None, Inserted };

struct LowerPnpConfig {
  PnpPending bus = PnpPending::Never;
  LowerFilterUse filter = LowerFilterUse::None;
  PnpPending filterPending = PnpPending::Never;
};

} // namespace tk

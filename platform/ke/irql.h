#pragma once

#include <cstdint>

namespace tk {

// An interrupt request level as the x86 kernel numbers them. Each context carries its own; the
// services check the caller's against the levels the platform documents for them.
using Irql = std::uint8_t;

inline constexpr Irql kPassiveLevel = 0;
inline constexpr Irql kApcLevel = 1;
inline constexpr Irql kDispatchLevel = 2;
inline constexpr Irql kHighLevel = 31;

// "PASSIVE_LEVEL", "APC_LEVEL", "DISPATCH_LEVEL" or "IRQL 5": for reports.
const char* IrqlName(Irql irql);

} // namespace tk

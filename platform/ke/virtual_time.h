// Units of virtual time, and how it is written.
//
// The machine's clock counts 100 ns units since boot, as the kernel's interrupt time and its
// timeouts do, so a kernel interval is one of these counts, negated. Tests, benchmarks and the
// session runner speak of time in these units too.
#pragma once

#include <cstdint>
#include <string>

namespace tk {

inline constexpr std::int64_t kMicrosecond = 10;
inline constexpr std::int64_t kMillisecond = 1000 * kMicrosecond;
inline constexpr std::int64_t kSecond = 1000 * kMillisecond;

// "12.3456 ms": four decimals of a millisecond, made from integers so that no rounding of a
// floating-point value can differ between builds. `width` right-aligns the text in that many
// characters.
std::string MillisecondsText(std::int64_t time, int width = 0);

} // namespace tk

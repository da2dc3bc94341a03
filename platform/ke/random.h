#pragma once

#include <cstdint>
#include <span>

namespace tk {

// The machine's one source of choices (xoshiro256**, seeded through splitmix64). It is ours
// rather than <random>'s distributions so that a seed means the same run with every compiler
// and standard library.
class Random {
public:
  explicit Random(std::uint64_t seed);

  std::uint64_t Next();
  // A value in [0, bound); bound must be positive.
  std::uint64_t Below(std::uint64_t bound);
  // Bytes for data (a buffer to write and read back): a stream of 32-bit words seeded by two
  // Next(), as the host stores them (the last one cut short), so that a seed writes the same
  // bytes on every little-endian host.
  void Fill(std::span<std::uint8_t> bytes);

private:
  std::uint64_t state_[4];
};

} // namespace tk

#pragma once

#include <cstdint>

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

private:
  std::uint64_t state_[4];
};

} // namespace tk

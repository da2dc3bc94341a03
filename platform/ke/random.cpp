#include "platform/ke/random.h"

#include <cassert>

namespace tk {
namespace {

std::uint64_t SplitMix64(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

std::uint64_t RotateLeft(std::uint64_t value, int bits) { return (value << bits) | (value >> (64 - bits)); }

} // namespace

Random::Random(std::uint64_t seed) {
  for (std::uint64_t& word : state_)
    word = SplitMix64(seed);
}

std::uint64_t Random::Next() {
  std::uint64_t result = RotateLeft(state_[1] * 5, 7) * 9;
  std::uint64_t shifted = state_[1] << 17;
  state_[2] ^= state_[0];
  state_[3] ^= state_[1];
  state_[1] ^= state_[2];
  state_[0] ^= state_[3];
  state_[2] ^= shifted;
  state_[3] = RotateLeft(state_[3], 45);
  return result;
}

std::uint64_t Random::Below(std::uint64_t bound) {
  assert(bound > 0 && "a choice needs at least one option");
  // Rejection keeps the choice uniform; the loop ends with probability > 1/2 per round.
  std::uint64_t limit = ~std::uint64_t{0} - (~std::uint64_t{0} % bound);
  for (;;) {
    std::uint64_t value = Next();
    if (value < limit)
      return value % bound;
  }
}

} // namespace tk

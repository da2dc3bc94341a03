#include "platform/ke/random.h"

#include <cassert>
#include <cstring>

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

void Random::Fill(std::span<std::uint8_t> bytes) {
  // xoshiro128** seeded from two words of this generator: on an i386 host its 32-bit steps cost
  // a few times less per byte than Next()'s 64-bit ones, and the buffers filled run to 64 KiB.
  const std::uint64_t low = Next();
  const std::uint64_t high = Next();
  std::uint32_t state[4] = {static_cast<std::uint32_t>(low), static_cast<std::uint32_t>(low >> 32),
                            static_cast<std::uint32_t>(high), static_cast<std::uint32_t>(high >> 32)};
  // The one state it cannot leave; as good as impossible, but a stream of zeros would be no data.
  if ((state[0] | state[1] | state[2] | state[3]) == 0)
    state[0] = 1;
  const auto next = [&state] {
    const auto rotate = [](std::uint32_t value, int bits) { return (value << bits) | (value >> (32 - bits)); };
    const std::uint32_t word = rotate(state[1] * 5, 7) * 9;
    const std::uint32_t shifted = state[1] << 9;
    state[2] ^= state[0];
    state[3] ^= state[1];
    state[1] ^= state[2];
    state[0] ^= state[3];
    state[2] ^= shifted;
    state[3] = rotate(state[3], 11);
    return word;
  };
  std::size_t at = 0;
  for (; bytes.size() - at >= sizeof(std::uint32_t); at += sizeof(std::uint32_t)) {
    const std::uint32_t word = next();
    std::memcpy(bytes.data() + at, &word, sizeof word);
  }
  if (at != bytes.size()) {
    const std::uint32_t word = next();
    std::memcpy(bytes.data() + at, &word, bytes.size() - at);
  }
}

} // namespace tk

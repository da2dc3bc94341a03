// A known byte sequence that a source sends and a sink checks: byte i of the stream is a function
// of the seed and i alone, so a skipped, repeated or misplaced byte shows at its offset.
#pragma once

#include <cstdint>

namespace tk::usb {

class Pattern {
 public:
  explicit constexpr Pattern(std::uint32_t seed = 0) : seed_(seed) {}

  constexpr std::uint8_t ByteAt(std::uint64_t offset) const {
    // Mixing the offset's higher bytes in keeps the sequence from repeating every 256 bytes.
    std::uint64_t x = offset * 0x9E3779B97F4A7C15ull + seed_;
    x ^= x >> 29;
    return static_cast<std::uint8_t>(x ^ (x >> 8));
  }

 private:
  std::uint32_t seed_;
};

} // namespace tk::usb

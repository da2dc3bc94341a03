// Bytes for a test to write and find again: they differ from one offset to the next (with a
// period no packet or stage size shares) and, by `seed`, from one message to the next.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace drivertest {

inline std::vector<std::uint8_t> TestData(std::size_t length, std::uint8_t seed = 0) {
  std::vector<std::uint8_t> bytes(length);
  for (std::size_t i = 0; i < length; ++i)
    bytes[i] = static_cast<std::uint8_t>(seed + i * 7 + i / 251);
  return bytes;
}

} // namespace drivertest

// The driver's WMI data block as a WMI consumer reads it: a 32-bit value, then the model name as
// a counted UTF-16 string (its byte length, NUL included, then the characters).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace tk::session {

// What the block must hold for `value`: 26 bytes, the length 20, "Ostrevain" with its NUL.
std::vector<std::uint8_t> ExpectedWmiBlock(std::uint32_t value);

// "value 10000, name length 20, "Ostrevain"", or what is wrong with the bytes.
std::string DescribeWmiBlock(std::span<const std::uint8_t> block);

} // namespace tk::session

/*
 * Builds the expected block and describes a given one from the same offsets, so both agree on the
 * layout; the fields are copied as raw bytes in the machine's own byte order.
 */
#include "tools/wmi_block.h"

#include <cstring>

namespace tk::session {
namespace {

constexpr std::size_t kNameLengthOffset = 4;
constexpr std::size_t kNameOffset = 6;
constexpr char16_t kModelName[] = u"Ostrevain";

} // namespace

std::vector<std::uint8_t> ExpectedWmiBlock(std::uint32_t value) {
  const auto length = static_cast<std::uint16_t>(sizeof kModelName);
  std::vector<std::uint8_t> block(kNameOffset + length);
  std::memcpy(block.data(), &value, sizeof value);
  std::memcpy(block.data() + kNameLengthOffset, &length, sizeof length);
  std::memcpy(block.data() + kNameOffset, kModelName, length);
  return block;
}

std::string DescribeWmiBlock(std::span<const std::uint8_t> block) {
  if (block.size() < kNameOffset)
    return std::to_string(block.size()) + " bytes, too short for a block";
  std::uint32_t value = 0;
  std::uint16_t length = 0;
  std::memcpy(&value, block.data(), sizeof value);
  std::memcpy(&length, block.data() + kNameLengthOffset, sizeof length);
  std::string text = "value " + std::to_string(value) + ", name length " + std::to_string(length);
  // The size check above keeps this subtraction from wrapping. A 26-byte block leaves 20 bytes for
  // the name, so length 20 passes, while 22 or an odd length stops here.
  if (length % 2 != 0 || block.size() - kNameOffset < length)
    return text + ", past the block's end";
  std::string name;
  bool terminated = false;
  for (std::size_t i = 0; i < length / 2; ++i) {
    char16_t character = 0;
    std::memcpy(&character, block.data() + kNameOffset + 2 * i, sizeof character);
    if (character == 0) {
      // True only when the NUL is the last counted character, index 9 for length 20. An earlier
      // NUL also ends the name but leaves this false.
      terminated = i + 1 == length / 2;
      break;
    }
    name.push_back(character < 0x80 ? static_cast<char>(character) : '?');
  }
  return text + ", \"" + name + "\"" + (terminated ? "" : " without its NUL at the end");
}

} // namespace tk::session

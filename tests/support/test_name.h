// A GoogleTest parameter name from words: "pool allocation" becomes "PoolAllocation".
#pragma once

#include <cctype>
#include <string>
#include <string_view>

namespace support {

inline std::string TestNameOf(std::string_view words) {
  std::string name;
  bool upper = true;
  for (char c : words) {
    if (c == ' ') {
      upper = true;
      continue;
    }
    name += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
    upper = false;
  }
  return name;
}

} // namespace support

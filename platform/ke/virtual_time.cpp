/*
 * Splits a count of 100 ns units into whole and fractional milliseconds, so 123456 becomes 12.3456
 * ms, padded on the left.
 */
#include "platform/ke/virtual_time.h"

#include <cstdio>

namespace tk {

std::string MillisecondsText(std::int64_t time, int width) {
  char number[32];
  std::snprintf(number, sizeof number, "%lld.%04lld ms", static_cast<long long>(time / kMillisecond),
                static_cast<long long>(time % kMillisecond));
  char text[48];
  std::snprintf(text, sizeof text, "%*s", width, number);
  return text;
}

} // namespace tk

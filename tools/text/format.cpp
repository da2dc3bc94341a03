/*
 * Formats into a stack buffer that vsnprintf ends with a null, then copies it.
 */
#include "tools/text/format.h"

#include <cstdarg>
#include <cstdio>

namespace text {

std::string Format(const char* format, ...) {
  char line[256];
  va_list arguments;
  va_start(arguments, format);
  std::vsnprintf(line, sizeof line, format, arguments);
  va_end(arguments);
  return line;
}

} // namespace text

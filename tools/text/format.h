// printf into a std::string, for the tools' lines of text. A line longer than 255 characters is
// cut there.
#pragma once

#include <string>

namespace text {

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));

} // namespace text

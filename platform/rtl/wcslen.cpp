/*
 * Counts 16-bit characters before the terminating zero, after reporting the service call.
 */
#include "platform/rtl/wcslen.h"

#include "platform/ke/trace.h"

extern "C" std::size_t TkWcslen(const char16_t* string) {
  tk::EnterService("wcslen");
  std::size_t length = 0;
  while (string[length] != 0)
    ++length;
  return length;
}

// The kernel's wcslen counts 16-bit characters. The C library's counts the host's 32-bit
// wchar_t, so the export is defined under the C name with an assembler label and this file
// stays clear of <cwchar>, whose declaration of the other wcslen would clash with it. The
// version script puts it in the NTOSKRNL node, which is where the driver's import binds.
#include <cstddef>

#include "platform/ke/trace.h"

extern "C" std::size_t TkWcslen(const char16_t* string) __asm__("wcslen");

extern "C" std::size_t TkWcslen(const char16_t* string) {
  tk::EnterService("wcslen");
  std::size_t length = 0;
  while (string[length] != 0)
    ++length;
  return length;
}

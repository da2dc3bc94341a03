/*
 * Builds an address's printed name by adding a non-zero offset in hexadecimal to the object's
 * name.
 */
#include "platform/verifier/address_name.h"

#include <cstdio>

namespace tk {

std::string AddressName(std::string object, std::uintptr_t offset) {
  if (offset == 0)
    return object;
  char text[24];
  std::snprintf(text, sizeof text, "+0x%llX", static_cast<unsigned long long>(offset));
  return object + text;
}

} // namespace tk

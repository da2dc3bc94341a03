// The form in which reports name an address the machine placed something at: the object's
// name, and the offset into it when the address is not its start ("irp #4+0x18"). Host
// addresses differ between runs and processes; these names do not, so a failing run prints the
// same text every time it replays.
#pragma once

#include <cstdint>
#include <string>

namespace tk {

std::string AddressName(std::string object, std::uintptr_t offset);

} // namespace tk

// Names of the NTSTATUS values this system meets, for the lines that people read: the session
// runner's steps, test messages, reports. An unknown value prints as its hexadecimal number, so
// a name never hides which status it was.
#pragma once

#include <string>

#include "wdm/wdm.h"

namespace tk {

// "STATUS_SUCCESS", or nullptr for a value the table does not know.
const char* NtStatusName(NTSTATUS status);
// The name when known, else "0xC0001234".
std::string NtStatusText(NTSTATUS status);

} // namespace tk

/*
 * Turns status codes into text through one constant table. NtStatusName scans it and reports an
 * unknown value as nullptr; NtStatusText builds on that and falls back to the number, so its
 * result is never empty.
 */
#include "platform/rtl/status_names.h"

#include <cstdio>

namespace tk {
namespace {

struct StatusName {
  NTSTATUS status;
  const char* name;
};

// STATUS_WAIT_0 shares its value with STATUS_SUCCESS and is left out, so that a value has one name.
#define TK_STATUS(name)                                                                            \
  { name, #name }
// The macro's # operator takes its argument unexpanded, so the text is the constant's identifier,
// not its value. The scan returns the first match, so a second entry with an equal value would
// never be reached.
constexpr StatusName kStatusNames[] = {
    TK_STATUS(STATUS_SUCCESS),
    TK_STATUS(STATUS_TIMEOUT),
    TK_STATUS(STATUS_PENDING),
    TK_STATUS(STATUS_DEVICE_BUSY),
    TK_STATUS(STATUS_UNSUCCESSFUL),
    TK_STATUS(STATUS_NOT_IMPLEMENTED),
    TK_STATUS(STATUS_INFO_LENGTH_MISMATCH),
    TK_STATUS(STATUS_INVALID_HANDLE),
    TK_STATUS(STATUS_INVALID_PARAMETER),
    TK_STATUS(STATUS_INVALID_PARAMETER_2),
    TK_STATUS(STATUS_NO_SUCH_DEVICE),
    TK_STATUS(STATUS_INVALID_DEVICE_REQUEST),
    TK_STATUS(STATUS_MORE_PROCESSING_REQUIRED),
    TK_STATUS(STATUS_ACCESS_DENIED),
    TK_STATUS(STATUS_BUFFER_TOO_SMALL),
    TK_STATUS(STATUS_OBJECT_TYPE_MISMATCH),
    TK_STATUS(STATUS_OBJECT_NAME_NOT_FOUND),
    TK_STATUS(STATUS_DELETE_PENDING),
    TK_STATUS(STATUS_INSUFFICIENT_RESOURCES),
    TK_STATUS(STATUS_DEVICE_DATA_ERROR),
    TK_STATUS(STATUS_DEVICE_NOT_CONNECTED),
    TK_STATUS(STATUS_NAME_TOO_LONG),
    TK_STATUS(STATUS_REGISTRY_IO_FAILED),
    TK_STATUS(STATUS_NOT_SUPPORTED),
    TK_STATUS(STATUS_CANCELLED),
    TK_STATUS(STATUS_INVALID_DEVICE_STATE),
    TK_STATUS(STATUS_WMI_GUID_NOT_FOUND),
    TK_STATUS(STATUS_WMI_INSTANCE_NOT_FOUND),
    TK_STATUS(STATUS_WMI_ITEMID_NOT_FOUND),
    TK_STATUS(STATUS_WMI_READ_ONLY),
    TK_STATUS(STATUS_WMI_SET_FAILURE),
    TK_STATUS(STATUS_POWER_STATE_INVALID),
};
#undef TK_STATUS

} // namespace

// The result points to a string literal: it lives as long as the program and is not freed.
const char* NtStatusName(NTSTATUS status) {
  for (const StatusName& entry : kStatusNames) {
    if (entry.status == status)
      return entry.name;
  }
  return nullptr;
}

std::string NtStatusText(NTSTATUS status) {
  if (const char* name = NtStatusName(status))
    return name;
  char number[16];
  // The cast prints a negative status as its bit pattern: -1073741823 gives 0xC0000001. With the
  // terminator that takes 11 of the 16 bytes.
  std::snprintf(number, sizeof number, "0x%08X", static_cast<unsigned>(status));
  return number;
}

} // namespace tk

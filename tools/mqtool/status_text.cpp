/*
 * Turns a failed Outcome into one line for the user by searching a constant table that pairs
 * driver statuses with Windows errors. The system error is looked up when there is one, the status
 * otherwise, and a value the table lacks still comes out as a bare number. The search is linear
 * and the first match wins, so the table's order matters where two rows share an error.
 */
#include "tools/mqtool/status_text.h"

#include <cstdio>

namespace mqtool {
namespace {

// Every status the driver completes an application's request with, the error that Windows gives
// the application for it, and what it means for this device.
struct StatusText {
  std::uint32_t status;
  const char* name;
  std::uint32_t systemError;
  const char* errorName;
  const char* meaning;
};

// An open that finds no device fails with either status, and an application sees the same error.
constexpr const char* kNoSuchDevice =
    "no such device: it was unplugged, or the path is not one the list command shows";

// Each status appears once, but error 2 stands in two rows. A lookup by error stops at the first
// of them and names STATUS_NO_SUCH_DEVICE, so the two rows have to share one meaning.
constexpr StatusText kStatuses[] = {
    {0xC0000184, "STATUS_INVALID_DEVICE_STATE", 22, "ERROR_BAD_COMMAND",
     "the device is not working: it is not started yet, stopping or stopped, or going away"},
    {0xC000000D, "STATUS_INVALID_PARAMETER", 87, "ERROR_INVALID_PARAMETER",
     "the driver refused the request: a pipe name without the number of one of the device's "
     "pipes (0 to 5), a read or write of more than 65536 bytes, or a pipe reset on the device "
     "handle"},
    {0xC0000008, "STATUS_INVALID_HANDLE", 6, "ERROR_INVALID_HANDLE",
     "reads and writes go to a bulk or interrupt pipe's handle, opened since the device last "
     "started"},
    {0xC0000023, "STATUS_BUFFER_TOO_SMALL", 122, "ERROR_INSUFFICIENT_BUFFER",
     "the buffer is smaller than the device's configuration descriptor"},
    {0xC0000010, "STATUS_INVALID_DEVICE_REQUEST", 1, "ERROR_INVALID_FUNCTION",
     "the driver has no such control code"},
    {0xC000009D, "STATUS_DEVICE_NOT_CONNECTED", 1167, "ERROR_DEVICE_NOT_CONNECTED",
     "the device was unplugged"},
    {0xC0000056, "STATUS_DELETE_PENDING", 5, "ERROR_ACCESS_DENIED",
     "the device is being removed; close its handles"},
    {0xC000009C, "STATUS_DEVICE_DATA_ERROR", 23, "ERROR_CRC",
     "the device or the bus failed the transfer (a stalled endpoint or a transmission error); "
     "the driver has reset the pipe"},
    {0xC0000001, "STATUS_UNSUCCESSFUL", 31, "ERROR_GEN_FAILURE",
     "the bus failed the request, or the device holds no configuration"},
    {0xC000009A, "STATUS_INSUFFICIENT_RESOURCES", 1450, "ERROR_NO_SYSTEM_RESOURCES",
     "the system had no memory for the request; try again"},
    {0xC0000120, "STATUS_CANCELLED", 995, "ERROR_OPERATION_ABORTED",
     "the request was cancelled (by the tool after its time-out, or by the device going away)"},
    {0x80000011, "STATUS_DEVICE_BUSY", 170, "ERROR_BUSY", "the device is busy; try again"},
    {0xC000000E, "STATUS_NO_SUCH_DEVICE", 2, "ERROR_FILE_NOT_FOUND", kNoSuchDevice},
    {0xC0000034, "STATUS_OBJECT_NAME_NOT_FOUND", 2, "ERROR_FILE_NOT_FOUND", kNoSuchDevice},
};

// Pads to eight digits: 1 gives 0x00000001. That is ten characters and the terminator, within the
// 16 of the buffer.
std::string Hex(std::uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(value));
  return text;
}

} // namespace

std::string DescribeFailure(const Outcome& outcome) {
  // A nonzero system error decides alone; status is then not looked at, and the Windows access
  // leaves it 0.
  if (outcome.systemError != 0) {
    for (const StatusText& known : kStatuses) {
      if (known.systemError == outcome.systemError)
        return "Windows error " + std::to_string(outcome.systemError) + " (" + known.errorName +
               ", from " + known.name + "): " + known.meaning;
    }
    return "Windows error " + std::to_string(outcome.systemError);
  }
  // Outcome holds the status signed and the table holds it unsigned, so it is converted before the
  // comparison: -1073741436 becomes 0xC0000184.
  const auto status = static_cast<std::uint32_t>(outcome.status);
  for (const StatusText& known : kStatuses) {
    if (known.status == status)
      return std::string(known.name) + " (" + Hex(status) + "): " + known.meaning;
  }
  return "status " + Hex(status);
}

} // namespace mqtool

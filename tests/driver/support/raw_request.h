// Requests sent straight to the driver's device object, as the I/O manager sends them, for the
// cases no application can produce: a file name whose Length is odd, a request without a file
// object, a control code before the device interface exists. Each is a request of the test's
// own (IoAllocateIrp) that a completion routine takes back, so the driver's completion walks
// exactly its own location and the test frees the request after the wait.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/io/application.h"
#include "wdm/wdm.h"

namespace drivertest {

// A file object of the test's own. `length` overrides FileName.Length (in bytes), so that a
// name can end inside its last character.
class RawFile {
 public:
  explicit RawFile(std::u16string name, std::optional<USHORT> length = std::nullopt);
  RawFile(const RawFile&) = delete;
  RawFile& operator=(const RawFile&) = delete;

  PFILE_OBJECT Object() { return &object_; }

 private:
  std::u16string name_;
  FILE_OBJECT object_{};
};

// Sends a request of kind `major` (create, cleanup, close, read or write without a buffer) on
// `file`, which may be null, and waits for its outcome. The status that the dispatch routine
// returned must be the one it completed with, or STATUS_PENDING.
tk::IoResult SendToDriver(PDEVICE_OBJECT device, UCHAR major, PFILE_OBJECT file);

// A METHOD_BUFFERED control request on `file` (may be null): `systemBuffer` holds the input and
// receives the output, as the I/O manager's buffer does.
tk::IoResult SendControlToDriver(PDEVICE_OBJECT device, PFILE_OBJECT file, ULONG code,
                                 std::vector<std::uint8_t>& systemBuffer, ULONG inputLength,
                                 ULONG outputLength);

} // namespace drivertest

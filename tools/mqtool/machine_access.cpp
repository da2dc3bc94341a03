/*
 * Answers the tool's device calls by forwarding each one to the test kernel's application object
 * and turning its result into an Outcome. Failures travel as driver statuses here, so systemError
 * stays 0 throughout. Paths are narrowed on the way out of Interfaces and widened again on the way
 * into Open.
 */
#include "tools/mqtool/machine_access.h"

#include "public.h"

namespace mqtool {
namespace {

Outcome From(const tk::IoResult& result) {
  return {result.status, 0, static_cast<std::uint32_t>(result.information)};
}

} // namespace

std::vector<std::string> MachineAccess::Interfaces() {
  std::vector<std::string> paths;
  for (const std::u16string& link : application_.EnumerateInterfaces(DEVICE_INTERFACE_GUID)) {
    std::string path;
    // Paths hold one byte a character, so anything outside ASCII becomes '?'; ASCII survives the
    // way back through Open, which widens byte by byte.
    for (char16_t character : link)
      path.push_back(character < 0x80 ? static_cast<char>(character) : '?');
    paths.push_back(path);
  }
  return paths;
}

Outcome MachineAccess::Open(const std::string& path, Handle& handle) {
  tk::OpenResult opened = application_.Open(std::u16string(path.begin(), path.end()));
  handle = opened.handle;
  return {opened.status, 0, 0};
}

void MachineAccess::Close(Handle handle) {
  application_.Close(static_cast<tk::Handle>(handle));
}

Outcome MachineAccess::Read(Handle handle, void* buffer, std::uint32_t length) {
  return From(application_.Read(static_cast<tk::Handle>(handle), buffer, length));
}

Outcome MachineAccess::Write(Handle handle, const void* buffer, std::uint32_t length) {
  return From(application_.Write(static_cast<tk::Handle>(handle), buffer, length));
}

Outcome MachineAccess::Control(Handle handle, std::uint32_t code, void* output,
                               std::uint32_t outputLength) {
  return From(application_.DeviceIoControl(static_cast<tk::Handle>(handle), code, nullptr, 0,
                                           output, outputLength));
}

} // namespace mqtool

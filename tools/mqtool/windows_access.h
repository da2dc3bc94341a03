// The tool's device access on Windows: SetupAPI lists the driver's device interfaces, CreateFile
// opens a path, and reads, writes and control codes go through overlapped ReadFile, WriteFile
// and DeviceIoControl, each cancelled if the device has not answered within kAnswerTimeout.
// The ANSI entry points serve Windows 98 and Me as well as the NT family.
#pragma once

#include "tools/mqtool/device_access.h"

namespace mqtool {

class WindowsAccess final : public DeviceAccess {
public:
  // Milliseconds a request may wait for the device.
  static constexpr unsigned kAnswerTimeout = 10000;

  std::vector<std::string> Interfaces() override;
  Outcome Open(const std::string& path, Handle& handle) override;
  void Close(Handle handle) override;
  Outcome Read(Handle handle, void* buffer, std::uint32_t length) override;
  Outcome Write(Handle handle, const void* buffer, std::uint32_t length) override;
  Outcome Control(Handle handle, std::uint32_t code, void* output,
                  std::uint32_t outputLength) override;
};

} // namespace mqtool

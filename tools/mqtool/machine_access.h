// The tool's device access over the test kernel's application side: the same calls a Win32
// program makes, answered by the driver loaded in a test machine. Used from a context of that
// machine, as an application's calls are.
#pragma once

#include "platform/io/application.h"
#include "tools/mqtool/device_access.h"

namespace mqtool {

class MachineAccess final : public DeviceAccess {
public:
  explicit MachineAccess(tk::Application& application) : application_(application) {}

  std::vector<std::string> Interfaces() override;
  Outcome Open(const std::string& path, Handle& handle) override;
  void Close(Handle handle) override;
  Outcome Read(Handle handle, void* buffer, std::uint32_t length) override;
  Outcome Write(Handle handle, const void* buffer, std::uint32_t length) override;
  Outcome Control(Handle handle, std::uint32_t code, void* output,
                  std::uint32_t outputLength) override;

private:
  tk::Application& application_;
};

} // namespace mqtool

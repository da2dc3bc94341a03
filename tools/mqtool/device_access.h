// What the tool's commands need of the system: the device interfaces of the driver's class, and
// handles to read, write and send control codes on. The Windows build answers over SetupAPI,
// CreateFile, ReadFile, WriteFile and DeviceIoControl; the tests answer over the test kernel's
// application side, so that the same commands run against the driver in both.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace mqtool {

using Handle = std::uintptr_t;

// How a call ended: the status the driver completed it with where the system gives it (the test
// kernel does), or the system's error code where it gives that instead (Windows maps the
// driver's status to one); and the bytes moved.
struct Outcome {
  std::int32_t status = 0;
  std::uint32_t systemError = 0;
  std::uint32_t bytes = 0;

  bool Succeeded() const { return status >= 0 && systemError == 0; }
};

class DeviceAccess {
public:
  virtual ~DeviceAccess() = default;

  // The paths of the present device interfaces of the driver's class.
  virtual std::vector<std::string> Interfaces() = 0;
  // A handle on the device (path) or on one of its pipes (path followed by a pipe name).
  virtual Outcome Open(const std::string& path, Handle& handle) = 0;
  virtual void Close(Handle handle) = 0;
  virtual Outcome Read(Handle handle, void* buffer, std::uint32_t length) = 0;
  virtual Outcome Write(Handle handle, const void* buffer, std::uint32_t length) = 0;
  // A buffered control code with no input.
  virtual Outcome Control(Handle handle, std::uint32_t code, void* output,
                          std::uint32_t outputLength) = 0;
};

} // namespace mqtool

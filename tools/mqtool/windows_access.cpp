/*
 * Runs each read, write and control code as an overlapped request that the caller sees as a plain
 * blocking call. The three methods hand Overlapped a lambda that starts the request; Overlapped
 * supplies the event, and Finish waits and collects the byte count. Errors come from GetLastError
 * and go into systemError, with status left at 0.
 */
#include "tools/mqtool/windows_access.h"

#include <windows.h>
#include <setupapi.h>

#include "public.h"

namespace mqtool {
namespace {

// Must run straight after the call that failed, since a later API call may overwrite the thread's
// last error.
Outcome Failed() { return {0, static_cast<std::uint32_t>(GetLastError()), 0}; }

HANDLE Native(Handle handle) { return reinterpret_cast<HANDLE>(handle); }

// Waits for an overlapped request that the call left pending; cancels it when the device does
// not answer in time, and then waits for the cancel to complete it.
Outcome Finish(HANDLE handle, OVERLAPPED& overlapped, BOOL started) {
  // A request that completed at once returns TRUE and takes the same path: its event is already
  // set, so the wait ends immediately.
  if (!started && GetLastError() != ERROR_IO_PENDING)
    return Failed();
  if (WaitForSingleObject(overlapped.hEvent, WindowsAccess::kAnswerTimeout) == WAIT_TIMEOUT)
    CancelIo(handle);
  DWORD bytes = 0;
  // The final TRUE waits for the request to end, since overlapped and the caller's buffer must
  // stay valid until then. A cancelled request reports ERROR_OPERATION_ABORTED (995); one that
  // finished before the cancel reports its own result.
  if (!GetOverlappedResult(handle, &overlapped, &bytes, TRUE))
    return {0, static_cast<std::uint32_t>(GetLastError()), static_cast<std::uint32_t>(bytes)};
  return {0, 0, static_cast<std::uint32_t>(bytes)};
}

// One overlapped request with its own event, closed whatever happens.
template <typename Start>
Outcome Overlapped(HANDLE handle, Start start) {
  OVERLAPPED overlapped = {};
  overlapped.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (!overlapped.hEvent)
    return Failed();
  Outcome outcome = Finish(handle, overlapped, start(overlapped));
  CloseHandle(overlapped.hEvent);
  return outcome;
}

} // namespace

std::vector<std::string> WindowsAccess::Interfaces() {
  std::vector<std::string> paths;
  HDEVINFO set = SetupDiGetClassDevsA(&DEVICE_INTERFACE_GUID, nullptr, nullptr,
                                      DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  if (set == INVALID_HANDLE_VALUE)
    return paths;
  SP_DEVICE_INTERFACE_DATA data = {};
  data.cbSize = sizeof(data);
  for (DWORD index = 0;
       SetupDiEnumDeviceInterfaces(set, nullptr, &DEVICE_INTERFACE_GUID, index, &data); ++index) {
    DWORD size = 0;
    // Called without a buffer, it fails but stores the size needed; an entry whose size stays too
    // small is skipped below.
    SetupDiGetDeviceInterfaceDetailA(set, &data, nullptr, 0, &size, nullptr);
    if (size < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A))
      continue;
    std::vector<char> storage(size);
    auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(storage.data());
    // cbSize is the size of the fixed structure, not of the allocated storage.
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
    if (SetupDiGetDeviceInterfaceDetailA(set, &data, detail, size, nullptr, nullptr))
      paths.push_back(detail->DevicePath);
  }
  SetupDiDestroyDeviceInfoList(set);
  return paths;
}

Outcome WindowsAccess::Open(const std::string& path, Handle& handle) {
  // Without FILE_FLAG_OVERLAPPED a request would block inside its own call and the time-out could
  // not act.
  HANDLE opened = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OVERLAPPED, nullptr);
  if (opened == INVALID_HANDLE_VALUE)
    return Failed();
  handle = reinterpret_cast<Handle>(opened);
  return {};
}

void WindowsAccess::Close(Handle handle) { CloseHandle(Native(handle)); }

Outcome WindowsAccess::Read(Handle handle, void* buffer, std::uint32_t length) {
  return Overlapped(Native(handle), [&](OVERLAPPED& overlapped) {
    return ReadFile(Native(handle), buffer, length, nullptr, &overlapped);
  });
}

Outcome WindowsAccess::Write(Handle handle, const void* buffer, std::uint32_t length) {
  return Overlapped(Native(handle), [&](OVERLAPPED& overlapped) {
    return WriteFile(Native(handle), buffer, length, nullptr, &overlapped);
  });
}

Outcome WindowsAccess::Control(Handle handle, std::uint32_t code, void* output,
                               std::uint32_t outputLength) {
  return Overlapped(Native(handle), [&](OVERLAPPED& overlapped) {
    return DeviceIoControl(Native(handle), code, nullptr, 0, output, outputLength, nullptr,
                           &overlapped);
  });
}

} // namespace mqtool

#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ke/wait_queue.h"
#include "wdm/wdm.h"
#include "wdm/io.h"

namespace tk {

class Machine;
struct FileObjectRecord;

// What an application's handle is: 0 is none.
using Handle = std::uint32_t;

struct IoResult {
  NTSTATUS status = STATUS_PENDING;
  ULONG_PTR information = 0;
};

struct OpenResult {
  NTSTATUS status = STATUS_PENDING;
  Handle handle = 0;
};

// An overlapped request: issued, then waited for or cancelled later. Done once its
// completion reached the application.
class PendingIo {
public:
  bool Done() const { return done_; }
  // The final status and byte count; valid once Done.
  const IoResult& Result() const { return result_; }

private:
  friend class Application;
  friend class ApplicationRequest;

  bool done_ = false;
  IoResult result_;
  PIRP irp_ = nullptr; // while in flight
  std::uint32_t irpId_ = 0;
  WaitQueue waiters_;
};

using Overlapped = std::shared_ptr<PendingIo>;

// A program using the machine's devices as a Win32 program does: finds device interfaces by
// class, opens a link name (optionally followed by "\" and a name, which becomes the file
// object's FileName) with IRP_MJ_CREATE, reads and writes with direct I/O over its own buffer
// (an MDL with the buffer's real page geometry, locked), sends control codes with their
// buffering method, each either synchronously or overlapped, and closes with IRP_MJ_CLEANUP
// and, once the last request on the file is done, IRP_MJ_CLOSE. Its calls run on a thread
// context of the machine at PASSIVE_LEVEL; the buffers of an overlapped request must outlive it.
class Application {
public:
  explicit Application(Machine& machine);
  ~Application();

  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  // The link names of the enabled interfaces of a class, as "\\?\..." paths.
  std::vector<std::u16string> EnumerateInterfaces(const GUID& interfaceClass);

  // STATUS_OBJECT_NAME_NOT_FOUND when no enabled interface has that link name; otherwise the
  // create's status, with a handle when it succeeded.
  OpenResult Open(std::u16string_view path);
  // Cleanup now; the close when the last request on the file has finished.
  NTSTATUS Close(Handle handle);

  IoResult Read(Handle handle, void* buffer, ULONG length);
  IoResult Write(Handle handle, const void* buffer, ULONG length);
  IoResult DeviceIoControl(Handle handle, ULONG code, const void* input, ULONG inputLength,
                           void* output, ULONG outputLength);

  Overlapped ReadAsync(Handle handle, void* buffer, ULONG length);
  Overlapped WriteAsync(Handle handle, const void* buffer, ULONG length);
  Overlapped DeviceIoControlAsync(Handle handle, ULONG code, const void* input, ULONG inputLength,
                                  void* output, ULONG outputLength);
  // Waits until the request is done and returns its outcome.
  IoResult Wait(const Overlapped& request);
  // Waits until the request is done or the virtual clock reaches `deadline` (100 ns units);
  // whether it is done.
  bool WaitUntil(const Overlapped& request, std::int64_t deadline);
  // CancelIoEx: false when the request was done already or had no cancel routine set.
  bool Cancel(const Overlapped& request);

  // The file object behind a handle, for tests that look at what the driver put there.
  PFILE_OBJECT FileObjectOf(Handle handle);

private:
  FileObjectRecord& RequireFile(Handle handle, const char* call);
  Overlapped Issue(FileObjectRecord& file, UCHAR major, void* buffer, ULONG length,
                   const void* input, ULONG inputLength, ULONG code);

  Machine& machine_;
  Handle nextHandle_ = 1;
  std::map<Handle, FileObjectRecord*> handles_;
};

} // namespace tk

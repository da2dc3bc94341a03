#include "platform/io/request_names.h"
#include "platform/io/application.h"

#include <cassert>
#include <string>

#include "platform/io/cancel.h"
#include "platform/io/control_buffers.h"
#include "platform/io/io_manager.h"
#include "platform/ke/scheduler.h"
#include "platform/ke/trace.h"
#include "platform/machine/machine.h"

// The create's security context, as the platform lays it out; the driver sees only a pointer.
struct _IO_SECURITY_CONTEXT {
  PVOID SecurityQos;
  PVOID AccessState;
  ACCESS_MASK DesiredAccess;
  ULONG FullCreateOptions;
};

namespace tk {
namespace {

constexpr ULONG kFileOpen = 1;
constexpr USHORT kShareReadWrite = 3;

// What one request of the application carries.
struct RequestShape {
  UCHAR major = IRP_MJ_CREATE;
  void* buffer = nullptr; // the data buffer of a read or write, the output of a control code
  ULONG length = 0;
  const void* input = nullptr;
  ULONG inputLength = 0;
  ULONG code = 0;
};

// Whether any device object of the stack above `device`, itself included, was created exclusive.
bool ExclusiveStack(PDEVICE_OBJECT device) {
  for (; device != nullptr; device = device->AttachedDevice) {
    if ((device->Flags & DO_EXCLUSIVE) != 0)
      return true;
  }
  return false;
}

// Where the close runs when the last reference goes: on the thread that drops it, or on a
// system thread of its own.
enum class CloseOn : std::uint8_t { CallerThread, SystemThread };

void DropFileReference(FileObjectRecord& file, CloseOn closeOn);

} // namespace

// The I/O manager's side of an application's request: its buffers while it is in flight, and
// on completion the outcome handed to the waiting application and the file reference dropped.
class ApplicationRequest : public RequestOwner {
public:
  ApplicationRequest(Overlapped state, FileObjectRecord& file, const RequestShape& shape)
      : state_(std::move(state)), file_(file), shape_(shape) {}

  static void WaitFor(PendingIo& request) {
    while (!request.done_)
      request.waiters_.Wait("an application request to complete");
  }
  static bool WaitUntil(PendingIo& request, std::int64_t deadline) {
    while (!request.done_) {
      if (request.waiters_.Wait("an application request to complete, or its deadline", deadline) ==
          WaitOutcome::TimedOut)
        return request.done_;
    }
    return true;
  }
  static void SetInFlight(PendingIo& request, const IrpRecord& record) {
    request.irp_ = record.irp;
    request.irpId_ = record.id;
  }
  static bool Cancel(const PendingIo& request) {
    return CancelIfStillLive(request.irp_, request.irpId_);
  }

  _IO_SECURITY_CONTEXT& Security() { return security_; }
  void KeepSystemBuffer(std::unique_ptr<unsigned char[]> buffer) { systemBuffer_ = std::move(buffer); }

  void Finish(IrpRecord& record, PIRP irp) override {
    IoManager& io = CurrentIoManager();
    if (shape_.major == IRP_MJ_DEVICE_CONTROL) {
      FinishControlBuffers(io, irp, shape_.length);
    } else if (irp->MdlAddress != nullptr) {
      // Unlocking the caller's pages takes their system mapping with them.
      io.Mdls().Free(irp->MdlAddress);
      irp->MdlAddress = nullptr;
    }
    IoResult result{irp->IoStatus.Status, irp->IoStatus.Information};
    io.Irps().Free(record);
    state_->result_ = result;
    state_->done_ = true;
    state_->irp_ = nullptr;
    state_->waiters_.WakeAll();
    // The close itself holds no reference; everything else gives its own back.
    if (shape_.major != IRP_MJ_CLOSE)
      DropFileReference(file_, CloseOn::SystemThread);
  }

private:
  Overlapped state_;
  FileObjectRecord& file_;
  RequestShape shape_;
  _IO_SECURITY_CONTEXT security_{};
  std::unique_ptr<unsigned char[]> systemBuffer_;
};

namespace {

void SetUpDataBuffer(IoManager& io, PIRP irp, PIO_STACK_LOCATION next, PDEVICE_OBJECT top,
                     const RequestShape& shape) {
  // Read and Write share their layout.
  next->Parameters.Read.Length = shape.length;
  irp->UserBuffer = shape.buffer;
  irp->Flags |= shape.major == IRP_MJ_READ ? IRP_READ_OPERATION : IRP_WRITE_OPERATION;
  if (shape.length == 0 || (top->Flags & DO_DIRECT_IO) == 0)
    return;
  PMDL mdl = io.Mdls().Allocate(shape.buffer, shape.length, MdlOwner::IoManager);
  MdlTable::LockPages(mdl);
  if (shape.major == IRP_MJ_READ)
    mdl->MdlFlags |= MDL_WRITE_OPERATION;
  irp->MdlAddress = mdl;
}

Overlapped IssueRequest(FileObjectRecord& file, const RequestShape& shape) {
  IoManager& io = CurrentIoManager();
  PDEVICE_OBJECT top = TopOfStack(file.object.DeviceObject);
  IrpRecord& record = io.Irps().Allocate(top->StackSize, IrpOrigin::Application);
  PIRP irp = record.irp;
  irp->RequestorMode = UserMode;
  irp->Tail.Overlay.OriginalFileObject = &file.object;
  irp->Tail.Overlay.Thread = reinterpret_cast<PETHREAD>(&CurrentContext());
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = shape.major;
  next->FileObject = &file.object;

  auto state = std::allocate_shared<PendingIo>(LookasideAllocator<PendingIo>(io.CallerStates()));
  Recycled<ApplicationRequest> owner = io.Irps().MakeOwner<ApplicationRequest>(state, file, shape);
  switch (shape.major) {
  case IRP_MJ_CREATE:
    next->Parameters.Create.SecurityContext = &owner->Security();
    next->Parameters.Create.Options = kFileOpen << 24;
    next->Parameters.Create.ShareAccess = kShareReadWrite;
    irp->Flags |= IRP_CREATE_OPERATION | IRP_SYNCHRONOUS_API;
    break;
  case IRP_MJ_READ:
  case IRP_MJ_WRITE:
    SetUpDataBuffer(io, irp, next, top, shape);
    break;
  case IRP_MJ_DEVICE_CONTROL:
    owner->KeepSystemBuffer(SetUpControlBuffers(io, irp, next, shape.code,
                                                const_cast<void*>(shape.input), shape.inputLength,
                                                shape.buffer, shape.length));
    break;
  case IRP_MJ_CLOSE:
    irp->Flags |= IRP_CLOSE_OPERATION | IRP_SYNCHRONOUS_API;
    break;
  default:
    break;
  }
  if (shape.major != IRP_MJ_CLOSE)
    ++file.references;
  ApplicationRequest::SetInFlight(*state, record);
  record.owner = std::move(owner);
  if (Tracing()) {
    const std::string what = shape.major == IRP_MJ_DEVICE_CONTROL
                                 ? MajorFunctionText(shape.major) + " " + ControlCodeText(shape.code)
                                 : MajorFunctionText(shape.major);
    TraceF("request #%u: %s on file #%u", record.id, what.c_str(), file.id);
  }
  // The device object chosen is held from here until the call returns, as a dispatch on it
  // is: a removal that deletes it meanwhile leaves it, and its driver, for the call to reach.
  DeviceRecord& target = *io.Devices().Find(top);
  ++target.dispatching;
  IofCallDriver(top, irp);
  io.EndDispatch(target);
  return state;
}

void WaitFor(PendingIo& request) { ApplicationRequest::WaitFor(request); }

// The last reference went: the driver gets its IRP_MJ_CLOSE, then the file object is gone.
void CloseFile(FileObjectRecord& file) {
  RequestShape shape;
  shape.major = IRP_MJ_CLOSE;
  Overlapped close = IssueRequest(file, shape);
  WaitFor(*close);
  IoManager& io = CurrentIoManager();
  DeviceRecord* device = io.Devices().Find(file.object.DeviceObject);
  io.Files().Destroy(file);
  io.Devices().Dereference(*device);
  io.NotifyFileClosed();
}

// A reference that goes at completion, on whatever context completed the request, leaves the
// close to a system thread, as the I/O manager sends it at PASSIVE_LEVEL.
void DropFileReference(FileObjectRecord& file, CloseOn closeOn) {
  assert(file.references > 0 && "file object reference dropped twice");
  if (--file.references != 0)
    return;
  if (closeOn == CloseOn::CallerThread) {
    CloseFile(file);
    return;
  }
  ContextOptions options;
  options.kind = ContextKind::System;
  options.name = "close of file #" + std::to_string(file.id);
  CurrentMachine().Scheduler().Spawn(std::move(options), [&file] { CloseFile(file); });
}

} // namespace

Application::Application(Machine& machine) : machine_(machine) {}

Application::~Application() = default;

FileObjectRecord& Application::RequireFile(Handle handle, const char* call) {
  auto found = handles_.find(handle);
  assert(found != handles_.end() && "an application call on a handle that is not open");
  (void)call;
  return *found->second;
}

std::vector<std::u16string> Application::EnumerateInterfaces(const GUID& interfaceClass) {
  EnterService("CM_Get_Device_Interface_List");
  return machine_.Component<IoManager>().Interfaces().EnabledLinks(interfaceClass);
}

OpenResult Application::Open(std::u16string_view path) {
  EnterService("CreateFile");
  assert(!CurrentContext().IsHost() && "the application runs on a thread of the machine");
  IoManager& io = machine_.Component<IoManager>();
  DeviceInterfaceRecord* link = io.Interfaces().FindEnabledPrefixOf(path);
  if (link == nullptr)
    return {STATUS_OBJECT_NAME_NOT_FOUND, 0};
  // Until its start has completed, a device takes no opens, even through an interface its
  // driver enabled in the middle of the start.
  if ((link->physicalDevice->DeviceObjectExtension->ExtensionFlags & DOE_START_PENDING) != 0)
    return {STATUS_NO_SUCH_DEVICE, 0};
  // A stack with an exclusive device object takes one open at a time: the I/O manager refuses
  // another while one is open, before any driver sees it.
  if (ExclusiveStack(link->physicalDevice) && link->physicalDevice->ReferenceCount != 0)
    return {STATUS_ACCESS_DENIED, 0};
  // What follows the link name, its backslash included, names the file on the device.
  std::u16string fileName(path.substr(link->symbolicLink.size()));
  FileObjectRecord& file = io.Files().Create(link->physicalDevice, std::move(fileName));
  io.Devices().Reference(*io.Devices().Find(link->physicalDevice));
  RequestShape shape;
  shape.major = IRP_MJ_CREATE;
  Overlapped create = IssueRequest(file, shape);
  WaitFor(*create);
  NTSTATUS status = create->Result().status;
  if (!NT_SUCCESS(status)) {
    // A file whose create failed was never open: it goes without cleanup or close.
    --file.references;
    DeviceRecord* device = io.Devices().Find(file.object.DeviceObject);
    io.Files().Destroy(file);
    io.Devices().Dereference(*device);
    return {status, 0};
  }
  Handle handle = nextHandle_++;
  handles_.emplace(handle, &file);
  return {status, handle};
}

NTSTATUS Application::Close(Handle handle) {
  EnterService("CloseHandle");
  FileObjectRecord& file = RequireFile(handle, "CloseHandle");
  handles_.erase(handle);
  RequestShape shape;
  shape.major = IRP_MJ_CLEANUP;
  Overlapped cleanup = IssueRequest(file, shape);
  WaitFor(*cleanup);
  DropFileReference(file, CloseOn::CallerThread);
  return STATUS_SUCCESS;
}

Overlapped Application::Issue(FileObjectRecord& file, UCHAR major, void* buffer, ULONG length,
                              const void* input, ULONG inputLength, ULONG code) {
  RequestShape shape;
  shape.major = major;
  shape.buffer = buffer;
  shape.length = length;
  shape.input = input;
  shape.inputLength = inputLength;
  shape.code = code;
  return IssueRequest(file, shape);
}

Overlapped Application::ReadAsync(Handle handle, void* buffer, ULONG length) {
  EnterService("ReadFile");
  return Issue(RequireFile(handle, "ReadFile"), IRP_MJ_READ, buffer, length, nullptr, 0, 0);
}

Overlapped Application::WriteAsync(Handle handle, const void* buffer, ULONG length) {
  EnterService("WriteFile");
  return Issue(RequireFile(handle, "WriteFile"), IRP_MJ_WRITE, const_cast<void*>(buffer), length,
               nullptr, 0, 0);
}

Overlapped Application::DeviceIoControlAsync(Handle handle, ULONG code, const void* input,
                                             ULONG inputLength, void* output, ULONG outputLength) {
  EnterService("DeviceIoControl");
  return Issue(RequireFile(handle, "DeviceIoControl"), IRP_MJ_DEVICE_CONTROL, output,
               outputLength, input, inputLength, code);
}

IoResult Application::Read(Handle handle, void* buffer, ULONG length) {
  return Wait(ReadAsync(handle, buffer, length));
}

IoResult Application::Write(Handle handle, const void* buffer, ULONG length) {
  return Wait(WriteAsync(handle, buffer, length));
}

IoResult Application::DeviceIoControl(Handle handle, ULONG code, const void* input,
                                      ULONG inputLength, void* output, ULONG outputLength) {
  return Wait(DeviceIoControlAsync(handle, code, input, inputLength, output, outputLength));
}

IoResult Application::Wait(const Overlapped& request) {
  WaitFor(*request);
  return request->Result();
}

bool Application::WaitUntil(const Overlapped& request, std::int64_t deadline) {
  return ApplicationRequest::WaitUntil(*request, deadline);
}

bool Application::Cancel(const Overlapped& request) {
  if (request->Done())
    return false;
  return ApplicationRequest::Cancel(*request);
}

PFILE_OBJECT Application::FileObjectOf(Handle handle) {
  return &RequireFile(handle, "FileObjectOf").object;
}

} // namespace tk

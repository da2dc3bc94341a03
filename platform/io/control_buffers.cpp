#include "platform/io/control_buffers.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "platform/io/io_manager.h"
#include "platform/io/io_rules.h"

namespace tk {
namespace {

ULONG MethodOf(ULONG code) { return code & 3; }

// Severity 3: success, information and warning statuses (STATUS_BUFFER_OVERFLOW among them)
// all carry data back; only errors do not.
bool IsErrorStatus(NTSTATUS status) { return (static_cast<ULONG>(status) >> 30) == 3; }

std::unique_ptr<unsigned char[]> NewSystemBuffer(PIRP irp, ULONG size) {
  if (size == 0)
    return nullptr;
  // Exactly the size asked for, so that the sanitizer sees a driver writing past it.
  std::unique_ptr<unsigned char[]> buffer(new unsigned char[size]);
  irp->AssociatedIrp.SystemBuffer = buffer.get();
  return buffer;
}

} // namespace

std::unique_ptr<unsigned char[]> SetUpControlBuffers(IoManager& io, PIRP irp, PIO_STACK_LOCATION next, ULONG code,
                         PVOID input, ULONG inputLength, PVOID output, ULONG outputLength) {
  next->Parameters.DeviceIoControl.IoControlCode = code;
  next->Parameters.DeviceIoControl.InputBufferLength = inputLength;
  next->Parameters.DeviceIoControl.OutputBufferLength = outputLength;
  irp->UserBuffer = output;
  switch (MethodOf(code)) {
  case METHOD_BUFFERED: {
    ULONG size = std::max(inputLength, outputLength);
    std::unique_ptr<unsigned char[]> buffer = NewSystemBuffer(irp, size);
    if (inputLength != 0)
      std::memcpy(buffer.get(), input, inputLength);
    irp->Flags |= IRP_BUFFERED_IO | (size != 0 ? IRP_DEALLOCATE_BUFFER : 0) |
                  (outputLength != 0 ? IRP_INPUT_OPERATION : 0);
    return buffer;
  }
  case METHOD_IN_DIRECT:
  case METHOD_OUT_DIRECT: {
    std::unique_ptr<unsigned char[]> buffer = NewSystemBuffer(irp, inputLength);
    if (inputLength != 0) {
      std::memcpy(buffer.get(), input, inputLength);
      irp->Flags |= IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER;
    }
    if (outputLength != 0) {
      irp->MdlAddress = io.Mdls().Allocate(output, outputLength, MdlOwner::IoManager);
      MdlTable::LockPages(irp->MdlAddress);
    }
    return buffer;
  }
  }
  // METHOD_NEITHER: the driver gets the caller's own addresses.
  next->Parameters.DeviceIoControl.Type3InputBuffer = input;
  return nullptr;
}

void FinishControlBuffers(IoManager& io, PIRP irp, ULONG outputLength) {
  if ((irp->Flags & IRP_BUFFERED_IO) != 0 && (irp->Flags & IRP_INPUT_OPERATION) != 0 &&
      !IsErrorStatus(irp->IoStatus.Status)) {
    ULONG_PTR bytes = irp->IoStatus.Information;
    // The I/O manager copies what Information says into a buffer only outputLength long: more
    // would overrun the caller's memory, so it is the completing driver's fault.
    if (bytes > outputLength) {
      IoViolation(io_violation::kInformationBeyondOutput, reinterpret_cast<std::uintptr_t>(irp),
                  bytes, outputLength,
                  "a METHOD_BUFFERED control request completed with status 0x%08x and "
                  "Information %lu, beyond its %lu-byte output buffer",
                  static_cast<unsigned>(irp->IoStatus.Status), static_cast<unsigned long>(bytes),
                  static_cast<unsigned long>(outputLength));
    }
    if (bytes != 0)
      std::memcpy(irp->UserBuffer, irp->AssociatedIrp.SystemBuffer, bytes);
  }
  if (irp->MdlAddress != nullptr) {
    io.Mdls().Free(irp->MdlAddress);
    irp->MdlAddress = nullptr;
  }
}

} // namespace tk

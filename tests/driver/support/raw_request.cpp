/*
 * Builds a request by hand, sends it straight to a device object and returns its outcome once the
 * driver has completed it. Prepare allocates and fills the request; Send attaches the completion
 * routine, calls the driver, waits and frees the request, so each prepared request goes through
 * Send once. The RawRequest stays in the sender's frame until the wait is over, since TakeBack
 * signals the event inside it.
 */
#include "tests/driver/support/raw_request.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cassert>

namespace drivertest {
namespace {

constexpr CSHORT kIoTypeFile = 5;

struct RawRequest {
  KEVENT done;
  PIRP irp = nullptr;
};

NTSTATUS NTAPI TakeBack(PDEVICE_OBJECT, PIRP, PVOID context) {
  KeSetEvent(&static_cast<RawRequest*>(context)->done, IO_NO_INCREMENT, FALSE);
  // The request is the test's: it is freed after the wait, not completed further.
  return STATUS_MORE_PROCESSING_REQUIRED;
}

PIO_STACK_LOCATION Prepare(RawRequest& request, PDEVICE_OBJECT device, UCHAR major,
                           PFILE_OBJECT file) {
  KeInitializeEvent(&request.done, NotificationEvent, FALSE);
  request.irp = IoAllocateIrp(device->StackSize, FALSE);
  assert(request.irp && "the test's own request");
  // The next location is the one the driver will see as its current one after IoCallDriver.
  PIO_STACK_LOCATION location = IoGetNextIrpStackLocation(request.irp);
  location->MajorFunction = major;
  location->FileObject = file;
  request.irp->Tail.Overlay.OriginalFileObject = file;
  return location;
}

tk::IoResult Send(RawRequest& request, PDEVICE_OBJECT device) {
  // The three TRUE values run TakeBack on success, error and cancellation alike; an outcome left
  // out would leave the wait below without a signal.
  IoSetCompletionRoutine(request.irp, TakeBack, &request, TRUE, TRUE, TRUE);
  const NTSTATUS returned = IoCallDriver(device, request.irp);
  KeWaitForSingleObject(&request.done, Executive, KernelMode, FALSE, nullptr);
  // The outcome is copied out before IoFreeIrp releases the request that holds it.
  tk::IoResult result{request.irp->IoStatus.Status, request.irp->IoStatus.Information};
  // STATUS_PENDING says nothing about the final status, so only other return values are compared.
  if (returned != STATUS_PENDING) {
    EXPECT_EQ(returned, result.status) << "the dispatch returned another status than it stored";
  }
  IoFreeIrp(request.irp);
  return result;
}

} // namespace

// FileName points into name_, so the object must outlive requests that use it. A name of 3
// characters has 6 bytes; a length of 5 ends inside the last one.
RawFile::RawFile(std::u16string name, std::optional<USHORT> length) : name_(std::move(name)) {
  const USHORT bytes = static_cast<USHORT>(name_.size() * sizeof(char16_t));
  object_.Type = kIoTypeFile;
  object_.Size = sizeof(FILE_OBJECT);
  object_.FileName.Buffer = reinterpret_cast<PWSTR>(name_.data());
  object_.FileName.Length = length.value_or(bytes);
  object_.FileName.MaximumLength = bytes;
  assert(object_.FileName.Length <= bytes && "a name's length lies within its buffer");
}

tk::IoResult SendToDriver(PDEVICE_OBJECT device, UCHAR major, PFILE_OBJECT file) {
  RawRequest request;
  Prepare(request, device, major, file);
  return Send(request, device);
}

tk::IoResult SendControlToDriver(PDEVICE_OBJECT device, PFILE_OBJECT file, ULONG code,
                                 std::vector<std::uint8_t>& systemBuffer, ULONG inputLength,
                                 ULONG outputLength) {
  // Input and output share one buffer: 16 bytes in and 64 out need 64 bytes, not 80.
  assert(systemBuffer.size() >= std::max(inputLength, outputLength) &&
         "the system buffer holds the larger of input and output");
  RawRequest request;
  PIO_STACK_LOCATION location = Prepare(request, device, IRP_MJ_DEVICE_CONTROL, file);
  location->Parameters.DeviceIoControl.IoControlCode = code;
  location->Parameters.DeviceIoControl.InputBufferLength = inputLength;
  location->Parameters.DeviceIoControl.OutputBufferLength = outputLength;
  request.irp->AssociatedIrp.SystemBuffer = systemBuffer.empty() ? nullptr : systemBuffer.data();
  return Send(request, device);
}

} // namespace drivertest

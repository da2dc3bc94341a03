/*
 * Sends one internal control request and turns its asynchronous completion into a plain return
 * value.
 */
#include "tests/support/submit_and_wait.h"

#include <cassert>

namespace support {

NTSTATUS SubmitAndWait(PDEVICE_OBJECT device, ULONG ioControlCode, PVOID argument1) {
  KEVENT event;
  IO_STATUS_BLOCK status{};
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  PIRP irp = IoBuildDeviceIoControlRequest(ioControlCode, device, nullptr, 0, nullptr, 0, TRUE,
                                           &event, &status);
  assert(irp && "the request of a test or benchmark");
  // The next stack location is the one the called driver receives.
  IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = argument1;
  const NTSTATUS returned = IoCallDriver(device, irp);
  // Only a pending answer is waited for; its final status then stands in the status block.
  if (returned != STATUS_PENDING)
    return returned;
  KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
  return status.Status;
}

} // namespace support

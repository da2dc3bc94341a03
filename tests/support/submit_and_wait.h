// Sending an internal control request down a device's stack as a driver does when it waits for
// the answer: a request built by IoBuildDeviceIoControlRequest, with its own event.
#pragma once

#include "wdm/wdm.h"

namespace support {

// Sends `ioControlCode` with `argument1` to `device` and waits for it; the request's final
// status. From a thread at PASSIVE_LEVEL.
NTSTATUS SubmitAndWait(PDEVICE_OBJECT device, ULONG ioControlCode, PVOID argument1);

// The same for a URB.
inline NTSTATUS SubmitUrbAndWait(PDEVICE_OBJECT device, PURB urb) {
  return SubmitAndWait(device, IOCTL_INTERNAL_USB_SUBMIT_URB, urb);
}

} // namespace support

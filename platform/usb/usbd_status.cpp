/*
 * Maps a URB's status to the NTSTATUS of its request, with success settled before the error codes
 * are told apart.
 */
#include "platform/usb/usbd_status.h"

namespace tk::usb {

NTSTATUS NtStatusFromUsbd(USBD_STATUS status) {
  if (USBD_SUCCESS(status))
    return STATUS_SUCCESS;
  switch (status) {
  case USBD_STATUS_INVALID_URB_FUNCTION:
  case USBD_STATUS_INVALID_PARAMETER:
  case USBD_STATUS_INVALID_PIPE_HANDLE:
  case kUsbdStatusInvalidConfigurationDescriptor:
  case kUsbdStatusInterfaceNotFound:
    return STATUS_INVALID_PARAMETER;
  case USBD_STATUS_DEVICE_GONE:
    return STATUS_DEVICE_NOT_CONNECTED;
  case USBD_STATUS_CANCELED:
    return STATUS_CANCELLED;
  case kUsbdStatusInsufficientResources:
    return STATUS_INSUFFICIENT_RESOURCES;
  case kUsbdStatusNotSupported:
    return STATUS_NOT_SUPPORTED;
  case kUsbdStatusBufferTooSmall:
    return STATUS_BUFFER_TOO_SMALL;
  case USBD_STATUS_ERROR_BUSY:
    return STATUS_DEVICE_BUSY;
  }
  // kUsbdStatusTimeout and kUsbdStatusSetConfigFailed, for example, end up here.
  return STATUS_UNSUCCESSFUL;
}

} // namespace tk::usb

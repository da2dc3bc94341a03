#include "platform/pnp/bus_device.h"

namespace tk {

NTSTATUS CompleteAtBottom(PIRP irp, NTSTATUS status) {
  irp->IoStatus.Status = status;
  IofCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

NTSTATUS BusDevice::DispatchInternalDeviceControl(PDEVICE_OBJECT physicalDevice, PIRP irp) {
  (void)physicalDevice;
  irp->IoStatus.Information = 0;
  return CompleteAtBottom(irp, STATUS_INVALID_DEVICE_REQUEST);
}

NTSTATUS BusDevice::DispatchPower(PDEVICE_OBJECT physicalDevice, PIRP irp) {
  (void)physicalDevice;
  UCHAR minor = IoGetCurrentIrpStackLocation(irp)->MinorFunction;
  if (minor == IRP_MN_SET_POWER || minor == IRP_MN_QUERY_POWER)
    return CompleteAtBottom(irp, STATUS_SUCCESS);
  return CompleteAtBottom(irp, irp->IoStatus.Status);
}

} // namespace tk

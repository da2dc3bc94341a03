// A stand-in for the driver in the Windows build until the driver's sources are built here: it
// includes the same declarations and takes one import from each module that the driver imports
// from, so that this build proves the declarations forward to the toolchain's headers and that
// such an image links as a native kernel-mode driver.
#include "wdm/wdm.h"

namespace {

KSPIN_LOCK ProbeLock;
WMILIB_CONTEXT ProbeWmiContext;

// Fails every request but WMI's, which the WMI library answers for an empty provider.
NTSTATUS NTAPI ProbeDispatch(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  if (IoGetCurrentIrpStackLocation(Irp)->MajorFunction == IRP_MJ_SYSTEM_CONTROL) {
    SYSCTL_IRP_DISPOSITION Disposition;
    NTSTATUS Status = WmiSystemControl(&ProbeWmiContext, DeviceObject, Irp, &Disposition);
    if (Disposition == IrpProcessed)
      return Status;
  }
  KIRQL Irql;
  KeAcquireSpinLock(&ProbeLock, &Irql);
  KeReleaseSpinLock(&ProbeLock, Irql);
  Irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
  Irp->IoStatus.Information = 0;
  IoCompleteRequest(Irp, IO_NO_INCREMENT);
  return STATUS_INVALID_DEVICE_REQUEST;
}

// Looks for interface 0 in a configuration the bus would hand out; only the import matters.
VOID NTAPI ProbeUnload(PDRIVER_OBJECT DriverObject) {
  USB_CONFIGURATION_DESCRIPTOR Empty = {};
  Empty.bLength = sizeof(Empty);
  Empty.bDescriptorType = USB_CONFIGURATION_DESCRIPTOR_TYPE;
  Empty.wTotalLength = sizeof(Empty);
  USBD_ParseConfigurationDescriptorEx(&Empty, &Empty, 0, 0, -1, -1, -1);
  UNREFERENCED_PARAMETER(DriverObject);
}

} // namespace

extern "C" NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath) {
  UNREFERENCED_PARAMETER(RegistryPath);
  KeInitializeSpinLock(&ProbeLock);
  for (ULONG Major = 0; Major <= IRP_MJ_MAXIMUM_FUNCTION; ++Major)
    DriverObject->MajorFunction[Major] = ProbeDispatch;
  DriverObject->DriverUnload = ProbeUnload;
  return STATUS_SUCCESS;
}

// An image that takes the work item routines, which the kernel levels before Windows 2000 do
// not export: the loader refuses it there before anything of it runs, and loads it from 2000
// on, where its AddDevice refuses every device.
#include "wdm/wdm.h"

static NTSTATUS NTAPI AddDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject) {
  PIO_WORKITEM Item = IoAllocateWorkItem(PhysicalDeviceObject);

  (void)DriverObject;
  if (Item != NULL)
    IoFreeWorkItem(Item);
  return STATUS_UNSUCCESSFUL;
}

static VOID NTAPI DriverUnload(PDRIVER_OBJECT DriverObject) { (void)DriverObject; }

extern "C" NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath) {
  (void)RegistryPath;
  DriverObject->DriverExtension->AddDevice = AddDevice;
  DriverObject->DriverUnload = DriverUnload;
  return STATUS_SUCCESS;
}

// A stand-in for the kernel's WMI library, for Wine's kernel-driver host, which has none: a
// driver image that imports from WMILIB.SYS would not load there. Wine sends no WMI request
// (its IoWMIRegistrationControl registers nothing), so this library is never asked to answer
// one; it completes what it is given as the real library documents, and claims no request.
#include "wdm/wdm.h"

extern "C" {

NTSTATUS NTAPI WmiSystemControl(PWMILIB_CONTEXT WmiLibInfo, PDEVICE_OBJECT DeviceObject,
                                PIRP Irp, PSYSCTL_IRP_DISPOSITION IrpDisposition) {
  UNREFERENCED_PARAMETER(WmiLibInfo);
  UNREFERENCED_PARAMETER(DeviceObject);
  UNREFERENCED_PARAMETER(Irp);
  *IrpDisposition = IrpForward;
  return STATUS_SUCCESS;
}

NTSTATUS NTAPI WmiCompleteRequest(PDEVICE_OBJECT DeviceObject, PIRP Irp, NTSTATUS Status,
                                  ULONG BufferUsed, CCHAR PriorityBoost) {
  UNREFERENCED_PARAMETER(DeviceObject);
  Irp->IoStatus.Status = Status;
  Irp->IoStatus.Information = NT_SUCCESS(Status) ? BufferUsed : 0;
  IoCompleteRequest(Irp, PriorityBoost);
  return Status;
}

// The library owns the event's buffer once it is given one.
NTSTATUS NTAPI WmiFireEvent(PDEVICE_OBJECT DeviceObject, LPCGUID Guid, ULONG InstanceIndex,
                            ULONG EventDataSize, PVOID EventData) {
  UNREFERENCED_PARAMETER(DeviceObject);
  UNREFERENCED_PARAMETER(Guid);
  UNREFERENCED_PARAMETER(InstanceIndex);
  UNREFERENCED_PARAMETER(EventDataSize);
  if (EventData)
    ExFreePool(EventData);
  return STATUS_SUCCESS;
}

// Loaded as an import of a driver, it is attached like a DLL.
BOOLEAN NTAPI StandInAttach(PVOID Module, ULONG Reason, PVOID Reserved) {
  UNREFERENCED_PARAMETER(Module);
  UNREFERENCED_PARAMETER(Reason);
  UNREFERENCED_PARAMETER(Reserved);
  return TRUE;
}

} // extern "C"

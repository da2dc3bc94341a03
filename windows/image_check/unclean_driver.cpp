// A driver image made the way a driver must not be shipped, for the image checks to fail on: it
// is linked as a DLL that exports its functions, for a later processor, with its unwind tables,
// symbols and no INIT section, no resources, and an import that no kernel module exports.
#include "wdm/wdm.h"

extern "C" __declspec(dllimport) ULONG __stdcall GetTickCount(void);

namespace {

// An instruction that the Pentium Pro brought, whatever the compiler would have chosen.
ULONG Larger(ULONG First, ULONG Second) {
  ULONG Result = First;
  __asm__("cmpl %1, %0\n\tcmovb %1, %0" : "+r"(Result) : "r"(Second) : "cc");
  return Result;
}

NTSTATUS NTAPI UncleanDispatch(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  UNREFERENCED_PARAMETER(DeviceObject);
  Irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
  Irp->IoStatus.Information = Larger(GetTickCount(), 0);
  IoCompleteRequest(Irp, IO_NO_INCREMENT);
  return STATUS_INVALID_DEVICE_REQUEST;
}

} // namespace

extern "C" NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath) {
  UNREFERENCED_PARAMETER(RegistryPath);
  for (ULONG Major = 0; Major <= IRP_MJ_MAXIMUM_FUNCTION; ++Major)
    DriverObject->MajorFunction[Major] = UncleanDispatch;
  return STATUS_SUCCESS;
}

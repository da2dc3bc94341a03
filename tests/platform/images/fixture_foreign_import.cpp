// An image that takes a routine from the C library that no driver may call, so that the load
// is refused by the imports check before anything of it runs.
#include "wdm/wdm.h"

extern "C" int puts(const char* text);

extern "C" NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath) {
  (void)DriverObject;
  (void)RegistryPath;
  puts("a driver may not write to the console");
  return STATUS_SUCCESS;
}

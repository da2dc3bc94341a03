// Faults planted around the real driver, for the foreign loader's test to fail on: images that
// link the driver's objects with another entry point. None of this is in the shipped image.
#include "driver.h"

/* A load that fails. */
extern "C" NTSTATUS NTAPI FailingEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath)
{
	UNREFERENCED_PARAMETER(DriverObject);
	UNREFERENCED_PARAMETER(RegistryPath);
	return STATUS_UNSUCCESSFUL;
}

/* An unload that keeps the copy of the registry path that the load allocated. */
static VOID NTAPI LeakingUnload(PDRIVER_OBJECT DriverObject)
{
	UNREFERENCED_PARAMETER(DriverObject);
}

extern "C" NTSTATUS NTAPI LeakingEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath)
{
	NTSTATUS Status = DriverEntry(DriverObject, RegistryPath);

	if (NT_SUCCESS(Status))
		DriverObject->DriverUnload = LeakingUnload;
	return Status;
}

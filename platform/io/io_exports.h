#pragma once

#include "wdm/wdm.h"
#include "wdm/io.h"

// Kernel exports that the driver does not import but the platform's own components and the
// tests use, declared as the platform declares them.
extern "C" {

VOID NTAPI IoReuseIrp(PIRP Irp, NTSTATUS Status);
PDEVICE_OBJECT NTAPI IoGetAttachedDeviceReference(PDEVICE_OBJECT DeviceObject);

} // extern "C"

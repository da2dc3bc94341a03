// Configuring a device as a simple function driver does: its configuration descriptor read, its
// first interface selected with alternate setting 0 by a request that the USBD library builds.
#pragma once

#include "wdm/wdm.h"

namespace support {

// The select-configuration request after the bus answered it; its pipes are those of the first
// interface. In pool: the caller frees it with ExFreePool. A MaximumTransferSize other than 0
// is set on every pipe of the request before it is sent. From a thread at PASSIVE_LEVEL.
PURB SelectFirstInterface(PDEVICE_OBJECT device, ULONG maximumTransferSize = 0);

} // namespace support

#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/pnp/device_description.h"
#include "wdm/wdm.h"
#include "wdm/io.h"

namespace tk {

struct LoadedDriver;

// Where a device stands, as the PnP manager sees it from the requests it has sent.
enum class DeviceNodeState : std::uint8_t {
  NoDriver,        // on the bus without a function driver: the load or AddDevice failed
  Added,           // AddDevice succeeded; never started
  StartFailed,     // the start failed; only the removal may follow
  Started,
  StopPending,     // a stop query succeeded
  Stopped,
  RemovePending,   // a removal query succeeded
  SurpriseRemoved, // the removal follows once the last handle is closed
  Removed,         // the stack is gone, and so is the device's physical device object
};

const char* DeviceNodeStateName(DeviceNodeState state);
// "IRP_MN_START_DEVICE" and the like, for the minor codes the PnP manager sends.
const char* PnpMinorName(UCHAR minorFunction);

// One device the PnP manager knows of. Written by the PnP manager only; tests read it.
struct DeviceNode {
  std::uint32_t id = 0;
  DeviceDescription description;
  PDEVICE_OBJECT physicalDevice = nullptr;
  LoadedDriver* driver = nullptr; // null unless the device has a function driver
  DeviceNodeState state = DeviceNodeState::NoDriver;
  // The state before the pending query, to which its cancellation returns.
  DeviceNodeState beforeQuery = DeviceNodeState::NoDriver;
  // Why the device has no driver: the load's sentence, or DriverEntry's or AddDevice's status.
  std::string loadError;
  NTSTATUS addDeviceStatus = STATUS_SUCCESS;
  // The device has left the bus (ReportMissing or a surprise removal).
  bool missing = false;
  // The last successful capability query's answer.
  DEVICE_CAPABILITIES capabilities{};
  // The stack's answer to the device state query after the last start (PNP_DEVICE_* bits).
  ULONG_PTR deviceState = 0;
  // Status of each request the PnP manager sent, in order: (minor code, final status).
  std::vector<std::pair<UCHAR, NTSTATUS>> requests;
};

} // namespace tk

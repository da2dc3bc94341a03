/*
 * Turns device states and PnP minor codes into constant strings for display, with a fallback for
 * values that have no name.
 */
#include "platform/pnp/device_node.h"

#include "platform/io/request_names.h"

namespace tk {

const char* DeviceNodeStateName(DeviceNodeState state) {
  switch (state) {
  case DeviceNodeState::NoDriver:
    return "NoDriver";
  case DeviceNodeState::Added:
    return "Added";
  case DeviceNodeState::StartFailed:
    return "StartFailed";
  case DeviceNodeState::Started:
    return "Started";
  case DeviceNodeState::StopPending:
    return "StopPending";
  case DeviceNodeState::Stopped:
    return "Stopped";
  case DeviceNodeState::RemovePending:
    return "RemovePending";
  case DeviceNodeState::SurpriseRemoved:
    return "SurpriseRemoved";
  case DeviceNodeState::Removed:
    return "Removed";
  }
  // Reached only by a value outside the enumeration; without a default label the compiler can
  // still warn about a state left out above.
  return "?";
}

const char* PnpMinorName(UCHAR minorFunction) {
  const char* name = MinorFunctionName(IRP_MJ_PNP, minorFunction);
  return name != nullptr ? name : "PnP request";
}

} // namespace tk

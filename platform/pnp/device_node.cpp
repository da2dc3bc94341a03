#include "platform/pnp/device_node.h"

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
  return "?";
}

} // namespace tk

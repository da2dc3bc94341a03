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

const char* PnpMinorName(UCHAR minorFunction) {
  switch (minorFunction) {
  case IRP_MN_START_DEVICE:
    return "IRP_MN_START_DEVICE";
  case IRP_MN_QUERY_REMOVE_DEVICE:
    return "IRP_MN_QUERY_REMOVE_DEVICE";
  case IRP_MN_REMOVE_DEVICE:
    return "IRP_MN_REMOVE_DEVICE";
  case IRP_MN_CANCEL_REMOVE_DEVICE:
    return "IRP_MN_CANCEL_REMOVE_DEVICE";
  case IRP_MN_STOP_DEVICE:
    return "IRP_MN_STOP_DEVICE";
  case IRP_MN_QUERY_STOP_DEVICE:
    return "IRP_MN_QUERY_STOP_DEVICE";
  case IRP_MN_CANCEL_STOP_DEVICE:
    return "IRP_MN_CANCEL_STOP_DEVICE";
  case IRP_MN_QUERY_CAPABILITIES:
    return "IRP_MN_QUERY_CAPABILITIES";
  case IRP_MN_SURPRISE_REMOVAL:
    return "IRP_MN_SURPRISE_REMOVAL";
  case IRP_MN_QUERY_PNP_DEVICE_STATE:
    return "IRP_MN_QUERY_PNP_DEVICE_STATE";
  }
  return "PnP request";
}

} // namespace tk

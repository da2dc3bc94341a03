/*
 * Turns timeline records into the short labels people read, by choosing a text lookup from each
 * record's kind and adding the little that the lookup lacks, such as an endpoint or an object
 * number.
 */
#include "tools/timeline_names.h"

#include <cstdio>

#include "platform/io/request_names.h"
#include "platform/po/power_rules.h"
#include "platform/rtl/status_names.h"
#include "platform/usb/usbd_status.h"

namespace tk::session {

std::string RequestName(const TimelineRequest& request) {
  if (request.kind == TimelineRequestKind::BusTransfer) {
    // Endpoint 0x81 takes five bytes with its NUL; snprintf would cut a longer text to seven
    // characters instead of overrunning the array.
    char endpoint[8];
    std::snprintf(endpoint, sizeof endpoint, "0x%02X", request.endpoint);
    return UrbFunctionText(request.function) + " " + endpoint;
  }
  return RequestCodeText(request.major, request.minor, request.controlCode);
}

std::string RequestStatusText(const TimelineRequest& request) {
  if (request.kind == TimelineRequestKind::BusTransfer)
    return usb::UsbdStatusText(static_cast<std::uint32_t>(request.status));
  return NtStatusText(request.status);
}

std::string CallName(const TimelineCall& call) {
  switch (call.kind) {
  case TimelineCallKind::Dispatch:
    return "dispatch " + MajorFunctionText(call.major);
  case TimelineCallKind::CompletionRoutine:
    return "completion routine";
  case TimelineCallKind::Dpc:
    return "dpc #" + std::to_string(call.object);
  case TimelineCallKind::WorkItem:
    return call.what;
  }
  // Reached only by a kind that has no case above, so a new kind shows as "?" until it gets one.
  return "?";
}

std::string PowerStateText(const TimelinePower& change) {
  if (change.kind == TimelinePowerKind::System)
    return SystemPowerStateName(static_cast<SYSTEM_POWER_STATE>(change.state));
  return DevicePowerStateName(static_cast<DEVICE_POWER_STATE>(change.state));
}

} // namespace tk::session

// How a timeline's entries are called where people read them (a trace-event file, a report):
// "IRP_MJ_PNP IRP_MN_START_DEVICE", "URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER (0x0009) 0x81",
// "dpc #4", "S3", "D2".
#pragma once

#include <string>

#include "platform/ke/timeline.h"

namespace tk::session {

// The request's functions, with the control code of a device control.
std::string RequestName(const TimelineRequest& request);
// Its outcome: the NTSTATUS of an IRP, the USBD status of a bus transfer, by name.
std::string RequestStatusText(const TimelineRequest& request);
// The routine: "dispatch IRP_MJ_READ", "completion routine", "dpc #4", the work item's name.
std::string CallName(const TimelineCall& call);
// "S0" to "S5" for the system, "D0" to "D3" for a device.
std::string PowerStateText(const TimelinePower& change);

} // namespace tk::session

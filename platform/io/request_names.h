// Names of the request codes a trace shows, so that a line reads as a kernel engineer writes it:
// major functions, control codes, URB functions. A code the tables do not know keeps its number.
#pragma once

#include <string>

#include "wdm/wdm.h"

namespace tk {

// "IRP_MJ_READ", or "major 0x1c" for a code no request has.
std::string MajorFunctionText(UCHAR major);
// "IRP_MN_START_DEVICE", "IRP_MN_SET_POWER", "IRP_MN_QUERY_ALL_DATA": the minor function of a
// PnP, power or WMI request; null for a code the platform defines none of, or another major.
const char* MinorFunctionName(UCHAR major, UCHAR minor);
// The request a stack location holds, as a trace names it: "IRP_MJ_READ", "IRP_MJ_PNP
// IRP_MN_START_DEVICE", "IRP_MJ_DEVICE_CONTROL IOCTL_RESET_PIPE (0x00220004)".
std::string RequestCodeText(UCHAR major, UCHAR minor, ULONG controlCode);
// The kernel's own control codes by name, those the running application named (see
// Trace::NameControlCode) by its name, each with its number beside it; any other as its number
// with its device type, function and transfer method.
std::string ControlCodeText(ULONG code);
// "URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE (0x000B)".
std::string UrbFunctionText(USHORT function);

} // namespace tk

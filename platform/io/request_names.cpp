/*
 * Turns numeric request codes into the text shown in traces. RequestCodeText is the widest entry
 * point: it starts from the major function's name, then adds a control code or a minor function as
 * the major calls for. Names come from constant tables, and control codes are also looked up among
 * those registered with the current machine's trace. Where no name is found the text functions
 * fall back to the number, while MinorFunctionName returns null and leaves the fallback to its
 * caller.
 */
#include "platform/io/request_names.h"

#include <cstdio>

#include "platform/ke/trace.h"
#include "platform/machine/machine.h"
#include "wdm/usb.h"

namespace tk {
namespace {

// Indexed directly by major function code, so the order of the entries is the numeric order of the
// codes.
constexpr const char* kMajorNames[] = {
    "IRP_MJ_CREATE",         "IRP_MJ_CREATE_NAMED_PIPE",     "IRP_MJ_CLOSE",
    "IRP_MJ_READ",           "IRP_MJ_WRITE",                 "IRP_MJ_QUERY_INFORMATION",
    "IRP_MJ_SET_INFORMATION", "IRP_MJ_QUERY_EA",             "IRP_MJ_SET_EA",
    "IRP_MJ_FLUSH_BUFFERS",  "IRP_MJ_QUERY_VOLUME_INFORMATION", "IRP_MJ_SET_VOLUME_INFORMATION",
    "IRP_MJ_DIRECTORY_CONTROL", "IRP_MJ_FILE_SYSTEM_CONTROL", "IRP_MJ_DEVICE_CONTROL",
    "IRP_MJ_INTERNAL_DEVICE_CONTROL", "IRP_MJ_SHUTDOWN",     "IRP_MJ_LOCK_CONTROL",
    "IRP_MJ_CLEANUP",        "IRP_MJ_CREATE_MAILSLOT",       "IRP_MJ_QUERY_SECURITY",
    "IRP_MJ_SET_SECURITY",   "IRP_MJ_POWER",                 "IRP_MJ_SYSTEM_CONTROL",
    "IRP_MJ_DEVICE_CHANGE",  "IRP_MJ_QUERY_QUOTA",           "IRP_MJ_SET_QUOTA",
    "IRP_MJ_PNP"};
// Catches a missing or surplus entry, which would shift names or let MajorFunctionText read past
// the end. It cannot catch two entries that have changed places.
static_assert(sizeof kMajorNames / sizeof kMajorNames[0] == IRP_MJ_MAXIMUM_FUNCTION + 1);

// One row of a lookup table. The code is a ULONG so that the same row type serves control codes,
// URB functions and the one-byte minor codes.
struct CodeName {
  ULONG code;
  const char* name;
};

constexpr CodeName kKernelControlCodes[] = {
    {IOCTL_INTERNAL_USB_SUBMIT_URB, "IOCTL_INTERNAL_USB_SUBMIT_URB"},
    {IOCTL_INTERNAL_USB_RESET_PORT, "IOCTL_INTERNAL_USB_RESET_PORT"},
    {IOCTL_INTERNAL_USB_GET_PORT_STATUS, "IOCTL_INTERNAL_USB_GET_PORT_STATUS"},
    {IOCTL_INTERNAL_USB_CYCLE_PORT, "IOCTL_INTERNAL_USB_CYCLE_PORT"},
    {IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION, "IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION"},
};

// A selection of URB functions; one that is not listed is still printed by UrbFunctionText, as its
// number.
constexpr CodeName kUrbFunctions[] = {
    {URB_FUNCTION_SELECT_CONFIGURATION, "URB_FUNCTION_SELECT_CONFIGURATION"},
    {URB_FUNCTION_SELECT_INTERFACE, "URB_FUNCTION_SELECT_INTERFACE"},
    {URB_FUNCTION_ABORT_PIPE, "URB_FUNCTION_ABORT_PIPE"},
    {URB_FUNCTION_CONTROL_TRANSFER, "URB_FUNCTION_CONTROL_TRANSFER"},
    {URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER, "URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER"},
    {URB_FUNCTION_ISOCH_TRANSFER, "URB_FUNCTION_ISOCH_TRANSFER"},
    {URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE, "URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE"},
    {URB_FUNCTION_RESET_PIPE, "URB_FUNCTION_RESET_PIPE"},
};

// Minor codes mean something only together with their major: the value 0x02 is
// IRP_MN_REMOVE_DEVICE here and IRP_MN_SET_POWER for a power request. That is why each major has a
// table of its own.
constexpr CodeName kPnpMinors[] = {
    {IRP_MN_START_DEVICE, "IRP_MN_START_DEVICE"},
    {IRP_MN_QUERY_REMOVE_DEVICE, "IRP_MN_QUERY_REMOVE_DEVICE"},
    {IRP_MN_REMOVE_DEVICE, "IRP_MN_REMOVE_DEVICE"},
    {IRP_MN_CANCEL_REMOVE_DEVICE, "IRP_MN_CANCEL_REMOVE_DEVICE"},
    {IRP_MN_STOP_DEVICE, "IRP_MN_STOP_DEVICE"},
    {IRP_MN_QUERY_STOP_DEVICE, "IRP_MN_QUERY_STOP_DEVICE"},
    {IRP_MN_CANCEL_STOP_DEVICE, "IRP_MN_CANCEL_STOP_DEVICE"},
    {IRP_MN_QUERY_DEVICE_RELATIONS, "IRP_MN_QUERY_DEVICE_RELATIONS"},
    {IRP_MN_QUERY_INTERFACE, "IRP_MN_QUERY_INTERFACE"},
    {IRP_MN_QUERY_CAPABILITIES, "IRP_MN_QUERY_CAPABILITIES"},
    {IRP_MN_QUERY_RESOURCES, "IRP_MN_QUERY_RESOURCES"},
    {IRP_MN_QUERY_RESOURCE_REQUIREMENTS, "IRP_MN_QUERY_RESOURCE_REQUIREMENTS"},
    {IRP_MN_QUERY_DEVICE_TEXT, "IRP_MN_QUERY_DEVICE_TEXT"},
    {IRP_MN_FILTER_RESOURCE_REQUIREMENTS, "IRP_MN_FILTER_RESOURCE_REQUIREMENTS"},
    {IRP_MN_READ_CONFIG, "IRP_MN_READ_CONFIG"},
    {IRP_MN_WRITE_CONFIG, "IRP_MN_WRITE_CONFIG"},
    {IRP_MN_EJECT, "IRP_MN_EJECT"},
    {IRP_MN_SET_LOCK, "IRP_MN_SET_LOCK"},
    {IRP_MN_QUERY_ID, "IRP_MN_QUERY_ID"},
    {IRP_MN_QUERY_PNP_DEVICE_STATE, "IRP_MN_QUERY_PNP_DEVICE_STATE"},
    {IRP_MN_QUERY_BUS_INFORMATION, "IRP_MN_QUERY_BUS_INFORMATION"},
    {IRP_MN_DEVICE_USAGE_NOTIFICATION, "IRP_MN_DEVICE_USAGE_NOTIFICATION"},
    {IRP_MN_SURPRISE_REMOVAL, "IRP_MN_SURPRISE_REMOVAL"},
};

constexpr CodeName kPowerMinors[] = {
    {IRP_MN_WAIT_WAKE, "IRP_MN_WAIT_WAKE"},
    {IRP_MN_POWER_SEQUENCE, "IRP_MN_POWER_SEQUENCE"},
    {IRP_MN_SET_POWER, "IRP_MN_SET_POWER"},
    {IRP_MN_QUERY_POWER, "IRP_MN_QUERY_POWER"},
};

constexpr CodeName kWmiMinors[] = {
    {IRP_MN_QUERY_ALL_DATA, "IRP_MN_QUERY_ALL_DATA"},
    {IRP_MN_QUERY_SINGLE_INSTANCE, "IRP_MN_QUERY_SINGLE_INSTANCE"},
    {IRP_MN_CHANGE_SINGLE_INSTANCE, "IRP_MN_CHANGE_SINGLE_INSTANCE"},
    {IRP_MN_CHANGE_SINGLE_ITEM, "IRP_MN_CHANGE_SINGLE_ITEM"},
    {IRP_MN_ENABLE_EVENTS, "IRP_MN_ENABLE_EVENTS"},
    {IRP_MN_DISABLE_EVENTS, "IRP_MN_DISABLE_EVENTS"},
    {IRP_MN_ENABLE_COLLECTION, "IRP_MN_ENABLE_COLLECTION"},
    {IRP_MN_DISABLE_COLLECTION, "IRP_MN_DISABLE_COLLECTION"},
    {IRP_MN_REGINFO, "IRP_MN_REGINFO"},
    {IRP_MN_EXECUTE_METHOD, "IRP_MN_EXECUTE_METHOD"},
    {IRP_MN_REGINFO_EX, "IRP_MN_REGINFO_EX"},
};

// Indexed by the low two bits of a control code, so the order must stay 0 to 3 and an index masked
// with 3 cannot leave the array.
constexpr const char* kMethods[] = {"METHOD_BUFFERED", "METHOD_IN_DIRECT", "METHOD_OUT_DIRECT",
                                    "METHOD_NEITHER"};

// Linear search that returns the first match, or null. Taking the table by reference to its array
// type lets one function serve tables of different lengths.
const char* Find(const auto& table, ULONG code) {
  for (const CodeName& entry : table)
    if (entry.code == code)
      return entry.name;
  return nullptr;
}

} // namespace

std::string MajorFunctionText(UCHAR major) {
  // The bound is inclusive, as the table has one entry more than the highest code.
  if (major <= IRP_MJ_MAXIMUM_FUNCTION)
    return kMajorNames[major];
  char text[16];
  std::snprintf(text, sizeof text, "major 0x%02x", major);
  return text;
}

// The major picks the table. Null covers both an unlisted minor and a major whose minors have no
// table here, so a caller that must tell them apart has to check the major itself, as
// RequestCodeText does.
const char* MinorFunctionName(UCHAR major, UCHAR minor) {
  switch (major) {
  case IRP_MJ_PNP:
    return Find(kPnpMinors, minor);
  case IRP_MJ_POWER:
    return Find(kPowerMinors, minor);
  case IRP_MJ_SYSTEM_CONTROL:
    return Find(kWmiMinors, minor);
  default:
    return nullptr;
  }
}

// The control code is looked at just for the two device control majors, so for others its value
// does not matter.
std::string RequestCodeText(UCHAR major, UCHAR minor, ULONG controlCode) {
  std::string text = MajorFunctionText(major);
  if (major == IRP_MJ_DEVICE_CONTROL || major == IRP_MJ_INTERNAL_DEVICE_CONTROL)
    return text + " " + ControlCodeText(controlCode);
  // For the remaining majors the minor is left out of the text, even when it is not zero.
  if (major != IRP_MJ_PNP && major != IRP_MJ_POWER && major != IRP_MJ_SYSTEM_CONTROL)
    return text;
  if (const char* name = MinorFunctionName(major, minor))
    return text + " " + name;
  // A PnP, power or WMI minor without a name still shows up: PnP with minor 0xFF reads "IRP_MJ_PNP
  // minor 0xFF".
  char number[24];
  std::snprintf(number, sizeof number, " minor 0x%02X", minor);
  return text + number;
}

std::string ControlCodeText(ULONG code) {
  char number[16];
  std::snprintf(number, sizeof number, "0x%08X", static_cast<unsigned>(code));
  // The built-in names come first, so an application's name for one of these codes does not
  // replace it.
  if (const char* name = Find(kKernelControlCodes, code))
    return std::string(name) + " (" + number + ")";
  // Text can be asked for while no machine is current; the registered names are then skipped and
  // the code is decoded instead.
  if (Machine* machine = CurrentMachineOrNull()) {
    const std::string* named = machine->Trace().ControlCodeName(code);
    if (named != nullptr)
      return *named + " (" + number + ")";
  }
  // Splits the code into its fields: 0x0022200B has device type 0x0022 in the upper half, function
  // 0x802 in bits 2 to 13, and METHOD_NEITHER from the low bits 3. The access bits, 14 and 15, are
  // not spelled out, but remain visible in the full number.
  char text[96];
  std::snprintf(text, sizeof text, "%s (device type 0x%04X, function 0x%03X, %s)", number,
                static_cast<unsigned>(code >> 16), static_cast<unsigned>(code >> 2 & 0xFFF),
                kMethods[code & 3]);
  return text;
}

// The number appears whether or not a name is found; an unlisted 0x00FF gives "URB function
// 0x00FF".
std::string UrbFunctionText(USHORT function) {
  char number[16];
  std::snprintf(number, sizeof number, "0x%04X", function);
  if (const char* name = Find(kUrbFunctions, function))
    return std::string(name) + " (" + number + ")";
  return std::string("URB function ") + number;
}

} // namespace tk

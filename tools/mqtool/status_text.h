// What a failure means to the user: the driver's statuses by name, with what each says about the
// device or the request, and the system errors that Windows turns them into.
#pragma once

#include <string>

#include "tools/mqtool/device_access.h"

namespace mqtool {

// "STATUS_INVALID_DEVICE_STATE (0xC0000184): the device is not working ...", or for a system
// error "Windows error 22 (ERROR_BAD_COMMAND, from STATUS_INVALID_DEVICE_STATE): ...".
std::string DescribeFailure(const Outcome& outcome);

} // namespace mqtool

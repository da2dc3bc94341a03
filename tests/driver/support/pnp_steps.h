// PnP requests as the steps of a sequence that a table row lists: each step is sent through
// the PnP manager as it sends that request.
#pragma once

#include "tests/driver/support/driver_machine.h"

namespace drivertest {

enum class PnpStep {
  Start,
  QueryStop,
  Stop,
  CancelStop,
  QueryRemove,
  CancelRemove,
  Remove,
  SurpriseRemove, // with no handle open the removal follows at once
  Capabilities,
  OldCapabilities, // a structure of an older layout (Version 0)
  QueryRelations,  // a minor code the driver has no handler for
};

// The minor code of the step's request.
UCHAR MinorOf(PnpStep step);

// Sends the step's request to the device and returns the PnP manager's result.
NTSTATUS SendStep(DriverMachine& test, tk::DeviceNode& node, PnpStep step);

} // namespace drivertest

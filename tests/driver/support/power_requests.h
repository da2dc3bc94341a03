// Power requests as the driver's own stack sees them from outside: device power requests from a
// requester other than the driver (PoRequestPowerIrp on the device's physical device object),
// system power requests as the power manager sends them, and the driver's wait-wake routines
// looked up in its image, so that a test can arm and disarm at the moment it chooses.
#pragma once

#include "tests/driver/support/driver_machine.h"

namespace drivertest {

// A device set-power or query-power request for `state`, sent with PoRequestPowerIrp to the top
// of the stack of `physicalDevice` and waited for; the status its completion function saw.
// From a thread context at PASSIVE_LEVEL.
NTSTATUS RequestDevicePower(PDEVICE_OBJECT physicalDevice, UCHAR minor, DEVICE_POWER_STATE state);

// A system set-power or query-power request for `state`, as the power manager sends it to the
// top of the stack of `physicalDevice`, waited for; its final status.
NTSTATUS SendSystemPower(PDEVICE_OBJECT physicalDevice, UCHAR minor, SYSTEM_POWER_STATE state);

// A power request of any minor code and power type, sent as the power manager sends it;
// its final status.
NTSTATUS SendPowerRequest(PDEVICE_OBJECT physicalDevice, UCHAR minor, POWER_STATE_TYPE type,
                          POWER_STATE state);

// The outstanding-I/O count once the requests just ended have dropped their references (a
// request's requester may learn of its end before the driver's last step), checked to be at
// `expected` and never to have reached 0 on the way: the removal's event is not signalled.
void ExpectIoCountSettlesAt(const DEVICE_CONTEXT& context, LONG expected);

struct PowerRoutines {
  NTSTATUS (*ArmWaitWake)(PDEVICE_CONTEXT context);
  void (*DisarmWaitWake)(PDEVICE_CONTEXT context);
};
PowerRoutines PowerRoutinesOf(DriverMachine& bench);

} // namespace drivertest

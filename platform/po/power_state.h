// The power manager's record of each device object's power state, as drivers report it with
// PoSetPowerState, and of the state the bus has put each device in, as bus drivers report it
// with ReportBusPowerState. PoSetPowerState checks what the platform asks of it:
//   - its caller runs at up to APC_LEVEL, or up to DISPATCH_LEVEL when the state is D0
//     (IRQL_NOT_LESS_OR_EQUAL otherwise);
//   - a driver reports that its device leaves D0 before the device leaves it, while it can
//     still serve requests, so before the request reaches the bus: reported once the bus has
//     taken the device out of D0 it is a DRIVER_POWER_STATE_FAILURE (0x9F, kPowerDownReportedLate).
//
//   tk::PowerStates& states = machine.Component<tk::PowerStates>();
//   states.DeviceState(fdo);        // what the FDO's driver last reported, Unspecified if never
//   states.BusState(pdo);           // where the bus has put the device, D0 until it says otherwise
#pragma once

#include <unordered_map>

#include "platform/machine/machine_component.h"
#include "wdm/wdm.h"

namespace tk {

class Machine;

class PowerStates : public MachineComponent {
public:
  static constexpr const char* kComponentName = "po.power_states";

  explicit PowerStates(Machine&) {}

  // The state last reported for the device, PowerDeviceUnspecified when none was.
  DEVICE_POWER_STATE DeviceState(const DEVICE_OBJECT* device) const;
  SYSTEM_POWER_STATE SystemState(const DEVICE_OBJECT* device) const;
  // The state the bus has put the device of this physical device object in: D0 unless the
  // bus reported another.
  DEVICE_POWER_STATE BusState(const DEVICE_OBJECT* physicalDevice) const;

  // Records a report and returns the state it replaces.
  POWER_STATE Record(const DEVICE_OBJECT* device, POWER_STATE_TYPE type, POWER_STATE state);
  void RecordBusState(const DEVICE_OBJECT* physicalDevice, DEVICE_POWER_STATE state);

private:
  struct Reported {
    DEVICE_POWER_STATE device = PowerDeviceUnspecified;
    SYSTEM_POWER_STATE system = PowerSystemUnspecified;
  };
  std::unordered_map<const DEVICE_OBJECT*, Reported> reported_;
  std::unordered_map<const DEVICE_OBJECT*, DEVICE_POWER_STATE> bus_;
};

// A bus driver's record that its device is now in `state`: set-power answered at the bottom of
// the stack, before the request completes.
void ReportBusPowerState(PDEVICE_OBJECT physicalDevice, DEVICE_POWER_STATE state);

} // namespace tk

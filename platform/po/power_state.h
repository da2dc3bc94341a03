#pragma once

#include <unordered_map>

#include "platform/machine/machine_component.h"
#include "wdm/wdm.h"

namespace tk {

class Machine;

// The power manager's record of each device's power state, as drivers report it with
// PoSetPowerState. The power requests themselves (PoRequestPowerIrp, PoCallDriver and their
// serialisation) are the power manager's other half.
class PowerStates : public MachineComponent {
public:
  static constexpr const char* kComponentName = "po.power_states";

  explicit PowerStates(Machine&) {}

  // The state last reported for the device, PowerDeviceUnspecified when none was.
  DEVICE_POWER_STATE DeviceState(const DEVICE_OBJECT* device) const;
  SYSTEM_POWER_STATE SystemState(const DEVICE_OBJECT* device) const;

  // Records a report and returns the state it replaces.
  POWER_STATE Record(const DEVICE_OBJECT* device, POWER_STATE_TYPE type, POWER_STATE state);

private:
  struct Reported {
    DEVICE_POWER_STATE device = PowerDeviceUnspecified;
    SYSTEM_POWER_STATE system = PowerSystemUnspecified;
  };
  std::unordered_map<const DEVICE_OBJECT*, Reported> reported_;
};

} // namespace tk

#include "platform/po/power_state.h"

#include "platform/ke/trace.h"
#include "platform/machine/machine.h"
#include "platform/verifier/verifier.h"

namespace tk {

DEVICE_POWER_STATE PowerStates::DeviceState(const DEVICE_OBJECT* device) const {
  auto found = reported_.find(device);
  return found == reported_.end() ? PowerDeviceUnspecified : found->second.device;
}

SYSTEM_POWER_STATE PowerStates::SystemState(const DEVICE_OBJECT* device) const {
  auto found = reported_.find(device);
  return found == reported_.end() ? PowerSystemUnspecified : found->second.system;
}

POWER_STATE PowerStates::Record(const DEVICE_OBJECT* device, POWER_STATE_TYPE type, POWER_STATE state) {
  Reported& reported = reported_[device];
  POWER_STATE previous{};
  if (type == DevicePowerState) {
    previous.DeviceState = reported.device;
    reported.device = state.DeviceState;
    return previous;
  }
  previous.SystemState = reported.system;
  reported.system = state.SystemState;
  return previous;
}

} // namespace tk

extern "C" POWER_STATE NTAPI PoSetPowerState(PDEVICE_OBJECT DeviceObject, POWER_STATE_TYPE Type, POWER_STATE State) {
  tk::EnterService("PoSetPowerState");
  tk::RequireIrqlAtMost("PoSetPowerState", tk::kDispatchLevel);
  return tk::CurrentMachine().Component<tk::PowerStates>().Record(DeviceObject, Type, State);
}

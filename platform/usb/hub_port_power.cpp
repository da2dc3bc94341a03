// The port's power, and the capabilities the hub reports for its device (most of them its power,
// from the device model). The port's suspend and resume, and the wait-wake request it holds for
// the device, belong here.
#include "platform/usb/hub_port.h"

namespace tk::usb {

void HubPort::QueryCapabilities(PDEVICE_OBJECT, DEVICE_CAPABILITIES& capabilities) {
  const PowerCapabilities& power = device_ ? device_->capabilities() : PowerCapabilities::Ordinary();
  for (std::size_t state = 0; state < power.deviceState.size(); ++state)
    capabilities.DeviceState[state] = static_cast<DEVICE_POWER_STATE>(power.deviceState[state]);
  capabilities.SystemWake = static_cast<SYSTEM_POWER_STATE>(power.systemWake);
  capabilities.DeviceWake = static_cast<DEVICE_POWER_STATE>(power.deviceWake);
  capabilities.DeviceD1 = power.deviceD1;
  capabilities.DeviceD2 = power.deviceD2;
  const DeviceState wake = power.deviceWake;
  capabilities.WakeFromD0 = wake >= DeviceState::D0;
  capabilities.WakeFromD1 = wake >= DeviceState::D1 && power.deviceD1;
  capabilities.WakeFromD2 = wake >= DeviceState::D2 && power.deviceD2;
  capabilities.WakeFromD3 = wake >= DeviceState::D3;
  // A USB device can leave at any moment, and must not be pulled without the user's say.
  capabilities.Removable = TRUE;
  capabilities.SurpriseRemovalOK = FALSE;
  capabilities.Address = number_;
  capabilities.UINumber = number_;
}

} // namespace tk::usb

/*
 * Builds the two ready-made power descriptions, the wake-capable one by adding to the ordinary
 * one.
 */
#include "platform/usb/power_capabilities.h"

namespace tk::usb {

PowerCapabilities PowerCapabilities::Ordinary() {
  PowerCapabilities capabilities;
  // In SystemState order: after the unused entry, S0 gives D0, S1 to S3 give D2, S4 and S5 give
  // D3.
  capabilities.deviceState = {DeviceState::Unspecified, DeviceState::D0, DeviceState::D2,
                              DeviceState::D2,          DeviceState::D2, DeviceState::D3,
                              DeviceState::D3};
  return capabilities;
}

PowerCapabilities PowerCapabilities::RemoteWakeup() {
  PowerCapabilities capabilities = Ordinary();
  capabilities.systemWake = SystemState::S3;
  capabilities.deviceWake = DeviceState::D2;
  return capabilities;
}

} // namespace tk::usb

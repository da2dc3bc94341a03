// What a device model says about its power: the device state it keeps in each system state,
// and from where it can wake. The hub's PDO reports these in its capabilities.
#pragma once

#include <array>
#include <cstdint>

namespace tk::usb {

// Numbered as the platform numbers them: D0 is 1, D3 is 4; 0 means unspecified.
enum class DeviceState : std::uint8_t { Unspecified = 0, D0 = 1, D1 = 2, D2 = 3, D3 = 4 };
// S0 (working) is 1, S5 (shutdown) is 6; 0 means unspecified.
enum class SystemState : std::uint8_t {
  Unspecified = 0, S0 = 1, S1 = 2, S2 = 3, S3 = 4, S4 = 5, S5 = 6
};

struct PowerCapabilities {
  // Indexed by SystemState; entry 0 is unused.
  std::array<DeviceState, 7> deviceState{};
  SystemState systemWake = SystemState::Unspecified;
  DeviceState deviceWake = DeviceState::Unspecified;
  bool deviceD1 = false;
  bool deviceD2 = true;

  // A suspended USB port keeps the device in D2 while the system sleeps; hibernation and
  // shutdown turn it off.
  static PowerCapabilities Ordinary();
  // The same, and the device can wake the system from S3 by signalling from D2.
  static PowerCapabilities RemoteWakeup();
};

} // namespace tk::usb

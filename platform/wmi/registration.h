// Which device objects are registered as WMI data providers, as IoWMIRegistrationControl keeps
// it. The WMI library and a consumer that send requests to the registered devices build on it.
#pragma once

#include <functional>
#include <optional>
#include <vector>

#include "platform/machine/machine_component.h"
#include "wdm/io.h"

namespace tk {

class Machine;

class WmiRegistrations final : public MachineComponent {
 public:
  static constexpr const char* kComponentName = "WmiRegistrations";

  explicit WmiRegistrations(Machine&) {}

  // One WMIREG_ACTION_* on a device object, with the platform's answers: registering a device
  // that is registered, or any other action on one that is not, is refused with
  // STATUS_INVALID_PARAMETER, as is an action the platform does not define.
  NTSTATUS Control(PDEVICE_OBJECT device, ULONG action);

  // The next WMIREG_ACTION_REGISTER is refused with `status` (a failure) and registers nothing,
  // as when the platform has no room for another provider.
  void RefuseNextRegistration(NTSTATUS status);

  // Runs in the registering thread as soon as a device is registered, before
  // IoWMIRegistrationControl returns, as WMI may send its first requests then: for a driver
  // that registers in AddDevice, before its device object is attached to anything.
  void OnRegistration(std::function<void(PDEVICE_OBJECT)> observer) { observer_ = std::move(observer); }

  bool IsRegistered(const DEVICE_OBJECT* device) const;
  // Whether WMIREG_ACTION_BLOCK_IRPS asked that no more requests be sent to the device.
  bool IsBlocked(const DEVICE_OBJECT* device) const;
  // The registered devices in order of registration.
  std::vector<PDEVICE_OBJECT> Devices() const;

 private:
  struct Registration {
    PDEVICE_OBJECT device;
    bool blocked;
  };

  const Registration* Find(const DEVICE_OBJECT* device) const;

  std::vector<Registration> registrations_;
  std::optional<NTSTATUS> refuseNext_;
  std::function<void(PDEVICE_OBJECT)> observer_;
};

} // namespace tk

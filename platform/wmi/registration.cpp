/*
 * Keeps the list of devices registered with WMI, in order of registration, and applies the actions
 * of IoWMIRegistrationControl to it. The exported routine checks the IRQL, passes the action to
 * the current machine's WmiRegistrations and traces the outcome. Control refuses to list a device
 * twice, which is what lets Find stop at the first match.
 */
#include "platform/rtl/status_names.h"
#include "platform/wmi/registration.h"

#include <algorithm>
#include <cassert>
#include <utility>

#include "platform/ke/trace.h"
#include "platform/machine/machine.h"
#include "platform/verifier/verifier.h"
#include "wdm/wmilib.h"

namespace tk {

const WmiRegistrations::Registration* WmiRegistrations::Find(const DEVICE_OBJECT* device) const {
  // The pointer returned leads into registrations_, so it is good only until an entry is added or
  // removed.
  auto found = std::find_if(registrations_.begin(), registrations_.end(),
                            [device](const Registration& r) { return r.device == device; });
  return found == registrations_.end() ? nullptr : &*found;
}

bool WmiRegistrations::IsRegistered(const DEVICE_OBJECT* device) const { return Find(device) != nullptr; }

bool WmiRegistrations::IsBlocked(const DEVICE_OBJECT* device) const {
  const Registration* registration = Find(device);
  return registration != nullptr && registration->blocked;
}

std::vector<PDEVICE_OBJECT> WmiRegistrations::Devices() const {
  std::vector<PDEVICE_OBJECT> devices;
  for (const Registration& registration : registrations_)
    devices.push_back(registration.device);
  return devices;
}

// Holds one refusal: a second call before it is used replaces the first.
void WmiRegistrations::RefuseNextRegistration(NTSTATUS status) {
  assert(!NT_SUCCESS(status) && "a refusal is a failure status");
  refuseNext_ = status;
}

NTSTATUS WmiRegistrations::Control(PDEVICE_OBJECT device, ULONG action) {
  if (device == nullptr)
    return STATUS_INVALID_PARAMETER;
  const Registration* found = Find(device);
  switch (action) {
  case WMIREG_ACTION_REGISTER:
    if (found != nullptr)
      return STATUS_INVALID_PARAMETER;
    // The refusal is used up here, after the duplicate check, so registering a device that is
    // already listed leaves it waiting.
    if (refuseNext_)
      return *std::exchange(refuseNext_, std::nullopt);
    registrations_.push_back({device, false});
    // The observer runs once the device is in the list, so it already finds it registered.
    if (observer_)
      observer_(device);
    return STATUS_SUCCESS;
  case WMIREG_ACTION_DEREGISTER:
    if (found == nullptr)
      return STATUS_INVALID_PARAMETER;
    registrations_.erase(registrations_.begin() + (found - registrations_.data()));
    return STATUS_SUCCESS;
  case WMIREG_ACTION_REREGISTER:
  case WMIREG_ACTION_UPDATE_GUIDS:
    // Nothing about the GUIDs is stored here, so these two actions only check that the device is
    // registered.
    return found != nullptr ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
  case WMIREG_ACTION_BLOCK_IRPS:
    if (found == nullptr)
      return STATUS_INVALID_PARAMETER;
    // Find returns a const pointer, so its position is used to reach the entry for writing. The
    // mark lasts until the device deregisters; registering again starts unblocked.
    registrations_[found - registrations_.data()].blocked = true;
    return STATUS_SUCCESS;
  }
  return STATUS_INVALID_PARAMETER;
}

namespace {

// "WMIREG_ACTION_REGISTER", or the number of an action the platform defines none of.
std::string RegistrationActionText(ULONG action) {
  constexpr const char* kActions[] = {"WMIREG_ACTION_REGISTER", "WMIREG_ACTION_DEREGISTER",
                                      "WMIREG_ACTION_REREGISTER", "WMIREG_ACTION_UPDATE_GUIDS",
                                      "WMIREG_ACTION_BLOCK_IRPS"};
  // The table has to follow the numeric order of the actions, which start at 1: action 1 reads
  // entry 0, while 0 and 6 come out as "action 0" and "action 6".
  if (action >= WMIREG_ACTION_REGISTER && action <= WMIREG_ACTION_BLOCK_IRPS)
    return kActions[action - WMIREG_ACTION_REGISTER];
  return "action " + std::to_string(action);
}

} // namespace
} // namespace tk

extern "C" NTSTATUS NTAPI IoWMIRegistrationControl(PDEVICE_OBJECT DeviceObject, ULONG Action) {
  tk::EnterService("IoWMIRegistrationControl");
  tk::RequireIrqlAtMost("IoWMIRegistrationControl", tk::kPassiveLevel);
  NTSTATUS status = tk::CurrentMachine().Component<tk::WmiRegistrations>().Control(DeviceObject, Action);
  if (tk::Tracing())
    tk::TraceF("IoWMIRegistrationControl: %s, %s", tk::RegistrationActionText(Action).c_str(),
               tk::NtStatusText(status).c_str());
  return status;
}

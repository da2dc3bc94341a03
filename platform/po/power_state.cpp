/*
 * Keeps two views of device power, what drivers report through PoSetPowerState and what the bus
 * reports through ReportBusPowerState, and compares them when a driver says its device leaves D0.
 * The views are held in separate tables of the PowerStates component, and neither kind of report
 * updates the other. A driver's power-down report therefore has to arrive while the bus table
 * still shows D0 for the bottom of the stack.
 */
#include "platform/po/power_state.h"

#include "platform/io/io_manager.h"
#include "platform/ke/scheduler.h"
#include "platform/ke/timeline.h"
#include "platform/ke/trace.h"
#include "platform/machine/machine.h"
#include "platform/po/power_rules.h"
#include "platform/verifier/bugcheck.h"
#include "platform/verifier/verifier.h"

namespace tk {
namespace {

// AttachedTo leads one device object down the stack and is null at the lowest, the one under which
// the bus state is looked up.
PDEVICE_OBJECT BottomOf(PDEVICE_OBJECT device) {
  while (device->DeviceObjectExtension->AttachedTo != nullptr)
    device = device->DeviceObjectExtension->AttachedTo;
  return device;
}

std::uint32_t DeviceId(const DEVICE_OBJECT* device) {
  DeviceRecord* record = CurrentIoManager().Devices().Find(device);
  return record != nullptr ? record->id : 0;
}

// A report that the device leaves D0 comes while the device is still in it.
void CheckPowerDownReport(const PowerStates& states, PDEVICE_OBJECT device, DEVICE_POWER_STATE state) {
  DEVICE_POWER_STATE previous = states.DeviceState(device);
  // A device that never reported counts as being in D0. With D0 or nothing reported before, a
  // report of D3 leaves D0; going from D1 to D3 does not, and passes whatever the bus says.
  bool leavesD0 = state > PowerDeviceD0 &&
                  (previous == PowerDeviceD0 || previous == PowerDeviceUnspecified);
  PDEVICE_OBJECT bottom = BottomOf(device);
  // A report made for the bottom device object itself is exempt, as there is no lower object whose
  // bus state could contradict it.
  if (!leavesD0 || bottom == device || states.BusState(bottom) == PowerDeviceD0)
    return;
  BugCheckF(bugcheck::kDriverPowerStateFailure, power_failure::kPowerDownReportedLate, 0, reinterpret_cast<std::uintptr_t>(device),
               0,
               "device #%u reported with PoSetPowerState that it leaves D0 for %s after the bus "
               "had put it in %s: a power-down is reported before the request is passed down, "
               "while the device still serves requests",
               DeviceId(device), DevicePowerStateName(state),
               DevicePowerStateName(states.BusState(bottom)));
}

} // namespace

DEVICE_POWER_STATE PowerStates::DeviceState(const DEVICE_OBJECT* device) const {
  auto found = reported_.find(device);
  return found == reported_.end() ? PowerDeviceUnspecified : found->second.device;
}

SYSTEM_POWER_STATE PowerStates::SystemState(const DEVICE_OBJECT* device) const {
  auto found = reported_.find(device);
  return found == reported_.end() ? PowerSystemUnspecified : found->second.system;
}

// The D0 default lets a power-down report pass on a stack whose bus has reported nothing.
DEVICE_POWER_STATE PowerStates::BusState(const DEVICE_OBJECT* physicalDevice) const {
  auto found = bus_.find(physicalDevice);
  return found == bus_.end() ? PowerDeviceD0 : found->second;
}

POWER_STATE PowerStates::Record(const DEVICE_OBJECT* device, POWER_STATE_TYPE type, POWER_STATE state) {
  // The first report creates the entry with both states unspecified, so that is what the caller
  // gets back as the previous state.
  Reported& reported = reported_[device];
  POWER_STATE previous{};
  if (type == DevicePowerState) {
    // Only device states go to the timeline; system states are recorded without an event.
    if (Timeline* timeline = RecordingTimeline())
      timeline->PowerChanged(TimelinePowerKind::DeviceReported, DeviceId(device), state.DeviceState);
    previous.DeviceState = reported.device;
    reported.device = state.DeviceState;
    return previous;
  }
  previous.SystemState = reported.system;
  reported.system = state.SystemState;
  return previous;
}

void PowerStates::RecordBusState(const DEVICE_OBJECT* physicalDevice, DEVICE_POWER_STATE state) {
  if (Timeline* timeline = RecordingTimeline())
    timeline->PowerChanged(TimelinePowerKind::DeviceOnBus, DeviceId(physicalDevice), state);
  bus_[physicalDevice] = state;
}

void ReportBusPowerState(PDEVICE_OBJECT physicalDevice, DEVICE_POWER_STATE state) {
  TraceF("bus: device #%u is in %s", DeviceId(physicalDevice), DevicePowerStateName(state));
  CurrentMachine().Component<PowerStates>().RecordBusState(physicalDevice, state);
}

} // namespace tk

extern "C" POWER_STATE NTAPI PoSetPowerState(PDEVICE_OBJECT DeviceObject, POWER_STATE_TYPE Type, POWER_STATE State) {
  tk::EnterService("PoSetPowerState");
  // Type has to be tested too, since POWER_STATE is a union: PowerSystemWorking and PowerDeviceD0
  // are both 1, and a system report of S0 would otherwise get the DISPATCH_LEVEL limit.
  bool toD0 = Type == DevicePowerState && State.DeviceState == PowerDeviceD0;
  tk::RequireIrqlAtMost("PoSetPowerState", toD0 ? tk::kDispatchLevel : tk::kApcLevel);
  tk::PowerStates& states = tk::CurrentMachine().Component<tk::PowerStates>();
  // Must run before Record, because it compares the new state with the one last reported. Were D3
  // recorded first, the previous state would read D3 and a late power-down would go unnoticed.
  if (Type == DevicePowerState)
    tk::CheckPowerDownReport(states, DeviceObject, State.DeviceState);
  tk::TraceF("PoSetPowerState: device #%u reports %s", tk::DeviceId(DeviceObject),
             Type == DevicePowerState ? tk::DevicePowerStateName(State.DeviceState)
                                      : tk::SystemPowerStateName(State.SystemState));
  POWER_STATE previous = states.Record(DeviceObject, Type, State);
  // Windows 98 and Me give back the state passed in, 2000 and later the one it replaces.
  tk::KernelLevel level = tk::CurrentMachine().Config().kernelLevel;
  // Only the return value depends on the kernel level; the report has been recorded either way.
  if (level == tk::KernelLevel::Windows98 || level == tk::KernelLevel::WindowsMe)
    return State;
  return previous;
}

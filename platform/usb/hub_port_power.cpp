// The port's power: the set-power and query-power requests for its device (a suspend for D1 to
// D3, a resume with USB's signalling and recovery times for D0), the wait-wake request it holds
// until the device signals remote wakeup, and the capabilities the hub reports for its device
// (most of them its power, from the device model).
#include <cassert>

#include "platform/ke/trace.h"
#include "platform/machine/machine.h"
#include "platform/po/power_rules.h"
#include "platform/po/power_state.h"
#include "platform/po/system_power.h"
#include "platform/usb/hub_port.h"
#include "platform/usb/usb_bus.h"
#include "platform/usb/usbd_status.h"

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

NTSTATUS HubPort::DispatchPower(PDEVICE_OBJECT, PIRP irp) {
  PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
  switch (location->MinorFunction) {
  case IRP_MN_SET_POWER:
    if (location->Parameters.Power.Type == DevicePowerState)
      return SetDevicePower(irp, location->Parameters.Power.State.DeviceState);
    break;
  case IRP_MN_QUERY_POWER:
    break;
  case IRP_MN_WAIT_WAKE:
    return WaitWake(irp, location->Parameters.WaitWake.PowerState);
  default:
    // What the hub does not handle keeps the status it came with.
    PoStartNextPowerIrp(irp);
    return CompleteIrp(irp, irp->IoStatus.Status);
  }
  // A system state is the function driver's to map to its device's; a query the hub can
  // always meet, since a suspended port keeps the device's state.
  PoStartNextPowerIrp(irp);
  return CompleteIrp(irp, STATUS_SUCCESS);
}

NTSTATUS HubPort::SetDevicePower(PIRP irp, DEVICE_POWER_STATE state) {
  if (state < PowerDeviceD0 || state > PowerDeviceD3) {
    PoStartNextPowerIrp(irp);
    return CompleteIrp(irp, STATUS_INVALID_PARAMETER);
  }
  BusRequest& request = NewRequest(BusRequest::Kind::Power, irp, nullptr);
  request.ntStatus = STATUS_SUCCESS;
  TraceF("usb: port %u device set-power %s", number_, DevicePowerStateName(state));
  // The device is wanted back: the hub ends the idle request it holds for it.
  if (state == PowerDeviceD0)
    EndIdle(STATUS_SUCCESS);
  if (state == PowerDeviceD0 && suspended_ && connected_)
    return Resume(request);
  // A device that has left the port has no state to change; its driver still learns success,
  // since a set-power the system asked for must not fail.
  if (state != PowerDeviceD0 && !suspended_ && connected_)
    Suspend();
  EnterState(state);
  return CompleteNowOrFromDpc(request);
}

void HubPort::EnterState(DEVICE_POWER_STATE state) {
  devicePower_ = state;
  ReportBusPowerState(physicalDevice_, state);
}

void HubPort::Suspend() {
  // The hub sets the device's remote wakeup feature before it suspends the port, when a
  // wait-wake request says the device may wake.
  remoteWakeupEnabled_ = wake_ != nullptr;
  suspended_ = true;
  TraceF("usb: port %u suspended%s", number_, remoteWakeupEnabled_ ? ", remote wakeup enabled" : "");
  // A suspended port passes no packets: the transfers still on the schedule time out.
  for (auto& [id, owned] : requests_) {
    if (owned->queue)
      bus_.Controller().Abandon(*owned, USBD_STATUS_DEV_NOT_RESPONDING);
  }
}

NTSTATUS HubPort::Resume(BusRequest& request) {
  // The hub drives resume signalling on the port, then gives the device its recovery time
  // before anything may reach it; the request completes after both.
  Pend(request);
  Clock& clock = bus_.OwnerMachine().Clock();
  const UsbBusConfig& config = bus_.Config();
  const std::uint32_t id = request.id;
  resumeEvent_ = clock.Schedule(clock.Now() + config.resumeSignalling + config.resumeRecovery,
                                "usb port resumed", [this, id] {
                                  resumeEvent_.reset();
                                  suspended_ = false;
                                  remoteWakeupEnabled_ = false;
                                  EnterState(PowerDeviceD0);
                                  TraceF("usb: port %u resumed", number_);
                                  auto found = requests_.find(id);
                                  assert(found != requests_.end() && "a resume holds its request");
                                  bus_.Controller().Complete(*found->second);
                                });
  return STATUS_PENDING;
}

NTSTATUS HubPort::WaitWake(PIRP irp, SYSTEM_POWER_STATE wakeFrom) {
  const PowerCapabilities& power = device_ ? device_->capabilities() : PowerCapabilities::Ordinary();
  NTSTATUS refusal = STATUS_SUCCESS;
  if (!connected_)
    refusal = STATUS_DEVICE_NOT_CONNECTED;
  else if (power.deviceWake == DeviceState::Unspecified)
    refusal = STATUS_NOT_SUPPORTED;
  else if (wake_ != nullptr)
    refusal = STATUS_DEVICE_BUSY;
  else if (wakeFrom > static_cast<SYSTEM_POWER_STATE>(power.systemWake) ||
           devicePower_ > static_cast<DEVICE_POWER_STATE>(power.deviceWake))
    refusal = STATUS_INVALID_DEVICE_STATE;
  if (refusal != STATUS_SUCCESS) {
    TraceF("usb: port %u refuses the wait-wake request with %08X", number_,
           static_cast<unsigned>(refusal));
    PoStartNextPowerIrp(irp);
    return CompleteIrp(irp, refusal);
  }
  BusRequest& request = NewRequest(BusRequest::Kind::WaitWake, irp, nullptr);
  request.ntStatus = STATUS_CANCELLED;
  request.wakeFrom = wakeFrom;
  wake_ = &request;
  TraceF("usb: port %u holds a wait-wake request, wake from %s", number_,
         SystemPowerStateName(wakeFrom));
  return Pend(request);
}

void HubPort::OnRemoteWakeup() {
  SystemPower& system = bus_.OwnerMachine().Component<SystemPower>();
  const SYSTEM_POWER_STATE sleeping = system.State();
  // A device wakes only from a suspended port with the feature set, and a sleeping system
  // only from a state not deeper than its wait-wake request allows.
  bool heard = connected_ && suspended_ && remoteWakeupEnabled_ && wake_ != nullptr &&
               (sleeping == PowerSystemWorking || sleeping <= wake_->wakeFrom);
  if (!heard) {
    TraceF("usb: port %u ignores a remote wakeup signal", number_);
    return;
  }
  TraceF("usb: port %u remote wakeup", number_);
  BusRequest& request = *wake_;
  wake_ = nullptr;
  request.ntStatus = STATUS_SUCCESS;
  bus_.Controller().Complete(request);
  system.WakeFromDevice();
}

// The wait-wake request ends with `status` because its device goes.
void HubPort::EndWaitWake(NTSTATUS status) {
  if (wake_ == nullptr)
    return;
  BusRequest& request = *wake_;
  wake_ = nullptr;
  request.ntStatus = status;
  bus_.Controller().Complete(request);
}

} // namespace tk::usb

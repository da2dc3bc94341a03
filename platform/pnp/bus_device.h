// What one kind of bus adds to the platform's bus driver for one device. The bus driver owns the
// physical device object at the bottom of each device's stack and answers the PnP requests that
// reach it as a bus driver does; a BusDevice, when the device description names one, takes part
// in those answers and handles the other requests the bottom of the stack receives (the USB
// hub's internal control requests, its power handling). Its handlers run in the dispatch
// routine of the physical device object, at the IRQL the request came with, and own the request
// as a dispatch routine does: they complete it, or mark it pending and complete it later.
#pragma once

#include "platform/po/power_state.h"
#include "wdm/wdm.h"
#include "wdm/io.h"

namespace tk {

// Completes a request that has reached the bottom of its stack, as a bus driver does.
NTSTATUS CompleteAtBottom(PIRP irp, NTSTATUS status);

// Every handler is defined here, so that the class has no key function: its vtable and type
// information come with each user, which lets code built with RTTI (tests) derive from it
// although the test kernel is built without.
class BusDevice {
 public:
  virtual ~BusDevice() = default;

  // The bus's part of IRP_MN_START_DEVICE; a failure fails the start.
  virtual NTSTATUS StartDevice(PDEVICE_OBJECT physicalDevice) {
    (void)physicalDevice;
    return STATUS_SUCCESS;
  }
  // IRP_MN_STOP_DEVICE: the device gives up its resources until the next start.
  virtual void StopDevice(PDEVICE_OBJECT physicalDevice) { (void)physicalDevice; }
  // IRP_MN_SURPRISE_REMOVAL: the device is gone; requests still arriving must fail.
  virtual void SurpriseRemoval(PDEVICE_OBJECT physicalDevice) { (void)physicalDevice; }
  // IRP_MN_REMOVE_DEVICE: the function driver has let go of the device.
  virtual void RemoveDevice(PDEVICE_OBJECT physicalDevice) { (void)physicalDevice; }
  // IRP_MN_QUERY_CAPABILITIES, after the bus driver filled in the device description's
  // capabilities (all but Size and Version, which are the requester's).
  virtual void QueryCapabilities(PDEVICE_OBJECT physicalDevice, DEVICE_CAPABILITIES& capabilities) {
    (void)physicalDevice;
    (void)capabilities;
  }

  // IRP_MJ_INTERNAL_DEVICE_CONTROL. Without a bus of its own a device has none to answer.
  virtual NTSTATUS DispatchInternalDeviceControl(PDEVICE_OBJECT physicalDevice, PIRP irp) {
    (void)physicalDevice;
    irp->IoStatus.Information = 0;
    return CompleteAtBottom(irp, STATUS_INVALID_DEVICE_REQUEST);
  }
  // IRP_MJ_POWER. The bus driver's answer for a device without power management of its own:
  // set-power and query-power succeed, the state of a device set-power recorded as the bus's;
  // other power requests keep their status. As every bus driver,
  // it lets the power manager start the next request before it completes one.
  virtual NTSTATUS DispatchPower(PDEVICE_OBJECT physicalDevice, PIRP irp) {
    PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
    UCHAR minor = location->MinorFunction;
    PoStartNextPowerIrp(irp);
    if (minor != IRP_MN_SET_POWER && minor != IRP_MN_QUERY_POWER)
      return CompleteAtBottom(irp, irp->IoStatus.Status);
    if (minor == IRP_MN_SET_POWER && location->Parameters.Power.Type == DevicePowerState)
      ReportBusPowerState(physicalDevice, location->Parameters.Power.State.DeviceState);
    return CompleteAtBottom(irp, STATUS_SUCCESS);
  }
};

} // namespace tk

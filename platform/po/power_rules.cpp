/*
 * Turns power states and minor codes into text for reports, and raises the bug check for a power
 * request handed on with IofCallDriver. The naming functions return a fallback text for a value
 * they don't know, never null, so their results can go straight into a %s.
 */
#include "platform/po/power_rules.h"

#include "platform/io/io_manager.h"
#include "platform/io/request_names.h"
#include "platform/verifier/bugcheck.h"

namespace tk {

// Does not return. The minor code comes from the next stack location, the one the sender filled
// for the driver below. A request or device object without a record is shown as #0, so the lookups
// can't spoil the report.
void PowerRequestSentWithIofCallDriver(PDEVICE_OBJECT device, PIRP irp) {
  IoManager& io = CurrentIoManager();
  IrpRecord* record = io.Irps().Find(irp);
  DeviceRecord* target = io.Devices().Find(device);
  BugCheckF(bugcheck::kDriverPowerStateFailure, power_failure::kSentWithIofCallDriver, reinterpret_cast<std::uintptr_t>(irp),
               reinterpret_cast<std::uintptr_t>(device), 0,
               "power request #%u (%s) sent to device #%u with IofCallDriver: power requests "
               "travel with PoCallDriver",
               record != nullptr ? record->id : 0,
               PowerMinorName(IoGetNextIrpStackLocation(irp)->MinorFunction),
               target != nullptr ? target->id : 0);
}

const char* PowerMinorName(UCHAR minorFunction) {
  const char* name = MinorFunctionName(IRP_MJ_POWER, minorFunction);
  return name != nullptr ? name : "an unknown power request";
}

const char* SystemPowerStateName(SYSTEM_POWER_STATE state) {
  switch (state) {
  case PowerSystemUnspecified:
    return "unspecified";
  case PowerSystemWorking:
    return "S0";
  case PowerSystemSleeping1:
    return "S1";
  case PowerSystemSleeping2:
    return "S2";
  case PowerSystemSleeping3:
    return "S3";
  case PowerSystemHibernate:
    return "S4";
  case PowerSystemShutdown:
    return "S5";
  // PowerSystemMaximum bounds the enumeration and is no state, so it shares the final return with
  // values outside the enumeration.
  case PowerSystemMaximum:
    break;
  }
  return "an invalid system state";
}

const char* DevicePowerStateName(DEVICE_POWER_STATE state) {
  switch (state) {
  case PowerDeviceUnspecified:
    return "unspecified";
  case PowerDeviceD0:
    return "D0";
  case PowerDeviceD1:
    return "D1";
  case PowerDeviceD2:
    return "D2";
  case PowerDeviceD3:
    return "D3";
  case PowerDeviceMaximum:
    break;
  }
  return "an invalid device state";
}

} // namespace tk

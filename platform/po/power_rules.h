// The power manager's verifier rules: the first parameters of DRIVER_POWER_STATE_FAILURE (0x9F).
// Where the platform defines a parameter, its layout is the platform's:
//
//   0x2  a driver let a set-power or query-power request go without PoStartNextPowerIrp:
//        (0x2, the device object the request was sent to, the offending device object, its
//        driver object)
//   0x3  a set-power or query-power request was held past the limit:
//        (0x3, the physical device object of the stack, the device object holding it, the request)
//
// The others are this kernel's own, for misuse the platform names no parameter for; each takes
// (code, the request, the device object, 0).
#pragma once

#include <cstdint>

#include "platform/verifier/bugcheck.h"
#include "wdm/wdm.h"
#include "wdm/io.h"

namespace tk {

namespace power_failure {
inline constexpr std::uintptr_t kLetGoWithoutStartNext = 0x2;
inline constexpr std::uintptr_t kHeldTooLong = 0x3;
// A power request handed on with IofCallDriver instead of PoCallDriver.
inline constexpr std::uintptr_t kSentWithIofCallDriver = 0xF300;
// PoStartNextPowerIrp twice by one driver for one set-power or query-power request.
inline constexpr std::uintptr_t kStartNextTwice = 0xF301;
// PoStartNextPowerIrp while the request's current location is no driver's (it was passed on
// with its location skipped, or completed, first).
inline constexpr std::uintptr_t kStartNextWithoutLocation = 0xF302;
// PoSetPowerState reporting that the device leaves D0 after the bus already took it out.
inline constexpr std::uintptr_t kPowerDownReportedLate = 0xF303;
} // namespace power_failure

// IofCallDriver of a power request: the platform serialises power requests and needs to see
// every one of them pass.
[[noreturn]] void PowerRequestSentWithIofCallDriver(PDEVICE_OBJECT device, PIRP irp);

// "IRP_MN_SET_POWER (system, S3)" and the like, for reports and traces.
const char* PowerMinorName(UCHAR minorFunction);
const char* SystemPowerStateName(SYSTEM_POWER_STATE state);
const char* DevicePowerStateName(DEVICE_POWER_STATE state);

} // namespace tk

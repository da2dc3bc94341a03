#pragma once

#include <cstdint>
#include <vector>

#include "platform/verifier/bugcheck.h"
#include "wdm/wdm.h"
#include "wdm/io.h"

// The I/O manager's verifier rules: the parameters it bug checks with, and the checks that the PnP
// manager runs around AddDevice and the removals, since only it knows when those are due.
namespace tk {

// First parameters of DRIVER_VERIFIER_IOMANAGER_VIOLATION (0xC9).
namespace io_violation {
inline constexpr std::uintptr_t kIrqlChangedInDispatch = 0x05;
inline constexpr std::uintptr_t kCompletedWithStatusPending = 0x06;
inline constexpr std::uintptr_t kCompletedWithCancelRoutine = 0x07;
inline constexpr std::uintptr_t kStatusBlockOnUnwoundStack = 0x0C;
inline constexpr std::uintptr_t kCompletedAboveDispatchLevel = 0x0E;
inline constexpr std::uintptr_t kSentWithCancelRoutine = 0x203;
inline constexpr std::uintptr_t kFreedRequestInUse = 0x20A;
inline constexpr std::uintptr_t kPnpStatusNotPreset = 0x20E;
inline constexpr std::uintptr_t kPowerStatusNotPreset = 0x20F;
inline constexpr std::uintptr_t kWmiStatusNotPreset = 0x210;
inline constexpr std::uintptr_t kNotDetachedAtRemoval = 0x21D;
inline constexpr std::uintptr_t kNotDeletedAtRemoval = 0x21E;
inline constexpr std::uintptr_t kReturnedStatusDiffers = 0x224;
inline constexpr std::uintptr_t kNeitherPassedNorCompleted = 0x226;
inline constexpr std::uintptr_t kPendingReturnedIgnored = 0x228;
inline constexpr std::uintptr_t kPendingWithoutMark = 0x23D;
inline constexpr std::uintptr_t kMarkedWithoutPending = 0x23E;
inline constexpr std::uintptr_t kPowerPagableNotInherited = 0x23F;
inline constexpr std::uintptr_t kDeviceDeletedTwice = 0x240;
inline constexpr std::uintptr_t kDetachedAtSurpriseRemoval = 0x241;
inline constexpr std::uintptr_t kDeletedAtSurpriseRemoval = 0x242;
inline constexpr std::uintptr_t kDeviceInitializingLeftSet = 0x243;
inline constexpr std::uintptr_t kRemovalFailed = 0x306;
// This kernel's own rules, for misuse the platform has no parameter of its own for.
inline constexpr std::uintptr_t kPartialMdlOutsideSource = 0xF100;
inline constexpr std::uintptr_t kMdlTooSmall = 0xF101;
inline constexpr std::uintptr_t kUnmapOfUnmappedMdl = 0xF102;
inline constexpr std::uintptr_t kMapOfUnlockedMdl = 0xF103;
inline constexpr std::uintptr_t kUnknownMdl = 0xF104;
inline constexpr std::uintptr_t kUnknownDevice = 0xF105;
inline constexpr std::uintptr_t kDetachWithNothingAttached = 0xF106;
inline constexpr std::uintptr_t kDeletedWithDevicesAttached = 0xF107;
inline constexpr std::uintptr_t kReusedRequestInUse = 0xF108;
inline constexpr std::uintptr_t kCancelRoutineKeptLock = 0xF109;
inline constexpr std::uintptr_t kInformationBeyondOutput = 0xF10A;
inline constexpr std::uintptr_t kLeakedRequest = 0xF110;
inline constexpr std::uintptr_t kLeakedMdl = 0xF111;
inline constexpr std::uintptr_t kLeakedDevice = 0xF112;
inline constexpr std::uintptr_t kLeakedInterfaceName = 0xF113;
inline constexpr std::uintptr_t kLeakedMapping = 0xF114;
// IoDeleteDevice of a device that WMI still sends requests to: it must deregister first.
inline constexpr std::uintptr_t kDeletedWhileRegisteredWithWmi = 0xF118;
} // namespace io_violation

// Bug check DRIVER_VERIFIER_IOMANAGER_VIOLATION with `violation` as first parameter.
[[noreturn]] void IoViolation(std::uintptr_t violation, std::uintptr_t parameter2,
                              std::uintptr_t parameter3, std::uintptr_t parameter4,
                              const char* format, ...) __attribute__((format(printf, 5, 6)));

// The device objects that sat above a physical device object when a removal was sent, so that
// the checks after it know whom to look at even after they left the stack.
struct DeviceStackSnapshot {
  PDEVICE_OBJECT physicalDevice = nullptr;
  std::vector<PDEVICE_OBJECT> above; // lowest first
};

DeviceStackSnapshot SnapshotDeviceStack(PDEVICE_OBJECT physicalDevice);

// After AddDevice returned success: every device object above the physical one has cleared
// DO_DEVICE_INITIALIZING (0x243), and carries DO_POWER_PAGABLE wherever the device below it
// does (0x23F), since a power request must not reach a pageable driver at DISPATCH_LEVEL
// through a non-pageable one.
void CheckAddDeviceResult(PDEVICE_OBJECT physicalDevice);

// After IRP_MN_REMOVE_DEVICE came back: it did not fail (0x306), and every device object that
// was above the physical one has detached (0x21D) and been deleted (0x21E).
void CheckRemoval(const DeviceStackSnapshot& before, NTSTATUS status);

// After IRP_MN_SURPRISE_REMOVAL came back: it did not fail (0x306), and no device object that
// was above the physical one has detached (0x241) or been deleted (0x242); those wait for the
// removal that follows once the last handle is closed.
void CheckSurpriseRemoval(const DeviceStackSnapshot& before, NTSTATUS status);

} // namespace tk

#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace tk {

// Bug check codes the platform defines and this kernel raises.
namespace bugcheck {
inline constexpr std::uint32_t kIrqlNotLessOrEqual = 0x0A;
inline constexpr std::uint32_t kKmodeExceptionNotHandled = 0x1E;
inline constexpr std::uint32_t kNoMoreIrpStackLocations = 0x35;
inline constexpr std::uint32_t kMultipleIrpCompleteRequests = 0x44;
inline constexpr std::uint32_t kDriverPowerStateFailure = 0x9F;
inline constexpr std::uint32_t kBadPoolCaller = 0xC2;
inline constexpr std::uint32_t kDriverVerifierDetectedViolation = 0xC4;
inline constexpr std::uint32_t kTimerOrDpcInvalid = 0xC7;
inline constexpr std::uint32_t kIrqlUnexpectedValue = 0xC8;
inline constexpr std::uint32_t kDriverVerifierIoManagerViolation = 0xC9;
inline constexpr std::uint32_t kPageFaultInFreedSpecialPool = 0xCC;
inline constexpr std::uint32_t kPageFaultBeyondEndOfAllocation = 0xCD;
inline constexpr std::uint32_t kDriverUnloadedWithoutCancellingPendingOperations = 0xCE;
inline constexpr std::uint32_t kWorkerThreadReturnedAtBadIrql = 0xE1;
} // namespace bugcheck

// First parameters of DRIVER_VERIFIER_DETECTED_VIOLATION (0xC4).
namespace violation {
inline constexpr std::uintptr_t kZeroByteAllocation = 0x00;
inline constexpr std::uintptr_t kPagedAllocationAboveApcLevel = 0x01;
inline constexpr std::uintptr_t kNonPagedAllocationAboveDispatchLevel = 0x02;
inline constexpr std::uintptr_t kPagedFreeAboveApcLevel = 0x11;
inline constexpr std::uintptr_t kNonPagedFreeAboveDispatchLevel = 0x12;
inline constexpr std::uintptr_t kDoubleFree = 0x13;
inline constexpr std::uintptr_t kRaiseIrqlBelowCurrent = 0x30;
inline constexpr std::uintptr_t kLowerIrqlAboveCurrent = 0x31;
inline constexpr std::uintptr_t kSpinLockReleasedNotAtDispatchLevel = 0x32;
inline constexpr std::uintptr_t kPoolLeakedAtUnload = 0x62;
inline constexpr std::uintptr_t kLockAcquiredRecursively = 0x1000;
// A spin lock still held when its holder drops below DISPATCH_LEVEL or ends.
inline constexpr std::uintptr_t kLockHeldBelowDispatchLevel = 0x1004;
inline constexpr std::uintptr_t kLockReleasedByNonOwner = 0x1005;
// This kernel's own rules, for faults the platform has no parameter of its own for.
inline constexpr std::uintptr_t kUninitializedObject = 0xF000;
inline constexpr std::uintptr_t kQueuedWorkItemFreed = 0xF001;
inline constexpr std::uintptr_t kWorkItemQueuedTwice = 0xF002;
inline constexpr std::uintptr_t kWorkItemQueuedAtTeardown = 0xF003;
inline constexpr std::uintptr_t kAwaitedObjectFreed = 0xF004;
// IoAllocateMdl's ChargeQuota is reserved for the system; drivers pass FALSE.
inline constexpr std::uintptr_t kMdlChargesQuota = 0xF005;
// KeSetEvent with Wait TRUE returns with the dispatcher still held for the wait that must follow.
inline constexpr std::uintptr_t kSetEventWaitNotFollowedByWait = 0xF006;
} // namespace violation

// What a bug check recorded: the code and parameters as the platform would show them, a
// sentence saying which rule broke, the running context and the virtual time, and the last
// trace lines before it.
struct BugCheckReport {
  std::uint32_t code = 0;
  std::array<std::uintptr_t, 4> parameters{};
  // How each parameter prints: the machine's name for an address it placed something at
  // ("irp #7"), empty for a value printed as the number it is. Host addresses differ from
  // run to run and process to process; the names are the same for a seed.
  std::array<std::string, 4> parameterNames{};
  std::string sentence;
  std::string context;
  std::int64_t time = 0;
  std::vector<std::string> lastTrace;

  std::string ToString() const;
};

// Stops the run: records the report and switches back to the scheduler, which abandons every
// context and returns the report in the RunResult. Called outside a run (on the host) it
// prints the report and aborts the process.
[[noreturn]] void BugCheck(std::uint32_t code, std::uintptr_t parameter1, std::uintptr_t parameter2,
                           std::uintptr_t parameter3, std::uintptr_t parameter4, const char* sentence);
// The same with a printf-style sentence.
[[noreturn]] void BugCheckF(std::uint32_t code, std::uintptr_t parameter1, std::uintptr_t parameter2,
                            std::uintptr_t parameter3, std::uintptr_t parameter4, const char* format, ...)
    __attribute__((format(printf, 6, 7)));

} // namespace tk

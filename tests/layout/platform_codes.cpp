// The test kernel's codes that are constants rather than macros of the driver's declarations,
// each under the name the platform gives it: the bus driver's statuses that only the hub returns,
// and the bug check codes. codes.cmake compiles this to assembly on the host and compares every
// line with the toolchain's headers where they define the name. A code added to those headers
// gets its line here; the check fails on one that has none.
#include <cstdint>

#include "platform/usb/usbd_status.h"
#include "platform/verifier/bugcheck.h"

#define CODE(name, value)                                                                          \
  asm volatile("\n#@@ " name " %c0" ::"i"((unsigned long long)std::uint32_t(value)))

void PlatformCodes() {
  CODE("USBD_STATUS_NOT_SUPPORTED", tk::usb::kUsbdStatusNotSupported);
  // The toolchain's header spells the name so; the trace writes it correctly.
  CODE("USBD_STATUS_INAVLID_CONFIGURATION_DESCRIPTOR",
       tk::usb::kUsbdStatusInvalidConfigurationDescriptor);
  CODE("USBD_STATUS_INSUFFICIENT_RESOURCES", tk::usb::kUsbdStatusInsufficientResources);
  CODE("USBD_STATUS_SET_CONFIG_FAILED", tk::usb::kUsbdStatusSetConfigFailed);
  CODE("USBD_STATUS_BUFFER_TOO_SMALL", tk::usb::kUsbdStatusBufferTooSmall);
  CODE("USBD_STATUS_INTERFACE_NOT_FOUND", tk::usb::kUsbdStatusInterfaceNotFound);
  CODE("USBD_STATUS_TIMEOUT", tk::usb::kUsbdStatusTimeout);

  CODE("IRQL_NOT_LESS_OR_EQUAL", tk::bugcheck::kIrqlNotLessOrEqual);
  CODE("KMODE_EXCEPTION_NOT_HANDLED", tk::bugcheck::kKmodeExceptionNotHandled);
  CODE("NO_MORE_IRP_STACK_LOCATIONS", tk::bugcheck::kNoMoreIrpStackLocations);
  CODE("MULTIPLE_IRP_COMPLETE_REQUESTS", tk::bugcheck::kMultipleIrpCompleteRequests);
  CODE("DRIVER_POWER_STATE_FAILURE", tk::bugcheck::kDriverPowerStateFailure);
  CODE("BAD_POOL_CALLER", tk::bugcheck::kBadPoolCaller);
  CODE("DRIVER_VERIFIER_DETECTED_VIOLATION", tk::bugcheck::kDriverVerifierDetectedViolation);
  CODE("TIMER_OR_DPC_INVALID", tk::bugcheck::kTimerOrDpcInvalid);
  CODE("IRQL_UNEXPECTED_VALUE", tk::bugcheck::kIrqlUnexpectedValue);
  CODE("DRIVER_VERIFIER_IOMANAGER_VIOLATION", tk::bugcheck::kDriverVerifierIoManagerViolation);
  CODE("PAGE_FAULT_IN_FREED_SPECIAL_POOL", tk::bugcheck::kPageFaultInFreedSpecialPool);
  CODE("PAGE_FAULT_BEYOND_END_OF_ALLOCATION", tk::bugcheck::kPageFaultBeyondEndOfAllocation);
  CODE("DRIVER_UNLOADED_WITHOUT_CANCELLING_PENDING_OPERATIONS",
       tk::bugcheck::kDriverUnloadedWithoutCancellingPendingOperations);
  CODE("WORKER_THREAD_RETURNED_AT_BAD_IRQL", tk::bugcheck::kWorkerThreadReturnedAtBadIrql);
}

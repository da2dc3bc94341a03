// The bus driver's status codes beyond those the driver's headers declare, and how the hub turns
// a URB's USBD status into the NTSTATUS of the request that carried it.
#pragma once

#include <cstdint>
#include <string>

#include "wdm/wdm.h"

namespace tk::usb {

// Codes the hub returns that no driver of ours tests for by name.
inline constexpr USBD_STATUS kUsbdStatusNotSupported = static_cast<USBD_STATUS>(0xC0000E00);
inline constexpr USBD_STATUS kUsbdStatusInvalidConfigurationDescriptor =
    static_cast<USBD_STATUS>(0xC0000F00);
inline constexpr USBD_STATUS kUsbdStatusInsufficientResources = static_cast<USBD_STATUS>(0xC0001000);
inline constexpr USBD_STATUS kUsbdStatusSetConfigFailed = static_cast<USBD_STATUS>(0xC0002000);
inline constexpr USBD_STATUS kUsbdStatusBufferTooSmall = static_cast<USBD_STATUS>(0xC0003000);
inline constexpr USBD_STATUS kUsbdStatusInterfaceNotFound = static_cast<USBD_STATUS>(0xC0004000);
inline constexpr USBD_STATUS kUsbdStatusTimeout = static_cast<USBD_STATUS>(0xC0006000);

// The top two bits of an error say whether the endpoint halted with it (11) or not (10).
inline bool UsbdHalted(std::uint32_t status) { return status >> 30 == 3; }

// The request's status for a URB that ended with `status`: the hub maps the codes that have an
// NTSTATUS of their own and reports every other error as STATUS_UNSUCCESSFUL, the URB's own
// status telling what happened.
NTSTATUS NtStatusFromUsbd(USBD_STATUS status);

// "USBD_STATUS_STALL_PID (0xC0000004)", or the number alone for a code without a name.
std::string UsbdStatusText(std::uint32_t status);

} // namespace tk::usb

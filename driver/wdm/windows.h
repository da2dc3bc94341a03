// The Windows build takes the cross toolchain's DDK headers.
#pragma once

// The DDK header declares these two as functions where the C++ compiler already has them as
// intrinsics; these markers make it skip its own declarations.
#define __INTRINSIC_DEFINED_InterlockedBitTestAndSet
#define __INTRINSIC_DEFINED_InterlockedBitTestAndReset
#include <ddk/wdm.h>
#include <wmistr.h>

// The toolchain declares the hub's idle callback without a calling convention, which this
// compiler takes as cdecl; the hub calls it stdcall. Its declarations are moved aside under other
// names and the correct ones come from usb_idle.h.
#define USB_IDLE_CALLBACK TOOLCHAIN_USB_IDLE_CALLBACK
#define _USB_IDLE_CALLBACK_INFO _TOOLCHAIN_USB_IDLE_CALLBACK_INFO
#define USB_IDLE_CALLBACK_INFO TOOLCHAIN_USB_IDLE_CALLBACK_INFO
#define PUSB_IDLE_CALLBACK_INFO TOOLCHAIN_PUSB_IDLE_CALLBACK_INFO
#include <usb.h>
#include <usbioctl.h>
#undef USB_IDLE_CALLBACK
#undef _USB_IDLE_CALLBACK_INFO
#undef USB_IDLE_CALLBACK_INFO
#undef PUSB_IDLE_CALLBACK_INFO
#include "wdm/usb_idle.h"

// The USBD library's header has no C++ linkage block of its own.
extern "C" {
#include <ddk/usbdlib.h>
}
#include <ddk/wmilib.h>

// The hub's idle notification record, which the cross toolchain's headers lack; both builds take
// it from here.
#pragma once

// The hub calls back with the platform's convention: drivers are built stdcall by default on
// i386, so the hub was too, whatever the header leaves unsaid.
typedef VOID(NTAPI *USB_IDLE_CALLBACK)(PVOID Context);

typedef struct _USB_IDLE_CALLBACK_INFO {
  USB_IDLE_CALLBACK IdleCallback;
  PVOID IdleContext;
} USB_IDLE_CALLBACK_INFO, *PUSB_IDLE_CALLBACK_INFO;

static_assert(sizeof(USB_IDLE_CALLBACK_INFO) == 2 * sizeof(PVOID), "USB_IDLE_CALLBACK_INFO");

// Everything the driver is written against: the kernel, the USB bus driver interface and the WMI
// library. Built for the test kernel these are our own declarations; built for Windows they are
// the cross toolchain's DDK headers, completed with the few items those lack.
#pragma once

#if defined(_WIN32)
#include "wdm/windows.h"
#else
#include "wdm/ntdef.h"
#include "wdm/ke.h"
#include "wdm/ex.h"
#include "wdm/mm.h"
#include "wdm/po.h"
#include "wdm/io.h"
#include "wdm/rtl.h"
#include "wdm/usb.h"
#include "wdm/wmistr.h"
#include "wdm/wmilib.h"
#endif

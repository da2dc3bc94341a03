/*
 * Morvalquentis: what an application needs to reach the driver's devices.
 *
 * An application lists the device interface DEVICE_INTERFACE_GUID, opens an
 * interface's path for a handle on the whole device, or the path followed by
 * a pipe name for a handle on one pipe, reads and writes pipe handles, and
 * sends the three control codes below.
 *
 * The header stands alone: C or C++, Windows or elsewhere, kernel or user
 * mode, with or without the Windows headers and <initguid.h> included before
 * it. It needs none of them, and it defines nothing they define.
 */
#ifndef MORVALQUENTIS_PUBLIC_H
#define MORVALQUENTIS_PUBLIC_H

/*
 * The GUID type: the Windows headers' where there are any; elsewhere one of
 * the same layout, under the guard those headers use.
 */
#if defined(_WIN32)
#include <guiddef.h>
#elif !defined(GUID_DEFINED)
#define GUID_DEFINED
#include <stdint.h>
typedef struct _GUID {
	uint32_t Data1;
	uint16_t Data2;
	uint16_t Data3;
	uint8_t Data4[8];
} GUID;
#endif

/*
 * The device interface class. A constant of each file that includes the
 * header, rather than DEFINE_GUID's single definition: whether one file
 * included <initguid.h> first is then of no matter.
 */
static const GUID DEVICE_INTERFACE_GUID = {
	0x088DB354, 0x111F, 0x11DB, {0x98, 0x04, 0xB6, 0x22, 0xA1, 0xEF, 0x54, 0x92}};

/*
 * Pipe names. A pipe handle is opened on the interface's path followed by a
 * name that ends in the pipe's decimal number: the driver reads the last run
 * of ASCII digits of the name and ignores what follows it. Pipes are numbered
 * in the order of the interface's endpoints, and only numbers below
 * PIPE_INDEX_LIMIT can be opened. The form this system's programs use is
 * PIPE_NAME_FORMAT ("\PIPE00" for pipe 0). Both are narrow literals: "L"
 * or "u" before them in a concatenation makes them wide.
 */
#define PIPE_NAME_PREFIX "\\PIPE"
#define PIPE_NAME_FORMAT PIPE_NAME_PREFIX "%02u"
#define PIPE_INDEX_LIMIT 6

/* A read or write moves at most this many bytes; a larger one is refused. */
#define MAX_TRANSFER_TOTAL 65536

/*
 * The control codes, buffered, for any access, of device type
 * FILE_DEVICE_UNKNOWN (0x22): the value CTL_CODE gives, written out so that
 * an application needs no header that defines CTL_CODE.
 *
 * IOCTL_GET_CONFIG_DESCRIPTOR, on any handle: the device's configuration
 * descriptor with its interfaces and endpoints, into an output buffer large
 * enough for all of it (STATUS_BUFFER_TOO_SMALL otherwise).
 * IOCTL_RESET_DEVICE, on any handle: the device is reset.
 * IOCTL_RESET_PIPE, on a pipe handle: the pipe is reset.
 */
/*
 * The driver's one setting, read when a device is added: a REG_DWORD named
 * MORVALQUENTIS_SUSPEND_VALUE under MORVALQUENTIS_PARAMETERS_KEY; non-zero
 * lets the hub suspend an idle device (on Windows XP; earlier systems have no
 * selective suspend). Narrow literals, for a wide prefix of the caller's own:
 * L"" MORVALQUENTIS_SUSPEND_VALUE.
 */
#define MORVALQUENTIS_PARAMETERS_KEY \
	"\\REGISTRY\\Machine\\System\\CurrentControlSet\\SERVICES\\Morvalquentis\\Parameters"
#define MORVALQUENTIS_SUSPEND_VALUE "MorvalquentisEnable"

#define MORVALQUENTIS_CONTROL_CODE(Function) ((0x22 << 16) | (0 << 14) | ((Function) << 2) | 0)
#define IOCTL_GET_CONFIG_DESCRIPTOR MORVALQUENTIS_CONTROL_CODE(0)
#define IOCTL_RESET_DEVICE MORVALQUENTIS_CONTROL_CODE(1)
#define IOCTL_RESET_PIPE MORVALQUENTIS_CONTROL_CODE(2)

#endif /* MORVALQUENTIS_PUBLIC_H */

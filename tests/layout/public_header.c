/*
 * The application header on its own: it compiles as C and as C++, with no other header before it
 * or, on Windows, after <windows.h> and <initguid.h>; and what it gives is what an application
 * relies on. Runs where it is built; on Windows it is only compiled.
 */
#if defined(TK_WITH_WINDOWS_HEADERS)
#include <windows.h>
#include <initguid.h>
#endif

#include "public.h"

#include <stdio.h>
#include <string.h>

int main(void)
{
	char name[16];
	int failures = 0;

	if (sizeof(GUID) != 16 || sizeof DEVICE_INTERFACE_GUID.Data4 != 8) {
		fprintf(stderr, "GUID is not the 16-byte record of the platform\n");
		failures++;
	}
	if (IOCTL_GET_CONFIG_DESCRIPTOR != 0x00220000 || IOCTL_RESET_DEVICE != 0x00220004 ||
	    IOCTL_RESET_PIPE != 0x00220008) {
		fprintf(stderr, "the control codes are not the driver's\n");
		failures++;
	}
	snprintf(name, sizeof name, PIPE_NAME_FORMAT, 3u);
	if (strcmp(name, "\\PIPE03") != 0 || strncmp(name, PIPE_NAME_PREFIX, 5) != 0) {
		fprintf(stderr, "pipe 3 is named %s\n", name);
		failures++;
	}
	if (PIPE_INDEX_LIMIT != 6 || MAX_TRANSFER_TOTAL != 65536) {
		fprintf(stderr, "the limits are not the driver's\n");
		failures++;
	}
	return failures == 0 ? 0 : 1;
}

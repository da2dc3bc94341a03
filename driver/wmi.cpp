/*
 * The WMI provider: each functional device object serves one data block.
 */
#include "driver.h"

const GUID WMI_DRIVER_INFO_GUID = {
	0xBBA21300, 0x6DD3, 0x11D2, {0xB8, 0x44, 0x00, 0xC0, 0x4F, 0xAD, 0x51, 0x71}};

NTSTATUS RegisterWmi(PDEVICE_CONTEXT Context)
{
	return IoWMIRegistrationControl(Context->FunctionalDevice, WMIREG_ACTION_REGISTER);
}

NTSTATUS DeregisterWmi(PDEVICE_CONTEXT Context)
{
	return IoWMIRegistrationControl(Context->FunctionalDevice, WMIREG_ACTION_DEREGISTER);
}

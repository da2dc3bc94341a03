// The WDM level a kernel offers is major version 1 with the minor version of the release the
// machine poses as (Windows 98 0x00, Me 0x05, 2000 0x10, XP 0x20); every lower version is
// offered too.
#include "platform/ke/trace.h"
#include "platform/machine/machine.h"
#include "wdm/io.h"

namespace {

constexpr UCHAR kWdmMajorVersion = 1;

} // namespace

extern "C" BOOLEAN NTAPI IoIsWdmVersionAvailable(UCHAR MajorVersion, UCHAR MinorVersion) {
  tk::EnterService("IoIsWdmVersionAvailable");
  if (MajorVersion != kWdmMajorVersion)
    return MajorVersion < kWdmMajorVersion;
  return MinorVersion <= tk::WdmMinorVersion(tk::CurrentMachine().Config().kernelLevel);
}

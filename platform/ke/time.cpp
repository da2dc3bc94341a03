// KeQueryInterruptTime and KeQuerySystemTime read the virtual clock: time since boot, and the
// fixed boot time plus it.

#include "platform/ke/clock.h"
#include "platform/ke/services.h"
#include "platform/ke/trace.h"
#include "platform/machine/machine.h"

using namespace tk;

extern "C" ULONGLONG NTAPI KeQueryInterruptTime(VOID) {
  EnterService("KeQueryInterruptTime");
  return static_cast<ULONGLONG>(CurrentMachine().Clock().Now());
}

extern "C" VOID NTAPI KeQuerySystemTime(PLARGE_INTEGER CurrentTime) {
  EnterService("KeQuerySystemTime");
  CurrentTime->QuadPart = CurrentMachine().Clock().SystemTime();
}

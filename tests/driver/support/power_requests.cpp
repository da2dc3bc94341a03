/*
 * Sends power requests to a device stack and blocks the calling thread until they end, by two
 * routes. Device power goes through PoRequestPowerIrp, whose callback hands the status back
 * through a waiter in the caller's frame; system power is a request filled in here and sent
 * through the I/O manager's send-and-wait. The remaining helpers check the outstanding-I/O count
 * and find wait-wake routines by symbol in the loaded driver's image.
 */
#include "tests/driver/support/power_requests.h"

#include <gtest/gtest.h>

#include "platform/io/io_manager.h"

namespace drivertest {
namespace {

struct RequestWaiter {
  KEVENT done;
  NTSTATUS status = STATUS_PENDING;
};

// The status is stored before the event is set, because the waiter lives in the frame of
// RequestDevicePower, which may return as soon as the event is signalled.
VOID NTAPI RequestDone(PDEVICE_OBJECT, UCHAR, POWER_STATE, PVOID context, PIO_STATUS_BLOCK status) {
  auto* waiter = static_cast<RequestWaiter*>(context);
  waiter->status = status->Status;
  KeSetEvent(&waiter->done, IO_NO_INCREMENT, FALSE);
}

template <class Routine>
void Resolve(tk::LoadedDriver& driver, const char* symbol, Routine& routine) {
  routine = reinterpret_cast<Routine>(driver.image->Symbol(symbol));
  EXPECT_NE(routine, nullptr) << "the driver image has no " << symbol;
}

} // namespace

NTSTATUS RequestDevicePower(PDEVICE_OBJECT physicalDevice, UCHAR minor, DEVICE_POWER_STATE state) {
  RequestWaiter waiter;
  KeInitializeEvent(&waiter.done, NotificationEvent, FALSE);
  POWER_STATE power;
  power.DeviceState = state;
  NTSTATUS status = PoRequestPowerIrp(physicalDevice, minor, power, RequestDone, &waiter, nullptr);
  // Any value but STATUS_PENDING means that no request was sent, so RequestDone will not run and a
  // wait here would not end.
  if (status != STATUS_PENDING)
    return status;
  KeWaitForSingleObject(&waiter.done, Executive, KernelMode, FALSE, nullptr);
  return waiter.status;
}

NTSTATUS SendSystemPower(PDEVICE_OBJECT physicalDevice, UCHAR minor, SYSTEM_POWER_STATE state) {
  POWER_STATE power;
  power.SystemState = state;
  return SendPowerRequest(physicalDevice, minor, SystemPowerState, power);
}

NTSTATUS SendPowerRequest(PDEVICE_OBJECT physicalDevice, UCHAR minor, POWER_STATE_TYPE type,
                          POWER_STATE state) {
  tk::IoManager& io = tk::CurrentIoManager();
  PIRP irp = io.AllocateRequest(physicalDevice);
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = IRP_MJ_POWER;
  next->MinorFunction = minor;
  next->Parameters.Power.Type = type;
  next->Parameters.Power.State = state;
  next->Parameters.Power.ShutdownType = PowerActionSleep;
  // This status stands if no driver in the stack handles the request.
  irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
  return io.SendAndWait(physicalDevice, irp).Status;
}

void ExpectIoCountSettlesAt(const DEVICE_CONTEXT& context, LONG expected) {
  // 10'000 units of 100 ns are 1 ms of virtual time.
  SleepFor(10'000);
  EXPECT_EQ(context.OutstandingIo, expected);
  EXPECT_EQ(context.RemoveReadyEvent.Header.SignalState, 0) << "the count fell to 0";
}

PowerRoutines PowerRoutinesOf(DriverMachine& bench) {
  tk::LoadedDriver* driver = bench.pnp.FindDriver(u"Morvalquentis");
  PowerRoutines routines{};
  if (driver == nullptr) {
    ADD_FAILURE() << "the driver is not loaded";
    return routines;
  }
  // The mangled name includes the parameter type (15 is the length of _DEVICE_CONTEXT), so
  // changing the routine's signature makes this lookup fail.
  Resolve(*driver, "_Z11ArmWaitWakeP15_DEVICE_CONTEXT", routines.ArmWaitWake);
  Resolve(*driver, "_Z14DisarmWaitWakeP15_DEVICE_CONTEXT", routines.DisarmWaitWake);
  return routines;
}

} // namespace drivertest

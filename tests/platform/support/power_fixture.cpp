/*
 * Builds a stack of device objects that share one power dispatch routine, and records what each of
 * them sees. The routine notes the arrival in the device's extension, then handles the request as
 * the extension's action says, so a test sets the action before it sends. Arrivals, completion
 * routines and request ends draw their numbers from one counter, which makes them comparable
 * across layers. A request's end lands in the caller's PowerOutcome and wakes whoever waits on it.
 * Destroy has to come after the last request is finished with.
 */
#include "tests/platform/support/power_fixture.h"

#include <cassert>
#include <new>

#include "platform/machine/machine.h"
#include "platform/io/io_manager.h"
#include "platform/ke/clock.h"
#include "platform/pnp/pnp_manager.h"

namespace tk::test {
namespace {

// Restarted by each PowerStack constructor and incremented before use, so the first event is 1 and
// an order of 0 means that the event has not happened.
int gOrder = 0;

void Hold(PowerDevice& self, PIRP irp) {
  assert(self.heldCount < PowerDevice::kCapacity && "a fixture device holds a few requests at most");
  self.held[self.heldCount++] = irp;
}

// First in, first out: with A, B, C held it returns A and leaves B, C with a count of 2. The
// vacated last slot keeps its old pointer; heldCount alone says which slots are valid.
PIRP TakeHeld(PowerDevice& self) {
  assert(self.heldCount > 0 && "no request held there");
  PIRP irp = self.held[0];
  for (int at = 1; at < self.heldCount; ++at)
    self.held[at - 1] = self.held[at];
  --self.heldCount;
  return irp;
}

// Reads the current stack location, so it has to run before the caller skips or passes on the
// request.
void ReportBeforePassing(PowerDevice& self, PIRP irp) {
  PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
  if (self.report != PowerReport::BeforePassing || location->MinorFunction != IRP_MN_SET_POWER ||
      location->Parameters.Power.Type != DevicePowerState)
    return;
  PoSetPowerState(self.self, DevicePowerState, location->Parameters.Power.State);
}

NTSTATUS PassOn(PowerDevice& self, PIRP irp) {
  ReportBeforePassing(self, irp);
  PoStartNextPowerIrp(irp);
  IoSkipCurrentIrpStackLocation(irp);
  return PoCallDriver(self.lower, irp);
}

// Returns the argument instead of reading the status back, because the request may already be
// freed once IoCompleteRequest returns.
NTSTATUS Complete(PIRP irp, NTSTATUS status) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = 0;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

NTSTATUS NTAPI Routine(PDEVICE_OBJECT device, PIRP irp, PVOID context) {
  auto& self = *static_cast<PowerDevice*>(context);
  (void)device;
  self.routineOrder = NextPowerOrder();
  // Dispatch returned whatever the lower driver did, so a pending mark from below has to be
  // carried into this device's location as well.
  if (irp->PendingReturned)
    IoMarkIrpPending(irp);
  PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
  if (self.report == PowerReport::InRoutine && location->MinorFunction == IRP_MN_SET_POWER &&
      location->Parameters.Power.Type == DevicePowerState)
    PoSetPowerState(self.self, DevicePowerState, location->Parameters.Power.State);
  if (self.action != PowerAction::RoutineWithoutStartNext)
    PoStartNextPowerIrp(irp);
  return STATUS_SUCCESS;
}

NTSTATUS PassWithRoutine(PowerDevice& self, PIRP irp) {
  ReportBeforePassing(self, irp);
  IoCopyCurrentIrpStackLocationToNext(irp);
  // Set after the copy, since the routine is stored in the next location and the copy clears that
  // location's Control bits. The three TRUEs run it on success, error and cancellation.
  IoSetCompletionRoutine(irp, Routine, &self, TRUE, TRUE, TRUE);
  return PoCallDriver(self.lower, irp);
}

void NoteArrival(PowerDevice& self, PIRP irp) {
  PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
  // Only the first 8 arrivals get a slot, but the count goes on: after a ninth, arrivals is 9 and
  // the arrays still describe the first eight. The single fields below describe the latest
  // arrival.
  if (self.arrivals < PowerDevice::kCapacity) {
    self.minors[self.arrivals] = location->MinorFunction;
    self.orderOfArrival[self.arrivals] = NextPowerOrder();
  }
  ++self.arrivals;
  self.irqlOnArrival = KeGetCurrentIrql();
  self.statusOnArrival = irp->IoStatus.Status;
  self.stackCountOnArrival = irp->StackCount;
  self.requestedIrpStored = self.requestedIrp != nullptr && *self.requestedIrp == irp;
}

NTSTATUS NTAPI PowerFixtureDispatch(PDEVICE_OBJECT device, PIRP irp) {
  PowerDevice& self = PowerStack::Of(device);
  NoteArrival(self, irp);
  switch (self.action) {
  case PowerAction::PassOn:
    return PassOn(self, irp);
  case PowerAction::PassWithRoutine:
  case PowerAction::RoutineWithoutStartNext:
    return PassWithRoutine(self, irp);
  case PowerAction::Hold:
    // The mark goes with the STATUS_PENDING returned below; the two must agree.
    IoMarkIrpPending(irp);
    Hold(self, irp);
    return STATUS_PENDING;
  case PowerAction::Complete:
    PoStartNextPowerIrp(irp);
    return Complete(irp, self.status);
  case PowerAction::PassWithoutStartNext:
    IoSkipCurrentIrpStackLocation(irp);
    return PoCallDriver(self.lower, irp);
  case PowerAction::CompleteWithoutStartNext:
    return Complete(irp, self.status);
  case PowerAction::PassWithIofCallDriver:
    PoStartNextPowerIrp(irp);
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(self.lower, irp);
  case PowerAction::StartNextTwice:
    PoStartNextPowerIrp(irp);
    return PassOn(self, irp);
  case PowerAction::StartNextAfterSkip:
    // After the skip, the current location is no longer this device's, and that is what
    // PoStartNextPowerIrp then finds.
    IoSkipCurrentIrpStackLocation(irp);
    PoStartNextPowerIrp(irp);
    return PoCallDriver(self.lower, irp);
  case PowerAction::CompleteTwice:
    PoStartNextPowerIrp(irp);
    Complete(irp, self.status);
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return self.status;
  }
  return STATUS_SUCCESS;
}

// The context is the PowerOutcome given to RequestPower, which must outlive the request.
VOID NTAPI RequestDone(PDEVICE_OBJECT, UCHAR, POWER_STATE, PVOID context, PIO_STATUS_BLOCK status) {
  static_cast<PowerOutcome*>(context)->End(*status);
}

} // namespace

int NextPowerOrder() { return ++gOrder; }

void PowerOutcome::End(const IO_STATUS_BLOCK& final) {
  ++calls;
  done = true;
  status = final;
  order = NextPowerOrder();
  irql = KeGetCurrentIrql();
  time = CurrentMachine().Clock().Now();
  // Woken last, so that a waiter finds every field filled in.
  waiters.WakeAll();
}

PowerStack::PowerStack(int layers, BusDevice* bus, bool pageable) : layers_(layers) {
  assert(layers <= PowerDevice::kCapacity && "a power stack has a few layers");
  gOrder = 0;
  IoManager& io = CurrentIoManager();
  driver_ = io.CreateDriverObject(u"\\Driver\\PowerFixture");
  driver_->MajorFunction[IRP_MJ_POWER] = PowerFixtureDispatch;
  DeviceDescription description;
  description.instancePath = u"FIXTURE\\POWER\\1";
  description.powerPagable = pageable;
  description.busDevice = bus;
  NTSTATUS status = STATUS_SUCCESS;
  pdo_ = CurrentMachine().Component<PnpManager>().Bus().CreatePhysicalDevice(description, status);
  assert(pdo_ != nullptr);
  PDEVICE_OBJECT below = pdo_;
  for (int layer = 0; layer < layers; ++layer) {
    PDEVICE_OBJECT device = nullptr;
    status = IoCreateDevice(driver_, sizeof(PowerDevice), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE,
                            &device);
    assert(NT_SUCCESS(status));
    // Constructs the extension in the device object's own memory, which gives the fields their
    // defaults. It goes away with the device.
    new (device->DeviceExtension) PowerDevice();
    PowerDevice& extension = Of(device);
    extension.self = device;
    extension.lower = IoAttachDeviceToDeviceStack(device, below);
    if (pageable)
      device->Flags |= DO_POWER_PAGABLE;
    // IoCreateDevice sets this flag; it is cleared only once the device is attached and its
    // extension is ready.
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    devices_[layer] = device;
    below = device;
  }
  (void)status;
}

PowerStack::~PowerStack() {
  assert((destroyed_ || CurrentMachine().BugCheckRecord()) && "Destroy the stack inside the run");
}

PDEVICE_OBJECT PowerStack::Top() { return TopOfStack(pdo_); }

PowerDevice& PowerStack::Layer(int layer) { return Of(devices_[layer]); }

PowerDevice& PowerStack::Of(PDEVICE_OBJECT device) {
  return *static_cast<PowerDevice*>(device->DeviceExtension);
}

NTSTATUS PowerStack::SendSystem(UCHAR minor, SYSTEM_POWER_STATE state, PowerOutcome& outcome) {
  IoManager& io = CurrentIoManager();
  PIRP irp = io.AllocateRequest(pdo_);
  // The sender has no location of its own: the next one is what the top driver will see as
  // current.
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = IRP_MJ_POWER;
  next->MinorFunction = minor;
  next->Parameters.Power.Type = SystemPowerState;
  next->Parameters.Power.State.SystemState = state;
  next->Parameters.Power.ShutdownType = PowerActionSleep;
  irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
  // The callback holds a reference to the outcome, so the outcome has to live until the request
  // completes.
  return io.Send(pdo_, irp, [&outcome](const IO_STATUS_BLOCK& status) { outcome.End(status); });
}

NTSTATUS RequestPower(PDEVICE_OBJECT device, UCHAR minor, POWER_STATE state, PowerOutcome& outcome,
                      PIRP* irp) {
  return PoRequestPowerIrp(device, minor, state, RequestDone, &outcome, irp);
}

NTSTATUS PowerStack::RequestDevice(UCHAR minor, POWER_STATE state, PowerOutcome& outcome, PIRP* irp) {
  return RequestPower(pdo_, minor, state, outcome, irp);
}

void PowerStack::Release(int layer) {
  PowerDevice& self = Layer(layer);
  PIRP irp = TakeHeld(self);
  // Its location is marked pending: a copy, unlike a skip, leaves the mark out of the next.
  PoStartNextPowerIrp(irp);
  IoCopyCurrentIrpStackLocationToNext(irp);
  // The result is dropped because dispatch already answered STATUS_PENDING when the request was
  // held.
  PoCallDriver(self.lower, irp);
}

// Works from the top down, so a device is deleted only when nothing is attached above it: with two
// layers, 1, then 0, then the physical device. The driver object goes last, after its devices.
void PowerStack::Destroy() {
  for (int layer = layers_ - 1; layer >= 0; --layer) {
    IoDetachDevice(Of(devices_[layer]).lower);
    IoDeleteDevice(devices_[layer]);
  }
  CurrentMachine().Component<PnpManager>().Bus().DeletePhysicalDevice(pdo_);
  CurrentIoManager().DeleteDriverObject(driver_);
  destroyed_ = true;
}

} // namespace tk::test

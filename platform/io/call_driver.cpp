/*
 * Sends a request to a device's driver and checks that sender and driver keep the rules for it.
 * IofCallDriver checks the caller and hands over to CallDriverCore, which checks the request, ends
 * the sender's hold on it and steps it down one stack location. Dispatch then calls the driver's
 * routine with an Activation pushed on the request table, and CheckDispatchReturn compares the
 * returned status with what the Activation says became of the request. The Activation and the
 * pinned record are needed because the request itself may be completed and freed before the
 * routine returns.
 */
#include "platform/io/call_driver.h"

#include <cassert>

#include "platform/io/io_manager.h"
#include "platform/io/io_rules.h"
#include "platform/io/irp_ownership.h"
#include "platform/io/request_names.h"
#include "platform/ke/scheduler.h"
#include "platform/ke/timeline.h"
#include "platform/ke/trace.h"
#include "platform/machine/machine.h"
#include "platform/po/power_rules.h"
#include "platform/verifier/bugcheck.h"
#include "platform/verifier/verifier.h"

namespace tk {
namespace {

// A PnP, power or WMI request starts with STATUS_NOT_SUPPORTED, so that a driver that does not
// handle it can pass it on untouched and the sender still learns that nobody did.
void CheckStatusPreset(const IrpRecord& record, PIRP irp) {
  // Only a request still Idle is checked. CallDriverCore sets the phase to Owned later in the same
  // send, so this check has to come before that.
  if (record.phase != IrpPhase::Idle || irp->IoStatus.Status == STATUS_NOT_SUPPORTED)
    return;
  // The request has not been stepped down yet, so the location meant for the receiving driver is
  // still the next one.
  UCHAR major = IoGetNextIrpStackLocation(irp)->MajorFunction;
  std::uintptr_t violation = 0;
  if (major == IRP_MJ_PNP)
    violation = io_violation::kPnpStatusNotPreset;
  else if (major == IRP_MJ_POWER)
    violation = io_violation::kPowerStatusNotPreset;
  else if (major == IRP_MJ_SYSTEM_CONTROL)
    violation = io_violation::kWmiStatusNotPreset;
  else
    return;
  IoViolation(violation, reinterpret_cast<std::uintptr_t>(irp),
              static_cast<std::uint32_t>(irp->IoStatus.Status), 0,
              "request #%u (major 0x%02x) sent with status 0x%08x instead of STATUS_NOT_SUPPORTED",
              record.id, major, static_cast<unsigned>(irp->IoStatus.Status));
}

// What a request is sent for, as its dispatch line names it: "IRP_MJ_READ", "IRP_MJ_PNP
// IRP_MN_START_DEVICE", "IRP_MJ_POWER IRP_MN_SET_POWER D3".
std::string DispatchedText(const IO_STACK_LOCATION* stack) {
  std::string text = RequestCodeText(stack->MajorFunction, stack->MinorFunction,
                                     stack->Parameters.DeviceIoControl.IoControlCode);
  // Minor codes are numbered separately for each major: IRP_MN_SET_POWER has the same value as
  // IRP_MN_REMOVE_DEVICE. The minor code therefore counts only together with the IRP_MJ_POWER test
  // below.
  const bool setOrQuery =
      stack->MinorFunction == IRP_MN_SET_POWER || stack->MinorFunction == IRP_MN_QUERY_POWER;
  if (stack->MajorFunction != IRP_MJ_POWER || !setOrQuery)
    return text;
  // POWER_STATE is a union; Parameters.Power.Type tells which member holds the value.
  const POWER_STATE state = stack->Parameters.Power.State;
  return text + " " +
         (stack->Parameters.Power.Type == SystemPowerState ? SystemPowerStateName(state.SystemState)
                                                           : DevicePowerStateName(state.DeviceState));
}

// Tells whether the location this dispatch ran on was marked pending. Once completion has passed
// the location, the request may be gone, so the mark saved at that moment is used. Before that the
// mark is read from the activation's own location rather than the current one, since the driver
// may have sent the request further down.
bool LocationMarkedPending(const Activation& activation, PIRP irp) {
  if (activation.passed)
    return activation.pendingAtPass;
  assert(!activation.record->freed && "a request freed before its location was passed");
  return (StackLocation(irp, activation.location)->Control & SL_PENDING_RETURNED) != 0;
}

// A dispatch routine returns STATUS_PENDING exactly when it marked the request pending, and
// any other status only for a request whose completion has passed its location, with that
// completion's status.
void CheckDispatchReturn(IrpRecord& record, const Activation& activation, PIRP irp,
                         NTSTATUS status, PDEVICE_OBJECT device, CallCheck check) {
  bool marked = LocationMarkedPending(activation, irp);
  auto irpValue = reinterpret_cast<std::uintptr_t>(irp);
  auto deviceValue = reinterpret_cast<std::uintptr_t>(device);
  // In this mode the mark is not compared with the status. STATUS_PENDING is accepted, and so is
  // any status once completion has passed the location; what remains is a final status for a
  // request still outstanding.
  if (check == CallCheck::MarkedByPowerManager) {
    if (status == STATUS_PENDING || activation.passed)
      return;
    IoViolation(io_violation::kNeitherPassedNorCompleted, irpValue, deviceValue,
                static_cast<std::uint32_t>(status),
                "the dispatch routine returned 0x%08x for request #%u, which it neither "
                "completed nor saw completed below it, without STATUS_PENDING",
                static_cast<unsigned>(status), record.id);
  }
  if (status == STATUS_PENDING) {
    if (marked)
      return;
    if (!activation.passed && activation.disposed) {
      // Passed on before it was marked: the I/O manager carries the mark up from below if
      // the location below has no completion routine; look again when completion gets here.
      record.pendingCheckOwed[activation.location] = true;
      return;
    }
    IoViolation(io_violation::kPendingWithoutMark, irpValue, deviceValue, 0,
                "the dispatch routine returned STATUS_PENDING for request #%u without "
                "IoMarkIrpPending", record.id);
  }
  // From here on the status is a final one, which contradicts a pending mark: the mark promises
  // that completion comes later.
  if (marked) {
    IoViolation(io_violation::kMarkedWithoutPending, irpValue, deviceValue,
                static_cast<std::uint32_t>(status),
                "the dispatch routine marked request #%u pending but returned 0x%08x",
                record.id, static_cast<unsigned>(status));
  }
  // Unmarked and with a final status, the request must already have completed past this location.
  if (!activation.passed) {
    IoViolation(io_violation::kNeitherPassedNorCompleted, irpValue, deviceValue,
                static_cast<std::uint32_t>(status),
                "the dispatch routine returned 0x%08x for request #%u, which it neither "
                "completed nor saw completed below it, without STATUS_PENDING",
                static_cast<unsigned>(status), record.id);
  }
  // The completion status comes from the activation, as the request can no longer be read. If it
  // completed with 0xC0000001 and the routine returns 0, the two differ and the violation is
  // reported.
  if (status != activation.statusAtPass) {
    IoViolation(io_violation::kReturnedStatusDiffers, irpValue,
                static_cast<std::uint32_t>(status),
                static_cast<std::uint32_t>(activation.statusAtPass),
                "the dispatch routine returned 0x%08x for request #%u, completed with 0x%08x",
                static_cast<unsigned>(status), record.id,
                static_cast<unsigned>(activation.statusAtPass));
  }
}

// Runs the driver's routine for the current stack location and checks how it comes back. Whatever
// is needed afterwards is taken from the request beforehand or kept in the activation and the
// record, because the routine may complete the request.
NTSTATUS Dispatch(IoManager& io, IrpRecord& record, DeviceRecord& target, PIRP irp,
                  CallCheck check) {
  IrpTable& table = io.Irps();
  PDEVICE_OBJECT device = target.device;
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  assert(stack->MajorFunction <= IRP_MJ_MAXIMUM_FUNCTION && "major function out of range");
  PDRIVER_DISPATCH routine = device->DriverObject->MajorFunction[stack->MajorFunction];
  assert(routine != nullptr && "a driver cleared a MajorFunction entry");

  Activation activation;
  activation.record = &record;
  activation.kind = Activation::Kind::Dispatch;
  activation.location = irp->CurrentLocation;
  activation.device = device;
  // The pin lasts until CheckDispatchReturn has read the record for the last time, even if the
  // request completes inside the routine.
  table.Pin(record);
  table.Push(activation);
  Irql before = CurrentContext().CurrentIrql();
  NTSTATUS status;
  // Holds the device object while its driver's code runs, even if the routine has it deleted;
  // EndDispatch gives this hold back.
  ++target.dispatching;
  {
    // The inner block ends the timeline's call as soon as the routine returns, before the checks.
    TimelineCallScope call([&] {
      TimelineCall dispatch;
      dispatch.kind = TimelineCallKind::Dispatch;
      dispatch.irp = record.id;
      dispatch.device = target.id;
      dispatch.location = irp->CurrentLocation;
      dispatch.major = stack->MajorFunction;
      return dispatch;
    });
    status = routine(device, irp);
  }
  // The device may be gone after this, so the lines below use its pointer only as a number in
  // reports.
  io.EndDispatch(target);
  Irql after = CurrentContext().CurrentIrql();
  table.Pop(activation);
  // The routine must restore the IRQL it was entered at. One that is entered at PASSIVE_LEVEL and
  // returns with a spin lock held comes back at DISPATCH_LEVEL and is reported here.
  if (after != before) {
    IoViolation(io_violation::kIrqlChangedInDispatch, reinterpret_cast<std::uintptr_t>(device),
                before, after, "a dispatch routine entered at %s returned at %s",
                IrqlName(before), IrqlName(after));
  }
  CheckDispatchReturn(record, activation, irp, status, device, check);
  table.Unpin(record);
  return status;
}

} // namespace

NTSTATUS CallDriverCore(PDEVICE_OBJECT device, PIRP irp, const char* service, CallCheck check) {
  IoManager& io = CurrentIoManager();
  IrpRecord& record = RequireLiveRequest(io.Irps(), irp, service);
  DeviceRecord* target = io.Devices().Find(device);
  if (target == nullptr) {
    // The rest of the function uses `target` without testing it again, so control must not come
    // back from this report.
    IoViolation(io_violation::kUnknownDevice, reinterpret_cast<std::uintptr_t>(device),
                reinterpret_cast<std::uintptr_t>(irp), 0,
                "%s of request #%u to memory that is no device object", service, record.id);
  }
  CheckStatusPreset(record, irp);
  // The cancel routine belongs to whoever holds the request; a request passed on with one set
  // could be cancelled by a routine of a driver that no longer owns it.
  if (irp->CancelRoutine != nullptr) {
    IoViolation(io_violation::kSentWithCancelRoutine, reinterpret_cast<std::uintptr_t>(irp),
                reinterpret_cast<std::uintptr_t>(irp->CancelRoutine), 0,
                "%s of request #%u while its cancel routine is still set", service, record.id);
  }
  // The checks above see the request as the sender left it. Only now does the sender's hold end,
  // and the record is marked Owned for the receiving driver.
  DisposeOfRequest(io.Irps(), record, service);
  record.phase = IrpPhase::Owned;

  // Locations count down to 1. A request at location 2 is sent to location 1; one already at 1
  // drops to 0 and ends in the bug check.
  irp->CurrentLocation--;
  if (irp->CurrentLocation <= 0) {
    BugCheckF(bugcheck::kNoMoreIrpStackLocations, reinterpret_cast<std::uintptr_t>(irp), 0, 0, 0,
              "%s of request #%u with no stack location left for device #%u", service,
              record.id, target->id);
  }
  // Moves in step with CurrentLocation, and only after the bound was checked, so the pointer does
  // not leave the stack array.
  irp->Tail.Overlay.CurrentStackLocation--;
  IoGetCurrentIrpStackLocation(irp)->DeviceObject = device;
  if (CurrentMachine().Trace().Enabled())
    TraceF("request #%u (%s) to device #%u, location %d", record.id,
           DispatchedText(IoGetCurrentIrpStackLocation(irp)).c_str(), target->id,
           irp->CurrentLocation);
  if (Timeline* timeline = RecordingTimeline()) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    const bool control = stack->MajorFunction == IRP_MJ_DEVICE_CONTROL ||
                         stack->MajorFunction == IRP_MJ_INTERNAL_DEVICE_CONTROL;
    // Parameters is a union, so the control code means something only for the two control majors;
    // others record 0.
    timeline->RequestSent(record.id, target->id, irp->CurrentLocation, stack->MajorFunction,
                          stack->MinorFunction,
                          control ? stack->Parameters.DeviceIoControl.IoControlCode : 0);
  }
  return Dispatch(io, record, *target, irp, check);
}

} // namespace tk

extern "C" NTSTATUS FASTCALL IofCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  tk::EnterService("IofCallDriver");
  tk::RequireIrqlAtMost("IofCallDriver", tk::kDispatchLevel);
  // CallDriverCore makes this check again, but the power test below already reads the request,
  // which must be known to be live by then.
  tk::RequireLiveRequest(tk::CurrentIoManager().Irps(), Irp, "IofCallDriver");
  // With no location left the request goes on to its NO_MORE_IRP_STACK_LOCATIONS.
  if (Irp->CurrentLocation > 1 && IoGetNextIrpStackLocation(Irp)->MajorFunction == IRP_MJ_POWER)
    tk::PowerRequestSentWithIofCallDriver(DeviceObject, Irp);
  return tk::CallDriverCore(DeviceObject, Irp, "IofCallDriver");
}

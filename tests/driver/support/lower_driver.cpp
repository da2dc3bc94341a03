/*
 * Swaps three dispatch routines of the platform's bus driver for ones that record each request and
 * answer it from a script. A request enters through a static routine, which picks the queue for
 * its code; Dispatch records the arrival and runs the next scripted answer, and Reply completes
 * the request, keeps it pending or passes it to the saved bus routine. Replies to PnP requests may
 * be deferred through pended_. The constructor installs the routines and the destructor puts the
 * bus's own back, so the object's lifetime bounds the takeover.
 */
#include "tests/driver/support/lower_driver.h"

#include <gtest/gtest.h>

#include "platform/io/io_manager.h"
#include "platform/machine/machine.h"
#include "platform/pnp/bus_device.h"

namespace drivertest {
namespace {

// The dispatch routines the bus driver object calls are plain functions: they find the one
// LowerDriver of the thread that runs the machine's contexts here.
thread_local LowerDriver* active = nullptr;

constexpr std::uint64_t kPendingSalt = 0x10E4'D41E'0000'0003ull;

} // namespace

LowerDriver::LowerDriver(tk::PnpManager& pnp, LowerAnswers answers)
    : pnp_(pnp), answers_(answers), pended_(tk::CurrentMachine(), kPendingSalt),
      busDriver_(pnp.Bus().DriverObject()),
      busPnp_(busDriver_->MajorFunction[IRP_MJ_PNP]),
      busInternal_(busDriver_->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL]),
      busPower_(busDriver_->MajorFunction[IRP_MJ_POWER]) {
  // The initialisers have saved the bus's routines by now. A second object made meanwhile would
  // save this one's routines as the bus's and take over the active pointer.
  EXPECT_EQ(active, nullptr) << "one LowerDriver at a time";
  active = this;
  busDriver_->MajorFunction[IRP_MJ_PNP] = DispatchPnp;
  busDriver_->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = DispatchInternalDeviceControl;
  busDriver_->MajorFunction[IRP_MJ_POWER] = DispatchPower;
}

LowerDriver::~LowerDriver() {
  // The routines go back before active is cleared, since the static ones dereference it without a
  // check.
  busDriver_->MajorFunction[IRP_MJ_PNP] = busPnp_;
  busDriver_->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = busInternal_;
  busDriver_->MajorFunction[IRP_MJ_POWER] = busPower_;
  active = nullptr;
}

void LowerDriver::AnswerNextPnp(UCHAR minor, Answer answer) {
  pnpAnswers_[minor].push_back(std::move(answer));
}

void LowerDriver::AnswerNextPnp(UCHAR minor, NTSTATUS status) {
  // The status is wrapped as an answer that ignores the request, so both overloads share one queue
  // and are used up in the order they were added.
  AnswerNextPnp(minor, [status](PIRP) { return std::optional<NTSTATUS>(status); });
}

void LowerDriver::AnswerNextPower(UCHAR minor, Answer answer) {
  powerAnswers_[minor].push_back(std::move(answer));
}

void LowerDriver::AnswerNextPower(UCHAR minor, NTSTATUS status) {
  AnswerNextPower(minor, [status](PIRP) { return std::optional<NTSTATUS>(status); });
}

void LowerDriver::CompleteKept(PIRP irp, NTSTATUS status) {
  PoStartNextPowerIrp(irp);
  tk::CompleteAtBottom(irp, status);
}

void LowerDriver::AnswerNextInternal(ULONG ioControlCode, Answer answer) {
  internalAnswers_[ioControlCode].push_back(std::move(answer));
}

void LowerDriver::AnswerNextPortStatus(ULONG portStatus, NTSTATUS status) {
  AnswerNextInternal(IOCTL_INTERNAL_USB_GET_PORT_STATUS, [portStatus, status](PIRP irp) {
    auto* bits = static_cast<PULONG>(IoGetCurrentIrpStackLocation(irp)->Parameters.Others.Argument1);
    // The caller's status word is written only on success; a failed request leaves it as the
    // driver set it.
    if (NT_SUCCESS(status))
      *bits = portStatus;
    return std::optional<NTSTATUS>(status);
  });
}

std::size_t LowerDriver::PnpArrivals(UCHAR minor) const {
  std::size_t count = 0;
  for (const Arrival& arrival : arrivals_)
    count += arrival.major == IRP_MJ_PNP && arrival.minor == minor;
  return count;
}

std::size_t LowerDriver::InternalArrivals(ULONG ioControlCode) const {
  std::size_t count = 0;
  for (const Arrival& arrival : arrivals_)
    count += arrival.major == IRP_MJ_INTERNAL_DEVICE_CONTROL && arrival.ioControlCode == ioControlCode;
  return count;
}

std::size_t LowerDriver::PowerArrivals(UCHAR minor) const {
  std::size_t count = 0;
  for (const Arrival& arrival : arrivals_)
    count += arrival.major == IRP_MJ_POWER && arrival.minor == minor;
  return count;
}

NTSTATUS NTAPI LowerDriver::DispatchPower(PDEVICE_OBJECT physicalDevice, PIRP irp) {
  UCHAR minor = IoGetCurrentIrpStackLocation(irp)->MinorFunction;
  // Indexing the map creates an empty queue for a code nobody scripted, so Dispatch gets a valid
  // pointer and falls through to the bus.
  return active->Dispatch(physicalDevice, irp, &active->powerAnswers_[minor], active->busPower_);
}

NTSTATUS NTAPI LowerDriver::DispatchPnp(PDEVICE_OBJECT physicalDevice, PIRP irp) {
  UCHAR minor = IoGetCurrentIrpStackLocation(irp)->MinorFunction;
  return active->Dispatch(physicalDevice, irp, &active->pnpAnswers_[minor], active->busPnp_);
}

NTSTATUS NTAPI LowerDriver::DispatchInternalDeviceControl(PDEVICE_OBJECT physicalDevice, PIRP irp) {
  ULONG code = IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.IoControlCode;
  return active->Dispatch(physicalDevice, irp, &active->internalAnswers_[code], active->busInternal_);
}

NTSTATUS LowerDriver::Dispatch(PDEVICE_OBJECT physicalDevice, PIRP irp, std::deque<Answer>* answers,
                               PDRIVER_DISPATCH bus) {
  PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
  Arrival arrival;
  arrival.irp = irp;
  arrival.major = location->MajorFunction;
  arrival.minor = location->MinorFunction;
  if (arrival.major == IRP_MJ_INTERNAL_DEVICE_CONTROL)
    arrival.ioControlCode = location->Parameters.DeviceIoControl.IoControlCode;
  if (arrival.major == IRP_MJ_POWER) {
    arrival.powerType = location->Parameters.Power.Type;
    arrival.powerState = location->Parameters.Power.State;
  }
  tk::LoadedDriver* driver = pnp_.FindDriver(u"Morvalquentis");
  PDEVICE_OBJECT above = physicalDevice->AttachedDevice;
  // The extension may be read as a DEVICE_CONTEXT only if the device directly above belongs to the
  // driver. With a filter in between, driverAbove stays false and the fields about the driver keep
  // their defaults.
  if (driver != nullptr && above != nullptr && above->DriverObject == driver->driverObject) {
    const auto& context = *static_cast<const DEVICE_CONTEXT*>(above->DeviceExtension);
    arrival.driverAbove = true;
    // These are copied now, before any answer runs, because completing the request can change the
    // context and a removal deletes it.
    arrival.pnpStateAbove = context.PnpState;
    arrival.previousPnpStateAbove = context.PreviousPnpState;
    arrival.outstandingIoAbove = context.OutstandingIo;
    arrival.devicePowerAbove = context.DevicePower;
  }
  // The index is kept instead of a reference because later arrivals can reallocate the vector. It
  // holds only until ClearArrivals, which must not be called while a request still awaits its
  // Reply.
  std::size_t index = arrivals_.size();
  arrivals_.push_back(arrival);

  std::optional<NTSTATUS> answered;
  if (!answers->empty()) {
    // The answer leaves the queue before it runs, so a request of the same code sent from inside
    // it takes the next answer and not this one again.
    Answer answer = std::move(answers->front());
    answers->pop_front();
    answered = answer(irp);
  }
  // Only PnP requests are deferred. A scripted answer has already run by this point, on arrival;
  // just the completion with its status waits.
  if (answers_ == LowerAnswers::Pended && arrival.major == IRP_MJ_PNP) {
    // The bus's own answer may need PASSIVE_LEVEL (a start, a removal); a scripted one not.
    const tk::PendedEnd level = answered ? tk::PendedEnd::AnyLevel : tk::PendedEnd::PassiveLevel;
    return pended_.Pend(irp, level, [this, index, physicalDevice, irp, answered, bus] {
      Reply(index, physicalDevice, irp, answered, bus);
    });
  }
  return Reply(index, physicalDevice, irp, answered, bus);
}

NTSTATUS LowerDriver::Reply(std::size_t index, PDEVICE_OBJECT physicalDevice, PIRP irp,
                             std::optional<NTSTATUS> answered, PDRIVER_DISPATCH bus) {
  // The major code comes from the record, as the request may be gone once it has been completed.
  const UCHAR major = arrivals_[index].major;
  NTSTATUS status;
  if (!answered) {
    status = bus(physicalDevice, irp);
  } else if (major != IRP_MJ_POWER) {
    status = tk::CompleteAtBottom(irp, *answered);
  } else if (*answered == STATUS_PENDING) {
    // A dispatch routine that returns STATUS_PENDING must have marked the request pending. It then
    // stays at the bottom until CompleteKept ends it.
    IoMarkIrpPending(irp);
    status = STATUS_PENDING;
  } else {
    // This must come before the completion, after which the request may no longer be touched.
    PoStartNextPowerIrp(irp);
    status = tk::CompleteAtBottom(irp, *answered);
  }
  // Only a request that a completion routine kept is still live once the bottom completed it
  // at once, as the bus does with everything but the USB transfers that wait for the bus.
  tk::IrpRecord* record = tk::CurrentIoManager().Irps().Find(irp);
  arrivals_[index].driverTakesItBack = record != nullptr && record->heldAt != 0;
  return status;
}

} // namespace drivertest

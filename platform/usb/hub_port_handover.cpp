// The requests a port holds: how one is taken in, pends with its cancel routine, and completes,
// and the hand-over between whoever finishes it and its cancellation (see hub_port.h).
#include <cassert>
#include <cstring>

#include <sanitizer/asan_interface.h>

#include "platform/rtl/status_names.h"
#include "platform/ke/clock.h"
#include "platform/ke/trace.h"
#include "platform/machine/machine.h"
#include "platform/usb/bus_timeline.h"
#include "platform/usb/hub_port.h"
#include "platform/usb/unfilled_bytes.h"
#include "platform/usb/usb_bus.h"
#include "platform/usb/usbd_status.h"

namespace tk::usb {

// Takes a request from its record in requests_ to the completion of its IRP. NewRequest makes the
// record, Start gives it to the host controller, and Pend ties it to the IRP and makes it
// cancellable. From then on the finisher, through CompleteFinished, and the cancellation, through
// CancelRoutine, can both reach it; IoSetCancelRoutine and two flags in the record settle which of
// them calls Complete. Complete fills in the URB, retires the record and completes the IRP last.
NTSTATUS HubPort::CompleteIrp(PIRP irp, NTSTATUS status) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = 0;
  IofCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

NTSTATUS HubPort::CompleteUrb(PIRP irp, PURB urb, USBD_STATUS status) {
  urb->UrbHeader.Status = status;
  return CompleteIrp(irp, NtStatusFromUsbd(status));
}

BusRequest& HubPort::NewRequest(BusRequest::Kind kind, PIRP irp, PURB urb) {
  const std::uint32_t id = bus_.NextRequestId();
  BusRequest* request = nullptr;
  if (spareRequests_.empty()) {
    auto made = std::make_unique<BusRequest>();
    request = made.get();
    const bool added = requests_.emplace(id, std::move(made)).second;
    assert(added && "request ids are never reused");
    (void)added;
  } else {
    decltype(requests_)::node_type entry = std::move(spareRequests_.back());
    spareRequests_.pop_back();
    request = entry.mapped().get();
    ASAN_UNPOISON_MEMORY_REGION(request, sizeof *request);
    // The answer's buffer keeps its capacity for the next control transfer.
    std::vector<std::uint8_t> data = std::move(request->data);
    data.clear();
    *request = BusRequest{};
    request->data = std::move(data);
    // The reused node still carries its last request's id. Under a fresh one, a callback that kept
    // the old id, as the idle timer does, finds nothing instead of this request.
    entry.key() = id;
    const bool added = requests_.insert(std::move(entry)).inserted;
    assert(added && "request ids are never reused");
    (void)added;
  }
  request->id = id;
  request->kind = kind;
  request->port = this;
  request->irp = irp;
  request->urb = urb;
  if (urb)
    urb->UrbHeader.Status = USBD_STATUS_PENDING;
  return *request;
}

// Keeps the record's memory for NewRequest but poisons it, so that AddressSanitizer reports a use
// through a stale reference.
void HubPort::Forget(BusRequest& request) {
  auto entry = requests_.extract(request.id);
  assert(!entry.empty() && "a request is forgotten once");
  ASAN_POISON_MEMORY_REGION(&request, sizeof request);
  spareRequests_.push_back(std::move(entry));
}

NTSTATUS HubPort::Start(BusRequest& request, EndpointQueue& queue) {
  HostController& controller = bus_.Controller();
  bus_.Capture().Submitted(request, queue.type, static_cast<std::uint16_t>(number_),
                           bus_.OwnerMachine().Clock().Now());
  TimelineSubmitted(request, queue.type, number_);
  if (!bus_.CompleteInCaller()) {
    // Submitted before it pends: if the IRP is already cancelled, TakeForCancel inside Pend asks
    // the controller to give the request back.
    controller.Submit(queue, request);
    return Pend(request);
  }
  if (controller.RunInline(queue, request))
    return Complete(request);
  return Pend(request);
}

NTSTATUS HubPort::CompleteNowOrFromDpc(BusRequest& request) {
  if (bus_.CompleteInCaller())
    return Complete(request);
  Pend(request);
  bus_.Controller().Complete(request);
  return STATUS_PENDING;
}

NTSTATUS HubPort::Pend(BusRequest& request) {
  PIRP irp = request.irp;
  IoMarkIrpPending(irp);
  // Stored before the cancel routine is set, because CancelRoutine finds the request through it.
  irp->Tail.Overlay.DriverContext[0] = &request;
  IoSetCancelRoutine(irp, &HubPort::CancelRoutine);
  // IoCancelIrp came before the cancel routine was set and only set the flag: this path plays
  // the cancel routine's part.
  if (irp->Cancel && IoSetCancelRoutine(irp, nullptr)) {
    if (TakeForCancel(request))
      Complete(request);
    else
      request.cancelRoutineRan = true;
  }
  return STATUS_PENDING;
}

// True leaves the caller to complete the request. False means it ends on another path, after the
// idle callback or when the controller finishes it.
bool HubPort::TakeForCancel(BusRequest& request) {
  if (request.kind == BusRequest::Kind::WaitWake && wake_ == &request) {
    wake_ = nullptr;
    request.ntStatus = STATUS_CANCELLED;
    request.taken = true;
    return true;
  }
  if (request.kind == BusRequest::Kind::Idle && idle_ == &request) {
    // The hub is inside the driver's callback: the request ends when the callback returns.
    if (request.callbackRunning) {
      // CallIdleCallback sees this flag when the callback returns and finishes the request. Its
      // status is still the STATUS_CANCELLED of its submission unless EndIdle has set another.
      request.completeAfterCallback = true;
      return false;
    }
    ReleaseIdle();
    request.taken = true;
    return true;
  }
  if (!bus_.Controller().Remove(request))
    return false;
  request.usbdStatus = USBD_STATUS_CANCELED;
  request.ntStatus = STATUS_CANCELLED;
  request.taken = true;
  return true;
}

void HubPort::CompleteFinished(BusRequest& request) {
  // Null means either that CancelRoutine is still to run or that cancellation has already been and
  // left the request to its finisher; cancelRoutineRan tells the two apart. Without it, a request
  // that TakeForCancel could not take would wait for a routine that does not run again.
  if (!IoSetCancelRoutine(request.irp, nullptr) && !request.cancelRoutineRan) {
    // IoCancelIrp holds the cancel routine and is about to run it: it completes the request.
    request.completeInCancel = true;
    return;
  }
  Complete(request);
}

NTSTATUS HubPort::Complete(BusRequest& request) {
  PIRP irp = request.irp;
  PURB urb = request.urb;
  NTSTATUS status = request.ntStatus;
  if (urb) {
    switch (request.kind) {
    case BusRequest::Kind::Data:
      urb->UrbBulkOrInterruptTransfer.TransferBufferLength = request.moved;
      break;
    case BusRequest::Kind::Control:
      if (urb->UrbHeader.Function == URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE) {
        // For a 64-byte buffer and an 18-byte descriptor, 18 bytes are copied and reported, and
        // the other 46 are left to PoisonUnfilled. A stall reports 0 and copies nothing.
        const ULONG filled = USBD_SUCCESS(request.usbdStatus)
                                 ? static_cast<ULONG>(request.data.size())
                                 : ULONG{0};
        UnpoisonForWrite(request.buffer, filled);
        // MapBuffer lets a null buffer through when the length is zero, and memcpy must not be
        // given one.
        if (filled != 0)
          std::memcpy(request.buffer, request.data.data(), filled);
        urb->UrbControlDescriptorRequest.TransferBufferLength = filled;
        if (bus_.Config().poisonUnfilledDescriptorBytes)
          PoisonUnfilled(request.buffer, filled, request.length);
      }
      break;
    case BusRequest::Kind::Answer:
    case BusRequest::Kind::Idle:
    case BusRequest::Kind::Power:
    case BusRequest::Kind::WaitWake:
      break;
    }
    urb->UrbHeader.Status = request.usbdStatus;
    status = NtStatusFromUsbd(request.usbdStatus);
    bus_.Capture().Completed(request, static_cast<std::uint32_t>(request.usbdStatus),
                             bus_.OwnerMachine().Clock().Now());
    TimelineCompleted(request);
  }
  if (Tracing())
    TraceF("usb: port %u completes bus transfer #%u with %s", number_, request.id,
           NtStatusText(status).c_str());
  const bool power = request.kind == BusRequest::Kind::Power || request.kind == BusRequest::Kind::WaitWake;
  // The record is retired before the IRP completes, since a completion routine may send another
  // request at once and NewRequest may reuse it. From here on only the locals are read.
  Forget(request);
  // A bus driver lets the power manager go on before it completes a power request.
  if (power)
    PoStartNextPowerIrp(irp);
  return CompleteIrp(irp, status);
}

void NTAPI HubPort::CancelRoutine(PDEVICE_OBJECT, PIRP irp) {
  auto& request = *static_cast<BusRequest*>(irp->Tail.Overlay.DriverContext[0]);
  HubPort& port = *request.port;
  const KIRQL irql = irp->CancelIrql;
  // Decided before the cancel lock is let go, while nothing else can touch the request.
  bool complete = port.TakeForCancel(request) || request.completeInCancel;
  if (!complete)
    request.cancelRoutineRan = true;
  IoReleaseCancelSpinLock(irql);
  if (complete)
    port.CompleteOnHubOrHere(request);
}

void HubPort::CompleteOnHubOrHere(BusRequest& request) {
  if (bus_.CompleteCancelInside()) {
    Complete(request);
    return;
  }
  const std::uint32_t id = request.id;
  bus_.RunOnHub([this, id] {
    auto found = requests_.find(id);
    assert(found != requests_.end() && "a cancelled request waits for the hub to complete it");
    Complete(*found->second);
  });
}

void HubPort::AbandonQueued(EndpointQueue* queue, std::int32_t usbdStatus) {
  // Abandon must not complete a request within this loop: Forget would take the entry out of the
  // map being walked.
  for (auto& [id, owned] : requests_) {
    if (owned->queue == queue)
      bus_.Controller().Abandon(*owned, usbdStatus);
  }
}

} // namespace tk::usb

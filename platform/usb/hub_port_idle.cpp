// The idle notification: the port holds the driver's request, calls its callback once the bus
// has been idle for a while, and keeps the request until it is cancelled.
#include "platform/ke/trace.h"
#include "platform/machine/machine.h"
#include "platform/usb/hub_port.h"
#include "platform/usb/usb_bus.h"

namespace tk::usb {

NTSTATUS HubPort::SubmitIdleNotification(PIRP irp, PIO_STACK_LOCATION location) {
  auto* info = static_cast<PUSB_IDLE_CALLBACK_INFO>(location->Parameters.DeviceIoControl.Type3InputBuffer);
  if (!info || location->Parameters.DeviceIoControl.InputBufferLength < sizeof(USB_IDLE_CALLBACK_INFO) ||
      !info->IdleCallback)
    return CompleteIrp(irp, STATUS_INVALID_PARAMETER);
  if (!connected_)
    return CompleteIrp(irp, STATUS_DEVICE_NOT_CONNECTED);
  // One idle request per device at a time.
  if (idle_)
    return CompleteIrp(irp, STATUS_DEVICE_BUSY);
  IdleAnswer answer;
  if (!idleAnswers_.empty()) {
    answer = idleAnswers_.front();
    idleAnswers_.pop_front();
  }
  if (answer.kind == IdleAnswer::Kind::Refuse) {
    BusRequest& refusal = NewRequest(BusRequest::Kind::Answer, irp, nullptr);
    refusal.ntStatus = answer.status;
    return CompleteNowOrFromDpc(refusal);
  }
  BusRequest& request = NewRequest(BusRequest::Kind::Idle, irp, nullptr);
  request.idleCallback = info->IdleCallback;
  request.idleContext = info->IdleContext;
  request.ntStatus = STATUS_CANCELLED;
  idle_ = &request;
  if (answer.kind == IdleAnswer::Kind::Callback) {
    Clock& clock = bus_.OwnerMachine().Clock();
    const std::uint32_t id = request.id;
    idleEvent_ = clock.Schedule(clock.Now() + bus_.Config().idleCallbackDelay, "usb idle callback due",
                                [this, id] {
                                  idleEvent_.reset();
                                  bus_.RunOnHub([this, id] { CallIdleCallback(id); });
                                });
  }
  return Pend(request);
}

// On the hub's context: the hub calls the driver back and waits for it to return.
void HubPort::CallIdleCallback(std::uint32_t requestId) {
  auto found = requests_.find(requestId);
  if (found == requests_.end() || idle_ != found->second.get())
    return;
  BusRequest& request = *found->second;
  request.callbackRunning = true;
  idleCallbacks_++;
  TraceF("usb: port %u calls the idle callback", number_);
  request.idleCallback(request.idleContext);
  request.callbackRunning = false;
  // Suspending the port once the device is in a low-power state belongs to the port's power.
  if (!request.completeAfterCallback)
    return;
  idle_ = nullptr;
  CompleteFinished(request);
}

void HubPort::ReleaseIdle() {
  idle_ = nullptr;
  if (idleEvent_) {
    bus_.OwnerMachine().Clock().Cancel(*idleEvent_);
    idleEvent_.reset();
  }
}

} // namespace tk::usb

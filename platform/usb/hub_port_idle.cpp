// The idle notification, as the hubs of Windows XP serve it: the port holds the driver's
// request, calls its callback on the hub's context once the bus has been idle for a while (the
// callback powers the device down, and the port suspends with the set-power that reaches it),
// and keeps the request while the device sleeps, until it is cancelled (STATUS_CANCELLED), a
// set-power for D0 reaches the port (STATUS_SUCCESS: the device is on its way back, which is
// also how a remote wakeup ends it, through the D0 its driver then asks for), the device is
// surprise-removed or removed (STATUS_CANCELLED), or it leaves the port (as every request then).
// The hub does not resume the port when the request is cancelled: powering the device up again
// is its driver's D0 request.
#include "platform/ke/trace.h"
#include "platform/machine/machine.h"
#include "platform/usb/hub_port.h"
#include "platform/usb/usb_bus.h"
#include "platform/verifier/verifier.h"

namespace tk::usb {

NTSTATUS HubPort::SubmitIdleNotification(PIRP irp, PIO_STACK_LOCATION location) {
  RequireIrqlAtMost("IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION", kPassiveLevel);
  // The hubs before Windows XP do not know the request, and answer it as any code they do not.
  if (bus_.OwnerMachine().Config().kernelLevel != KernelLevel::WindowsXp)
    return CompleteIrp(irp, STATUS_NOT_SUPPORTED);
  auto* info = static_cast<PUSB_IDLE_CALLBACK_INFO>(location->Parameters.DeviceIoControl.Type3InputBuffer);
  if (!info || location->Parameters.DeviceIoControl.InputBufferLength < sizeof(USB_IDLE_CALLBACK_INFO) ||
      !info->IdleCallback)
    return CompleteIrp(irp, STATUS_INVALID_PARAMETER);
  if (!connected_)
    return CompleteIrp(irp, STATUS_DEVICE_NOT_CONNECTED);
  // One idle request per device at a time.
  if (idle_)
    return CompleteIrp(irp, STATUS_DEVICE_BUSY);
  // The request is for a working device: one that is not in D0 cannot be suspended again.
  if (devicePower_ != PowerDeviceD0 || suspended_)
    return CompleteIrp(irp, STATUS_POWER_STATE_INVALID);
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
  if (found == requests_.end() || idle_ != found->second.get() || !connected_)
    return;
  BusRequest& request = *found->second;
  request.callbackRunning = true;
  idleCallbacks_++;
  TraceF("usb: port %u calls the idle callback", number_);
  request.idleCallback(request.idleContext);
  request.callbackRunning = false;
  TraceF("usb: port %u: the idle callback returned", number_);
  // Suspending the port once the device is in a low-power state belongs to the port's power.
  if (!request.completeAfterCallback)
    return;
  idle_ = nullptr;
  CompleteFinished(request);
}

void HubPort::EndIdle(NTSTATUS status) {
  if (idle_ == nullptr)
    return;
  BusRequest& request = *idle_;
  // Whoever came first while the callback ran decided the status already.
  if (request.completeAfterCallback)
    return;
  request.ntStatus = status;
  TraceF("usb: port %u ends the idle request with %08X", number_, static_cast<unsigned>(status));
  if (request.callbackRunning) {
    request.completeAfterCallback = true;
    return;
  }
  ReleaseIdle();
  bus_.Controller().Complete(request);
}

void HubPort::ReleaseIdle() {
  idle_ = nullptr;
  if (idleEvent_) {
    bus_.OwnerMachine().Clock().Cancel(*idleEvent_);
    idleEvent_.reset();
  }
}

} // namespace tk::usb

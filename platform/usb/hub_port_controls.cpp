// The port as the test drives it: the device leaves, the port is disabled, the port's answers
// and the idle notification's are scripted.
#include "platform/ke/trace.h"
#include "platform/machine/machine.h"
#include "platform/pnp/pnp_manager.h"
#include "platform/usb/hub_port.h"
#include "platform/usb/usb_bus.h"

namespace tk::usb {

// Changes the port's connection state and queues answers for requests still to come. Unplug clears
// connected_ before anything else, so a second call does nothing; it then ends the wait-wake and
// idle requests, abandons the others, and reports the device's node missing last. Scripted
// statuses are kept per control code and handed out in the order they were queued.
void HubPort::Unplug() {
  if (!connected_)
    return;
  TraceF("usb: device unplugged from port %u", number_);
  connected_ = false;
  enabled_ = false;
  EndWaitWake(STATUS_DEVICE_NOT_CONNECTED);
  EndIdle(STATUS_DEVICE_NOT_CONNECTED);
  for (auto& [id, owned] : requests_) {
    BusRequest& request = *owned;
    // An idle request is left to EndIdle, which may have to wait for the driver's callback to
    // return.
    if (request.taken || request.kind == BusRequest::Kind::Idle)
      continue;
    bus_.Controller().Abandon(request, USBD_STATUS_DEVICE_GONE);
  }
  CloseQueues();
  if (node_)
    bus_.OwnerMachine().Component<PnpManager>().ReportMissing(*node_);
}

void HubPort::ReportFailed() {
  if (!connected_ || reportedFailed_)
    return;
  TraceF("usb: device on port %u reported failed", number_);
  // connected_ is not cleared here, so a later Unplug still ends the port's requests.
  reportedFailed_ = true;
  if (node_)
    bus_.OwnerMachine().Component<PnpManager>().ReportMissing(*node_);
}

void HubPort::DisablePort() { enabled_ = false; }

void HubPort::FailNextPortRequest(ULONG ioControlCode, NTSTATUS status) {
  portAnswers_[ioControlCode].push_back(status);
}

void HubPort::AnswerNextIdle(IdleAnswer answer) { idleAnswers_.push_back(answer); }

std::optional<NTSTATUS> HubPort::ScriptedPortAnswer(ULONG ioControlCode) {
  auto found = portAnswers_.find(ioControlCode);
  if (found == portAnswers_.end() || found->second.empty())
    return std::nullopt;
  NTSTATUS status = found->second.front();
  found->second.pop_front();
  return status;
}

} // namespace tk::usb

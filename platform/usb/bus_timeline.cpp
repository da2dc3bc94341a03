/*
 * Copies a bus request's submission and completion into the recording timeline, and does nothing
 * when there is none. The request's id appears in both records and ties them together.
 */
#include "platform/usb/bus_timeline.h"

#include <optional>

#include "platform/io/io_manager.h"
#include "platform/ke/timeline.h"
#include "platform/usb/bus_request.h"
#include "platform/usb/usbd_status.h"

namespace tk::usb {

void TimelineSubmitted(const BusRequest& request, EndpointType type, std::uint32_t port) {
  Timeline* timeline = RecordingTimeline();
  // A request without a URB has no function code to record.
  if (timeline == nullptr || request.urb == nullptr)
    return;
  // Stays empty when the I/O manager has no record of the IRP.
  std::optional<std::uint32_t> irp;
  if (const IrpRecord* record = CurrentIoManager().Irps().Find(request.irp))
    irp = record->id;
  const bool in = request.direction == BusRequest::Direction::In;
  // Bit 7 is rebuilt from the request's direction: endpoint 2 gives 0x82 for In, 0x02 for Out.
  const auto endpoint = static_cast<std::uint8_t>((request.endpointAddress & 0x0F) | (in ? 0x80 : 0));
  timeline->BusTransferSubmitted(request.id, port, request.urb->UrbHeader.Function, endpoint,
                                 static_cast<std::uint8_t>(type), irp);
}

void TimelineCompleted(const BusRequest& request) {
  Timeline* timeline = RecordingTimeline();
  if (timeline == nullptr)
    return;
  // A control transfer's data stage carries the device's answer; a bulk or interrupt one what
  // the packets moved.
  std::uint64_t bytes = request.moved;
  // A failed control transfer counts zero bytes.
  if (request.kind == BusRequest::Kind::Control)
    bytes = USBD_SUCCESS(request.usbdStatus) ? request.data.size() : 0;
  timeline->BusTransferCompleted(request.id, request.usbdStatus, bytes);
}

} // namespace tk::usb

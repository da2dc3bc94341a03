/*
 * Keeps one list of records in the order the events arrive, and a map from request number to the
 * index of the submission still open. A completion copies its submission's record and changes only
 * what differs, so both agree on endpoint, type and device.
 */
#include "platform/usb/usb_capture.h"

#include <algorithm>

#include "platform/usb/bus_request.h"

namespace tk::usb {

void UsbCapture::Submitted(const BusRequest& request, EndpointType type, std::uint16_t device,
                           std::int64_t time) {
  if (!enabled_ || request.urb == nullptr)
    return;
  CapturedTransfer record;
  record.time = time;
  record.id = request.id;
  record.way = CaptureWay::Submission;
  record.function = request.urb->UrbHeader.Function;
  record.device = device;
  record.type = type;
  const bool in = request.direction == BusRequest::Direction::In;
  // The direction bit comes from the request, not the address: an inbound request on endpoint 0 is
  // recorded as 0x80.
  record.endpoint = static_cast<std::uint8_t>((request.endpointAddress & 0x0F) | (in ? 0x80 : 0));
  record.setup = request.setup;
  if (!in && request.buffer != nullptr)
    record.data.assign(request.buffer, request.buffer + request.length);
  // An index, since a pointer into the list would dangle once it grows; it must be taken before
  // the push.
  open_[request.id] = records_.size();
  records_.push_back(std::move(record));
}

void UsbCapture::Completed(const BusRequest& request, std::uint32_t usbdStatus,
                           std::int64_t time) {
  auto found = open_.find(request.id);
  if (found == open_.end())
    return;
  CapturedTransfer record = records_[found->second];
  open_.erase(found);
  record.time = time;
  record.way = CaptureWay::Completion;
  record.usbdStatus = usbdStatus;
  record.data.clear();
  const bool in = (record.endpoint & 0x80) != 0;
  if (in && request.buffer != nullptr) {
    // Control requests count their bytes in data, others in moved; the clamp below keeps the copy
    // inside the buffer.
    const std::uint32_t moved =
        request.kind == BusRequest::Kind::Control ? static_cast<std::uint32_t>(request.data.size())
                                                  : request.moved;
    record.data.assign(request.buffer, request.buffer + std::min(moved, request.length));
  }
  records_.push_back(std::move(record));
}

} // namespace tk::usb

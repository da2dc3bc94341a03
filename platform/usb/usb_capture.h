// What a bus analyser above the hub would see of a run: every transfer a driver's URB makes on
// the bus, once as it is submitted and once as it completes, with the endpoint, the transfer
// type, the device's address, the virtual time, the setup packet of a control transfer and the
// bytes that travelled (outgoing data with the submission, incoming data with the completion).
// The records are kept as data, so that a capture file, a timeline or a report can each be
// written from the same run. Recording is off unless a run asks for it.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <vector>

#include "platform/usb/descriptor_builder.h"

namespace tk::usb {

struct BusRequest;

enum class CaptureWay : std::uint8_t { Submission, Completion };

struct CapturedTransfer {
  std::int64_t time = 0;
  // Pairs a submission with its completion: the bus request's number.
  std::uint32_t id = 0;
  CaptureWay way = CaptureWay::Submission;
  // The URB's status once completed; 0 on the submission.
  std::uint32_t usbdStatus = 0;
  std::uint16_t function = 0;
  std::uint16_t device = 0;
  // bEndpointAddress with bit 7 set for a transfer towards the host.
  std::uint8_t endpoint = 0;
  EndpointType type = EndpointType::Control;
  // Control transfers: the setup packet, on the submission.
  std::array<std::uint8_t, 8> setup{};
  std::vector<std::uint8_t> data;
};

class UsbCapture {
 public:
  void Enable() { enabled_ = true; }
  bool Enabled() const { return enabled_; }

  // A request leaves the hub for the bus, towards an endpoint of that type.
  void Submitted(const BusRequest& request, EndpointType type, std::uint16_t device,
                 std::int64_t time);
  // A request recorded at its submission completes; others are no transfer and are left out.
  void Completed(const BusRequest& request, std::uint32_t usbdStatus, std::int64_t time);

  const std::vector<CapturedTransfer>& Records() const { return records_; }

 private:
  bool enabled_ = false;
  std::vector<CapturedTransfer> records_;
  // The submissions still waiting for their completion, by request number.
  std::map<std::uint32_t, std::size_t> open_;
};

} // namespace tk::usb

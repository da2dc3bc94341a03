/*
 * Serialises captured bus transfers into one in-memory pcap file, field by field, so that no
 * struct padding or host byte order reaches the output. PcapFile writes the file header once, then
 * for each record has Packet build the pseudo-header and payload, because the record header in
 * front of them needs their finished length. Records keep the order of the span.
 */
#include "tools/usb_pcap.h"

#include <cstdint>

#include "platform/ke/virtual_time.h"

namespace tk::session {
namespace {

constexpr std::uint32_t kPcapMagic = 0xA1B2C3D4;
constexpr std::uint32_t kLinkTypeUsbPcap = 249;
constexpr std::uint32_t kSnapLength = 0x40000;
// The pseudo-header, and its longer form for control transfers with the stage byte.
constexpr std::uint16_t kHeaderLength = 27;
constexpr std::uint16_t kControlHeaderLength = 28;
constexpr std::uint8_t kInfoCompletion = 0x01;
// USBPcap's transfer types differ from the descriptor's: isochronous 0, interrupt 1, control 2,
// bulk 3.
constexpr std::uint8_t kStageSetup = 0;
constexpr std::uint8_t kStageComplete = 3;

// Appends the low bytes of the value, least significant first, and drops the rest: 0x0102 in 2
// bytes becomes 02 01.
void Put(std::string& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i)
    out.push_back(static_cast<char>(value >> (8 * i)));
}

std::uint8_t TransferType(usb::EndpointType type) {
  switch (type) {
  case usb::EndpointType::Isochronous:
    return 0;
  case usb::EndpointType::Interrupt:
    return 1;
  case usb::EndpointType::Control:
    return 2;
  case usb::EndpointType::Bulk:
    return 3;
  }
  return 2;
}

std::string Packet(const usb::CapturedTransfer& record) {
  const bool control = record.type == usb::EndpointType::Control;
  const bool completion = record.way == usb::CaptureWay::Completion;
  std::string payload;
  if (control && !completion)
    payload.append(record.setup.begin(), record.setup.end());
  payload.append(record.data.begin(), record.data.end());

  std::string packet;
  // This length must equal the bytes put before the payload: 2+8+4+2+1+2+2+1+1+4 = 27, and the
  // stage byte makes 28. A field added or resized here changes both constants.
  Put(packet, control ? kControlHeaderLength : kHeaderLength, 2);
  Put(packet, record.id, 8);
  Put(packet, record.usbdStatus, 4);
  Put(packet, record.function, 2);
  Put(packet, completion ? kInfoCompletion : 0, 1);
  Put(packet, 1, 2); // the one root hub's bus
  Put(packet, record.device, 2);
  Put(packet, record.endpoint, 1);
  Put(packet, TransferType(record.type), 1);
  Put(packet, payload.size(), 4);
  if (control)
    Put(packet, completion ? kStageComplete : kStageSetup, 1);
  packet += payload;
  return packet;
}

} // namespace

std::string PcapFile(std::span<const usb::CapturedTransfer> records) {
  std::string file;
  Put(file, kPcapMagic, 4);
  Put(file, 2, 2);
  Put(file, 4, 2);
  Put(file, 0, 4); // timestamps in UTC
  Put(file, 0, 4);
  Put(file, kSnapLength, 4);
  Put(file, kLinkTypeUsbPcap, 4);
  for (const usb::CapturedTransfer& record : records) {
    const std::string packet = Packet(record);
    Put(file, static_cast<std::uint64_t>(record.time / kSecond), 4);
    // The remainder is taken before the division: 1.5 seconds gives 1 above and 500000 here.
    Put(file, static_cast<std::uint64_t>(record.time % kSecond / kMicrosecond), 4);
    Put(file, packet.size(), 4);
    Put(file, packet.size(), 4);
    file += packet;
  }
  return file;
}

} // namespace tk::session

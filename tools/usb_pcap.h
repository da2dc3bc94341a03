// A run's bus transfers as a classic pcap file of link type 249 (the USBPcap pseudo-header),
// which Wireshark and tshark decode as USB on Windows. Each record is one submission or one
// completion; a control transfer's submission carries its setup packet, its completion the
// data that came in.
#pragma once

#include <span>
#include <string>

#include "platform/usb/usb_capture.h"

namespace tk::session {

// The whole file, header and records, timestamps the records' virtual times.
std::string PcapFile(std::span<const usb::CapturedTransfer> records);

} // namespace tk::session

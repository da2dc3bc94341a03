// The session's bus capture read back by tshark, Wireshark's own decoder: what it decodes is
// what the run did on the bus. The descriptors answered are the device's, the configuration
// set is the device's, the bulk data read back is the data written (the device loops it back),
// and a stall and a short packet a device was scripted to give show where they happened.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/usb/default_device.h"
#include "tests/support/seeds.h"
#include "tools/session_script.h"

namespace {

using tk::session::RunSession;
using tk::session::SessionOptions;
using tk::usb::DefaultDevice;
using tk::usb::ScriptedAnswer;

// One decoded frame: the fields asked of tshark, by name.
using Frame = std::map<std::string, std::string>;

const std::vector<std::string> kFields = {
    "usb.irp_id",           "usb.usbd_status",     "usb.function",     "usb.irp_info.direction",
    "usb.device_address",   "usb.endpoint_address", "usb.transfer_type", "usb.data_len",
    "usb.bDescriptorType",  "usb.setup.bRequest",   "usb.setup.wValue",  "usb.setup.wLength",
    "usb.bConfigurationValue", "usb.idVendor",       "usb.idProduct",    "usb.wTotalLength",
    "usb.bEndpointAddress", "usb.capdata",          "frame.time_epoch"};

std::vector<Frame> Decode(const std::string& path) {
  std::string command = "tshark -r '" + path + "' -T fields -E separator=/t -E occurrence=a";
  for (const std::string& field : kFields)
    command += " -e " + field;
  command += " 2>/dev/null";
  std::vector<Frame> frames;
  std::FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr)
    return frames;
  std::string text;
  char chunk[1 << 16];
  while (std::size_t read = std::fread(chunk, 1, sizeof chunk, pipe))
    text.append(chunk, read);
  pclose(pipe);
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    Frame frame;
    std::size_t start = 0;
    for (const std::string& field : kFields) {
      const std::size_t end = std::min(line.find('\t', start), line.size());
      frame[field] = line.substr(start, end - start);
      start = end + 1;
    }
    frames.push_back(std::move(frame));
  }
  return frames;
}

bool IsCompletion(const Frame& frame) { return frame.at("usb.irp_info.direction") == "0x01"; }

SessionOptions Options(const std::string& pcap) {
  SessionOptions options;
  options.seed = 11;
  // A file of the seed's own, since a sweep runs this program on several seeds at once.
  options.pcap = std::string(TK_BINARY_DIR) + "/seed-" + std::to_string(support::TheSeed()) + "-" +
                 pcap;
  options.driverImage = TK_DRIVER_IMAGE;
  return options;
}

class SessionCapture : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_EQ(std::system("tshark -v >/dev/null 2>&1"), 0)
        << "tshark is missing: scripts/bootstrap installs it";
  }
};

TEST_F(SessionCapture, TsharkDecodesTheWholeSessionAsTheRunDidIt) {
  const SessionOptions options = Options("session_capture.pcap");
  const auto result = RunSession(options);
  ASSERT_TRUE(result.Passed()) << result.output;
  const std::vector<Frame> frames = Decode(options.pcap);
  ASSERT_FALSE(frames.empty());

  const tk::usb::DefaultDevice model = tk::usb::MakeDefaultDevice();
  const tk::usb::Bytes device = *model.device->GetDescriptor(1, 0);
  const tk::usb::Bytes configuration = *model.device->GetDescriptor(2, 0);
  char vendor[8], product[8];
  std::snprintf(vendor, sizeof vendor, "0x%04x", device[8] | device[9] << 8);
  std::snprintf(product, sizeof product, "0x%04x", device[10] | device[11] << 8);

  // Every submission has its completion, later or at once, with the same request id, endpoint
  // and device; the times never run backwards. The session plugs a second device in, at
  // address 2, for its WMI steps.
  std::map<std::string, const Frame*> open;
  double last = 0;
  for (const Frame& frame : frames) {
    const double time = std::stod(frame.at("frame.time_epoch"));
    EXPECT_GE(time, last);
    last = time;
    EXPECT_TRUE(frame.at("usb.device_address") == "1" || frame.at("usb.device_address") == "2");
    const std::string& id = frame.at("usb.irp_id");
    if (!IsCompletion(frame)) {
      EXPECT_EQ(open.count(id), 0u) << id;
      open[id] = &frame;
      continue;
    }
    ASSERT_EQ(open.count(id), 1u) << "completion without submission " << id;
    EXPECT_EQ(open[id]->at("usb.endpoint_address"), frame.at("usb.endpoint_address"));
    EXPECT_EQ(open[id]->at("usb.device_address"), frame.at("usb.device_address"));
    open.erase(id);
  }
  EXPECT_TRUE(open.empty());

  // The descriptor requests and their answers, and the configuration set.
  bool deviceAnswered = false, headerAnswered = false, wholeAnswered = false, set = false;
  std::string written, read;
  for (const Frame& frame : frames) {
    if (frame.at("usb.function") == "0x000b" && !IsCompletion(frame)) {
      EXPECT_EQ(frame.at("usb.setup.bRequest"), "6");
      EXPECT_EQ(frame.at("usb.transfer_type"), "0x02");
      EXPECT_EQ(frame.at("usb.endpoint_address"), "0x80");
      continue;
    }
    if (frame.at("usb.function") == "0x000b") {
      EXPECT_EQ(frame.at("usb.usbd_status"), "0x00000000");
      if (frame.at("usb.bDescriptorType").rfind("0x01", 0) == 0) {
        deviceAnswered = frame.at("usb.data_len") == std::to_string(device.size()) &&
                         frame.at("usb.idVendor") == vendor &&
                         frame.at("usb.idProduct") == product;
      } else if (frame.at("usb.data_len") == "9") {
        headerAnswered = frame.at("usb.wTotalLength") == std::to_string(configuration.size());
      } else {
        wholeAnswered = frame.at("usb.data_len") == std::to_string(configuration.size()) &&
                        frame.at("usb.bEndpointAddress") == "0x81,0x02,0x83";
      }
      continue;
    }
    if (frame.at("usb.function") == "0x0000" && !IsCompletion(frame)) {
      set = frame.at("usb.setup.bRequest") == "9" &&
            frame.at("usb.bConfigurationValue") == std::to_string(configuration[5]);
      continue;
    }
    if (frame.at("usb.transfer_type") != "0x03" || frame.at("usb.device_address") != "1")
      continue;
    if (frame.at("usb.endpoint_address") == "0x02" && !IsCompletion(frame)) {
      EXPECT_EQ(frame.at("usb.capdata").size(), 2 * std::stoul(frame.at("usb.data_len")));
      written += frame.at("usb.capdata");
    }
    if (frame.at("usb.endpoint_address") == "0x81" && IsCompletion(frame))
      read += frame.at("usb.capdata");
  }
  EXPECT_TRUE(deviceAnswered);
  EXPECT_TRUE(headerAnswered);
  EXPECT_TRUE(wholeAnswered);
  EXPECT_TRUE(set);
  // The sizes written: 65536, 8193, 1 and 0 bytes, and 8193 once the system has resumed, each
  // read back.
  EXPECT_EQ(written.size(), 2u * (65536 + 8193 + 1 + 8193));
  EXPECT_EQ(written, read);
}

// A stalled write and a short read, each in the frame of its own request.
TEST_F(SessionCapture, AStallAndAShortPacketShowInTheirCompletions) {
  SessionOptions options = Options("session_capture_faults.pcap");
  options.prepareDevice = [](DefaultDevice& device) {
    device.device->Script(DefaultDevice::kBulkIn).Then(ScriptedAnswer::Short(100));
    device.device->Script(DefaultDevice::kBulkOut).ThenNormal().Then(ScriptedAnswer::Stall());
  };
  RunSession(options);
  const std::vector<Frame> frames = Decode(options.pcap);
  std::vector<std::string> outStatuses, inLengths;
  for (const Frame& frame : frames) {
    if (!IsCompletion(frame) || frame.at("usb.transfer_type") != "0x03")
      continue;
    if (frame.at("usb.endpoint_address") == "0x02")
      outStatuses.push_back(frame.at("usb.usbd_status"));
    if (frame.at("usb.endpoint_address") == "0x81")
      inLengths.push_back(frame.at("usb.data_len"));
  }
  ASSERT_GE(outStatuses.size(), 2u);
  EXPECT_EQ(outStatuses[0], "0x00000000");
  EXPECT_EQ(outStatuses[1], "0xc0000004"); // USBD_STATUS_STALL_PID
  ASSERT_FALSE(inLengths.empty());
  EXPECT_EQ(inLengths[0], "100");
}

} // namespace

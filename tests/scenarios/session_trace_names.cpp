// The kernel trace of a whole session reads as a kernel engineer writes it: every code the run
// used appears by its name, no status, major function, control code or URB function is left as
// a bare number, a control transfer counts the bytes its data stage carried, and a descriptor
// read shows its setup packet decoded.
#include <regex>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "tests/scenarios/support/traced_session.h"

namespace {

std::string SessionTrace() {
  const auto result = tk::test::RunTracedSession(5);
  EXPECT_TRUE(result.Passed()) << result.output;
  return result.output.substr(result.output.find("kernel trace,"));
}

TEST(SessionTraceNames, EveryCodeTheRunUsedAppearsByName) {
  const std::string trace = SessionTrace();
  const char* names[] = {
      "IRP_MJ_CREATE", "IRP_MJ_READ", "IRP_MJ_WRITE", "IRP_MJ_CLOSE",
      "IOCTL_INTERNAL_USB_SUBMIT_URB (0x00220003)", "IOCTL_GET_CONFIG_DESCRIPTOR (0x",
      "IOCTL_RESET_PIPE (0x", "IOCTL_RESET_DEVICE (0x",
      "URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE (0x000B)", "URB_FUNCTION_SELECT_CONFIGURATION (0x0000)",
      "URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER (0x0009)", "URB_FUNCTION_RESET_PIPE (0x001E)",
      "USBD_STATUS_SUCCESS (0x00000000)", "STATUS_SUCCESS",
      "IRP_MN_START_DEVICE", "IRP_MN_SURPRISE_REMOVAL", "IRP_MN_REMOVE_DEVICE",
      "GET_DESCRIPTOR(DEVICE, 0) wLength 18", "GET_DESCRIPTOR(CONFIGURATION, 0) wLength 9",
      "SET_CONFIGURATION(1)", "CLEAR_FEATURE(ENDPOINT_HALT, endpoint 0x81)",
      // Each dispatch line names what its request is for.
      "(IRP_MJ_PNP IRP_MN_START_DEVICE) to device #", "(IRP_MJ_READ) to device #",
      "(IRP_MJ_SYSTEM_CONTROL IRP_MN_REGINFO) to device #",
      "WmiSystemControl: IRP_MJ_SYSTEM_CONTROL IRP_MN_QUERY_SINGLE_INSTANCE",
      "IRP_MN_CHANGE_SINGLE_ITEM", "IRP_MN_QUERY_PNP_DEVICE_STATE",
      "IoWMIRegistrationControl: WMIREG_ACTION_REGISTER, STATUS_SUCCESS",
      "PoSetPowerState: device #2 reports D0"};
  for (const char* name : names)
    EXPECT_NE(trace.find(name), std::string::npos) << name;

  // No code is left as a bare number where the trace names codes.
  const std::regex bare(
      R"(status 0x|major 0x|minor 0x|action \d|control code 0x|URB function [0-9A-F]|: 0x[0-9A-Fa-f]{8}$)");
  std::istringstream lines(trace);
  for (std::string line; std::getline(lines, line);)
    EXPECT_FALSE(std::regex_search(line, bare)) << line;
}

TEST(SessionTraceNames, ControlTransfersCountTheBytesTheirDataStageCarried) {
  const std::string trace = SessionTrace();
  const std::regex finished(R"(bus transfer #\d+ finished, (\d+) of (\d+) bytes, USBD_STATUS_SUCCESS)");
  // The three descriptor reads of the start: 18 of 18, 9 of 9, 39 of 39.
  std::size_t whole = 0;
  for (auto it = std::sregex_iterator(trace.begin(), trace.end(), finished);
       it != std::sregex_iterator(); ++it) {
    if ((*it)[1] == (*it)[2] && (*it)[1] != "0")
      ++whole;
  }
  EXPECT_NE(trace.find("finished, 18 of 18 bytes"), std::string::npos);
  EXPECT_NE(trace.find("finished, 39 of 39 bytes"), std::string::npos);
  EXPECT_GT(whole, 3u);
}

} // namespace

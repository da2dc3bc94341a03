// The commands of mqtool, the program that a user runs against a Morvalquentis device:
//
//   mqtool list                          the device interfaces, one path a line
//   mqtool config                        the configuration descriptor, decoded
//   mqtool loopback [bytes]              write a pattern to the first bulk OUT pipe, read it back
//                                        from the first bulk IN pipe, and compare
//   mqtool write <pipe> <bytes>          write a pattern to a pipe
//   mqtool read <pipe> <bytes>           read from a pipe and show the first bytes
//   mqtool reset-pipe <pipe>             reset a pipe
//   mqtool reset-port                    reset the device's port
//
// Each takes "--device <n>" to pick the n-th interface of the list (0 by default). Every failure
// says which step failed and what its status means.
#pragma once

#include <string>
#include <vector>

#include "tools/mqtool/device_access.h"

namespace mqtool {

struct CommandResult {
  // 0 when the command did what it was asked, 1 when a step failed, 2 for a wrong command line.
  int exitCode = 0;
  std::string output;
};

CommandResult RunCommand(DeviceAccess& access, const std::vector<std::string>& arguments);

std::string Usage();

} // namespace mqtool

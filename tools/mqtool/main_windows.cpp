// mqtool for Windows: the commands of commands.h over the system's device access.
#include <cstdio>

#include "tools/mqtool/commands.h"
#include "tools/mqtool/windows_access.h"

int main(int argc, char** argv) {
  mqtool::WindowsAccess access;
  mqtool::CommandResult result = mqtool::RunCommand(access, {argv + 1, argv + argc});
  std::fputs(result.output.c_str(), result.exitCode == 2 ? stderr : stdout);
  return result.exitCode;
}

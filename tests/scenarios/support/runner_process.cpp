/*
 * Runs the session runner through the shell and collects its output and exit code.
 */
#include "tests/scenarios/support/runner_process.h"

#include <sys/wait.h>

#include <cstdio>

namespace tk::test {

RunnerAnswer StartRunner(const std::string& arguments) {
  RunnerAnswer answer;
  const std::string command = std::string(TK_BINARY_DIR) + "/tools/session " + arguments + " 2>&1";
  std::FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr)
    return answer;
  char chunk[4096];
  while (std::size_t read = std::fread(chunk, 1, sizeof chunk, pipe))
    answer.output.append(chunk, read);
  const int status = pclose(pipe);
  // A shell ended by a signal has no exit code and reads as -1, as does a failed popen.
  answer.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return answer;
}

} // namespace tk::test

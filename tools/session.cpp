// The session runner: `make demo ARGS="--seed 7 --kernel me"`.
#include <cstdio>

#include "tools/session_options.h"
#include "tools/session_script.h"

int main(int argc, char** argv) {
  tk::session::CommandLine line =
      tk::session::ParseCommandLine({argv + 1, static_cast<std::size_t>(argc - 1)});
  if (!line.error.empty()) {
    std::fprintf(stderr, "session: %s\n\n%s", line.error.c_str(), tk::session::Usage().c_str());
    return 2;
  }
  if (line.help) {
    std::fputs(tk::session::Usage().c_str(), stdout);
    return 0;
  }
  line.options.driverImage = TK_DRIVER_IMAGE;
  tk::session::SessionResult result = tk::session::RunSession(line.options);
  std::fputs(result.output.c_str(), stdout);
  return result.Passed() ? 0 : 1;
}

// The session runner: `make demo ARGS="--seed 7 --kernel me"`.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "tools/session_options.h"
#include "tools/session_script.h"
#include "tools/session_seeds.h"

// Exit codes: 0 when the run passed or help was asked for, 1 when a session or a seed failed, 2
// for a bad command line or an output file that cannot be opened.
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
  // A file the run cannot write is a bad value, refused before the run rather than after it.
  for (const auto& [option, path] : {std::pair{"--pcap", &line.options.pcap},
                                     std::pair{"--report", &line.options.report},
                                     std::pair{"--timeline", &line.options.timeline}}) {
    if (path->empty())
      continue;
    // Opening with "wb" creates the file, or empties one that is already there; it is closed again
    // at once, as only the answer matters here.
    std::FILE* file = std::fopen(path->c_str(), "wb");
    if (file == nullptr) {
      std::fprintf(stderr, "session: bad value for %s: cannot write %s: %s\n\n%s", option,
                   path->c_str(), std::strerror(errno), tk::session::Usage().c_str());
      return 2;
    }
    std::fclose(file);
  }
  // Set after parsing, so that both kinds of run below use the image named by the build.
  line.options.driverImage = TK_DRIVER_IMAGE;
  // With seeds given, RunSeeds takes the place of the single session.
  if (line.seeds) {
    const tk::session::SeedsResult seeds =
        tk::session::RunSeeds(line.options, *line.seeds, line.threads);
    std::fputs(seeds.output.c_str(), stdout);
    return seeds.failed == 0 ? 0 : 1;
  }
  tk::session::SessionResult result = tk::session::RunSession(line.options);
  std::fputs(result.output.c_str(), stdout);
  return result.Passed() ? 0 : 1;
}

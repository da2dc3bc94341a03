// The session runner's command line: --seed N, --kernel 98|me|2000|xp, --speed full|high,
// --device default|wake, --trace[=TOPIC,...], --pcap FILE, --report FILE, --timeline FILE,
// --fault FAULT, --seeds A-B, --jobs N, --help, read by getopt_long: each option also takes the --name=value form and any unambiguous
// abbreviation of its name.
#pragma once

#include <optional>
#include <span>
#include <string>

#include "tools/session_script.h"
#include "tools/session_seeds.h"

namespace tk::session {

struct CommandLine {
  SessionOptions options;
  // --seeds A-B: a session per seed of the range, on `threads` threads (--jobs N).
  std::optional<SeedRange> seeds;
  unsigned threads = 1;
  bool help = false;
  // Why the command line was refused; empty when it was not.
  std::string error;
};

CommandLine ParseCommandLine(std::span<const char* const> arguments);
// The --help text.
std::string Usage();

} // namespace tk::session

// Many sessions in one process, one per seed of a range, on one or more threads: a line for
// each seed whose session failed, with what went wrong first and the command that replays it
// alone, and a closing count. Each session runs on a machine of its own, so the threads share
// nothing; the text is the same whatever the number of threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tools/session_script.h"

namespace tk::session {

struct SeedRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
};

// "100-199": both ends included, the first not after the last.
std::optional<SeedRange> ParseSeedRange(std::string_view text);

struct SeedsResult {
  std::string output;
  std::size_t runs = 0;
  std::size_t failed = 0;
};

// `options` but for its seed, which each run takes from the range.
SeedsResult RunSeeds(const SessionOptions& options, SeedRange range, unsigned threads);

} // namespace tk::session

// The seeds that the tests running on the scheduler use, chosen in one place for all of them.
// The environment variable TK_SEEDS names them: "N" is the one seed N, "A-B" the seeds A to B.
// Without it, a test that runs one machine runs it on seed 1, and a sweep runs its own range.
//
//   TK_SEEDS=45 build/x86/tests/driver_requests_in_flight --gtest_filter='Suite.Test'
//   TK_SEEDS=1-100000 build/x86/tests/driver_requests_in_flight --gtest_filter='Suite.Test'
//
// A sweep stops at its first failing seed and prints it with the command that replays it.
//
// A test that makes something happen at one point of a run (an event at the k-th preemption
// point, a failure of the k-th request at a fault site) runs once per point. TK_POINTS names
// the points as TK_SEEDS names seeds, cut to the points the run has; without it the test runs
// an even sample of them, shifted by the seed, so that a sweep over seeds reaches the points in
// between. TK_POINTS=1-1000000000 runs every point.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace support {

struct SeedRange {
  std::uint64_t first = 1;
  std::uint64_t last = 1;
};

// "N" or "A-B" (A <= B), or nothing when the text is neither.
std::optional<SeedRange> ParseSeedRange(std::string_view text);

// The seeds TK_SEEDS names, or `defaults` without it. A TK_SEEDS that names no seeds is refused
// loudly: the run would otherwise test other seeds than it says.
SeedRange SeedsOr(SeedRange defaults);

// The seed of a test that runs one machine: the first that TK_SEEDS names, else 1.
std::uint64_t TheSeed();

// The command that replays `seed` of the running GoogleTest test: the environment variable, this
// program and the test's filter.
std::string ReplayCommand(std::uint64_t seed);

// Runs `run` on each seed of TK_SEEDS's range, or of `defaults` without it, until the running
// test has failed; the seed it failed on is printed with its replay command.
void ForEachSeed(SeedRange defaults, const std::function<void(std::uint64_t seed)>& run);

// Runs `run` on each point 1 to `points` that TK_POINTS names, or on `samples` of them spread
// evenly and shifted by `seed` without it, until the running test has failed; the point it
// failed on is printed with the command that replays it on `seed`.
void ForEachPoint(std::uint64_t seed, std::uint64_t points, std::uint64_t samples,
                  const std::function<void(std::uint64_t point)>& run);

} // namespace support

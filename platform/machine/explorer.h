#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/machine/machine.h"

namespace tk {

struct ExplorationFailure {
  std::uint64_t seed = 0;
  std::string what;
};

struct ExplorationReport {
  std::uint64_t runs = 0;
  std::vector<ExplorationFailure> failures;

  bool Passed() const { return failures.empty(); }
  std::string ToString() const;
};

// A scenario run on a fresh machine: returns an empty string when the run was right, else
// what went wrong. The explorer tears the machine down after it and counts a failed teardown
// check as a failure too.
using Scenario = std::function<std::string(Machine& machine)>;

// Runs the scenario once per seed, seeds firstSeed to firstSeed + count - 1, each on a new
// machine configured as `base` but for the seed, and prints every failing seed to stderr so
// that it can be replayed with that seed.
ExplorationReport Explore(const MachineConfig& base, std::uint64_t firstSeed, std::uint64_t count,
                          const Scenario& scenario);

} // namespace tk

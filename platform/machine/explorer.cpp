/*
 * Runs one scenario under a range of seeds and gathers the failures, so that one bad seed does not
 * end the sweep. Each seed gets a machine that lives only for its loop iteration, and teardown is
 * checked only when the scenario itself reported nothing.
 */
#include "platform/machine/explorer.h"

#include <cstdio>

namespace tk {

std::string ExplorationReport::ToString() const {
  std::string text = std::to_string(runs) + " seeds run, " + std::to_string(failures.size()) + " failed\n";
  for (const ExplorationFailure& failure : failures)
    text += "  seed " + std::to_string(failure.seed) + ": " + failure.what + "\n";
  return text;
}

ExplorationReport Explore(const MachineConfig& base, std::uint64_t firstSeed, std::uint64_t count,
                          const Scenario& scenario) {
  ExplorationReport report;
  for (std::uint64_t seed = firstSeed; seed < firstSeed + count; ++seed) {
    MachineConfig config = base;
    config.seed = seed;
    std::string what;
    {
      Machine machine(config);
      what = scenario(machine);
      // A scenario that accepted how its run stopped has nothing left to check.
      if (what.empty() && !machine.Stopped()) {
        RunResult teardown = machine.TearDown();
        if (!teardown.Completed())
          what = "teardown: " + teardown.Describe();
      }
      // Without this call the destructor would run the teardown checks for a failed scenario and
      // abort the process if they failed too. After an earlier teardown it just returns the stored
      // result.
      if (!what.empty())
        machine.TearDown();
    }
    ++report.runs;
    if (what.empty())
      continue;
    std::fprintf(stderr, "tk explorer: seed %llu failed (replay it with MachineConfig::seed = %llu): %s\n",
                 static_cast<unsigned long long>(seed), static_cast<unsigned long long>(seed), what.c_str());
    report.failures.push_back(ExplorationFailure{seed, std::move(what)});
  }
  return report;
}

} // namespace tk

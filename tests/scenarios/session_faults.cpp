// Faults planted from the runner's command line do what the tests' scripted devices and fault
// plans do: each shows in the steps that notice it and nowhere before, and the command that
// replays the run carries it. Many seeds in one process report each failing seed with that
// command, the same text on one thread or several.
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "tests/scenarios/support/runner_process.h"

namespace {

using Answer = tk::test::RunnerAnswer;
using tk::test::StartRunner;

// The request of the first step marked DIFFERS, empty when none is.
std::string FirstDiffering(const std::string& output) {
  std::smatch match;
  if (!std::regex_search(output, match, std::regex(R"(\n +[\d.]+ ms  (.+?) {2,}.*<< DIFFERS)")))
    return {};
  return match[1];
}

struct PlantCase {
  const char* fault;
  // The first step that must notice it.
  const char* noticedBy;
};

class SessionFaults : public ::testing::TestWithParam<PlantCase> {};

TEST_P(SessionFaults, ShowsFirstInTheStepThatMeetsIt) {
  const PlantCase& c = GetParam();
  const Answer answer = StartRunner(std::string("--seed 3 --fault ") + c.fault);
  EXPECT_EQ(answer.status, *c.noticedBy ? 1 : 0) << answer.output;
  EXPECT_EQ(FirstDiffering(answer.output), c.noticedBy) << answer.output;
}

INSTANTIATE_TEST_SUITE_P(
    Faults, SessionFaults,
    ::testing::Values(
        // The first write goes out in 8 stages; the second write's first stage is the 9th.
        PlantCase{"stall:out@9", "WriteFile \\PIPE01, 8193 bytes"},
        PlantCase{"stall:in", "ReadFile \\PIPE00, 65536 bytes"},
        PlantCase{"short:100", "ReadFile \\PIPE00, 65536 bytes"},
        PlantCase{"unplug@5ms", "ReadFile \\PIPE00, 65536 bytes"},
        PlantCase{"fail:pool:ReadDescriptors", "IRP_MN_START_DEVICE"},
        PlantCase{"fail:mdl@1", "WriteFile \\PIPE01, 65536 bytes"},
        // No fault, nothing differs.
        PlantCase{"fail:pool:NoSuchFunction", ""}),
    [](const ::testing::TestParamInfo<PlantCase>& info) { return "Case" + std::to_string(info.index); });

TEST(SessionSeeds, EachFailingSeedGetsALineWithItsReplayAndTheCountCloses) {
  const Answer failing = StartRunner("--seeds 4-6 --kernel 2000 --device wake --fault stall:in");
  EXPECT_EQ(failing.status, 1) << failing.output;
  for (const char* seed : {"4", "5", "6"}) {
    EXPECT_NE(failing.output.find(std::string("seed ") + seed + ": "), std::string::npos) << failing.output;
    EXPECT_NE(failing.output.find(std::string("replay: make demo ARGS=\"--seed ") + seed +
                                  " --kernel 2000 --speed high --device wake --fault stall:in\""),
              std::string::npos)
        << failing.output;
  }
  EXPECT_NE(failing.output.find("seeds 4-6: 3 sessions, 0 passed, 3 failed (4, 5, 6)\n"), std::string::npos)
      << failing.output;
  // The same text whatever the number of threads.
  EXPECT_EQ(StartRunner("--seeds 4-6 --kernel 2000 --device wake --fault stall:in --jobs 3").output,
            failing.output);

  // Past twenty the count names the first twenty; the lines above name every one.
  const Answer many = StartRunner("--seeds 1-22 --jobs 4 --fault stall:in");
  EXPECT_NE(many.output.find("seeds 1-22: 22 sessions, 0 passed, 22 failed (1, 2, 3, 4, 5, 6, 7, 8, 9, "
                             "10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, and 2 more)\n"),
            std::string::npos)
      << many.output;
  EXPECT_NE(many.output.find("seed 22: "), std::string::npos);

  const Answer passing = StartRunner("--seeds 1-3 --jobs 2");
  EXPECT_EQ(passing.status, 0) << passing.output;
  EXPECT_EQ(passing.output, "seeds 1-3: 3 sessions, 3 passed, 0 failed\n");
}

} // namespace

// The session runner's command line as a user meets it: every option given a value it does
// not take, or none when it needs one, ends the runner before any run with exit status 2 and a
// sentence naming the option and the value, above the usage.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/scenarios/support/runner_process.h"

namespace {

// Feeds a table of bad command lines to the session runner, one run to a row, and compares the
// exit status and the printed text with what the row expects. The parameterised suite at the end
// turns each row into a test of its own, so one refusal that changes does not hide the others. The
// rows share no state and may run in any order; a new refusal needs only a new row.
struct Refusal {
  const char* arguments;
  // Only the beginning of the message, without the "session: " that the test puts in front. A row
  // may therefore stop early, as "--seeds runs many sessions" can, whatever follows it in the
  // output.
  const char* sentence;
};

using Answer = tk::test::RunnerAnswer;
using tk::test::StartRunner;

class SessionCommandLine : public ::testing::TestWithParam<Refusal> {};

TEST_P(SessionCommandLine, ABadValueEndsTheRunnerWithStatus2AndSaysWhich) {
  const Refusal& refusal = GetParam();
  const Answer answer = StartRunner(refusal.arguments);
  // EXPECT rather than ASSERT, so a wrong status still lets the text checks below report, and the
  // output shows what the runner did instead.
  EXPECT_EQ(answer.status, 2) << refusal.arguments << "\n" << answer.output;
  // Searching backwards from position 0 can match only at position 0, so this is a prefix test:
  // anything printed ahead of the sentence fails it.
  EXPECT_EQ(answer.output.rfind(std::string("session: ") + refusal.sentence, 0), 0u)
      << refusal.arguments << "\n" << answer.output;
  EXPECT_NE(answer.output.find("usage: session"), std::string::npos) << answer.output;
  // Refused before the run: no step was printed.
  EXPECT_EQ(answer.output.find("Morvalquentis session:"), std::string::npos) << answer.output;
}

// The spelling matters: "--seed" with nothing after it expects "needs a value", while "--pcap="
// supplies an empty value and expects "bad value" with nothing after the colon. The bad --jobs
// counts come with --seeds 1-2 because --jobs without --seeds has a refusal of its own, checked by
// the "--jobs 2" row.
INSTANTIATE_TEST_SUITE_P(
    Options, SessionCommandLine,
    ::testing::Values(
        Refusal{"--seed x", "bad value for --seed: x"},
        Refusal{"--seed -1", "bad value for --seed: -1"},
        Refusal{"--seed 99999999999999999999", "bad value for --seed: 99999999999999999999"},
        Refusal{"--seed", "--seed needs a value"},
        Refusal{"--kernel 95", "bad value for --kernel: 95"},
        Refusal{"--speed low", "bad value for --speed: low"},
        Refusal{"--device fast", "bad value for --device: fast"},
        Refusal{"--device", "--device needs a value"},
        Refusal{"--pcap=", "bad value for --pcap: "},
        Refusal{"--pcap /nonexistent/x.pcap", "bad value for --pcap: cannot write /nonexistent/x.pcap"},
        Refusal{"--timeline=", "bad value for --timeline: "},
        Refusal{"--timeline /nonexistent/x.json", "bad value for --timeline: cannot write /nonexistent/x.json"},
        Refusal{"--report=", "bad value for --report: "},
        Refusal{"--report /nonexistent/x.html", "bad value for --report: cannot write /nonexistent/x.html"},
        Refusal{"--trace=", "bad value for --trace: "},
        Refusal{"--trace=usb,bogus", "bad value for --trace: usb,bogus"},
        Refusal{"--trace=usb,usb", "bad value for --trace: usb,usb"},
        Refusal{"--trace=usb,", "bad value for --trace: usb,"},
        Refusal{"--seeds 5-2", "bad value for --seeds: 5-2"},
        Refusal{"--seeds 5", "bad value for --seeds: 5"},
        Refusal{"--seeds 1-x", "bad value for --seeds: 1-x"},
        Refusal{"--seeds 1-2 --jobs 0", "bad value for --jobs: 0"},
        Refusal{"--seeds 1-2 --jobs 9999", "bad value for --jobs: 9999"},
        Refusal{"--jobs 2", "--jobs goes with --seeds"},
        Refusal{"--seeds 1-2 --trace", "--seeds runs many sessions"},
        Refusal{"--seeds 1-2 --timeline t.json", "--seeds runs many sessions"},
        Refusal{"--fault bogus", "bad value for --fault: bogus"},
        Refusal{"--fault stall:side", "bad value for --fault: stall:side"},
        Refusal{"--fault stall:in@0", "bad value for --fault: stall:in@0"},
        Refusal{"--fault short:many", "bad value for --fault: short:many"},
        Refusal{"--fault unplug@4", "bad value for --fault: unplug@4"},
        Refusal{"--fault unplug@4.12345ms", "bad value for --fault: unplug@4.12345ms"},
        Refusal{"--fault fail:disk@1", "bad value for --fault: fail:disk@1"},
        Refusal{"--fault fail:pool", "bad value for --fault: fail:pool"},
        Refusal{"--fault fail:pool:", "bad value for --fault: fail:pool:"},
        Refusal{"--help=yes", "--help takes no value"},
        Refusal{"--bogus", "unknown option --bogus"},
        Refusal{"-x", "unknown option -x"},
        Refusal{"extra", "unknown option extra"}));

} // namespace

// A failing run prints the same text for a seed wherever the host put things: a driver that
// completes a create twice stops the machine with MULTIPLE_IRP_COMPLETE_REQUESTS, and the whole
// output of that run (the report with its parameters, the trace) is identical between two
// machines of one process, whose requests lie at different host addresses, and between
// separate processes under address randomisation. The same holds for a leak found at unload,
// whose report names the code that allocated the block inside the driver's image, which is
// loaded from a fresh copy with a name of its own each time.
//
// The program runs itself as the separate process: given --print-failing-run SEED it prints
// that run's output and exits, without the test framework.
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/io/application.h"
#include "platform/ke/trace.h"
#include "platform/machine/machine.h"
#include "platform/pnp/pnp_manager.h"
#include "platform/rtl/registry.h"
#include "platform/verifier/bugcheck.h"
#include "support/pnp_fixture_driver.h"

namespace {

namespace fixture = tk::fixture;

constexpr char kPrintFlag[] = "--print-failing-run";
constexpr std::uint32_t kMultipleIrpCompleteRequests = 0x44;

struct FailingRun {
  std::unique_ptr<tk::Machine> machine;
  tk::RunResult result;

  std::string Output() const { return result.Describe() + machine->Trace().Text(); }
};

FailingRun RunFixtureThatCompletesTwice(std::uint64_t seed) {
  FailingRun run{std::make_unique<tk::Machine>(tk::MachineConfig{.seed = seed}), {}};
  tk::Machine& machine = *run.machine;
  fixture::SetFaults(machine.Component<tk::Registry>(), fixture::kCompleteTwice);
  run.result = machine.Run([&] {
    tk::PnpManager& pnp = machine.Component<tk::PnpManager>();
    tk::DeviceNode& node = pnp.Plug(fixture::Description());
    pnp.Start(node);
    tk::Application application(machine);
    std::vector<std::u16string> links = application.EnumerateInterfaces(fixture::kInterface);
    application.Open(links.front());
  });
  return run;
}

FailingRun RunFixtureThatLeaksAtUnload(std::uint64_t seed) {
  FailingRun run{std::make_unique<tk::Machine>(tk::MachineConfig{.seed = seed}), {}};
  tk::Machine& machine = *run.machine;
  fixture::SetFaults(machine.Component<tk::Registry>(), fixture::kLeakAtUnload);
  run.result = machine.Run([&] {
    tk::PnpManager& pnp = machine.Component<tk::PnpManager>();
    tk::DeviceNode& node = pnp.Plug(fixture::Description());
    pnp.Start(node);
    pnp.SurpriseRemove(node);
  });
  return run;
}

std::string OutputOfAnotherProcess(std::uint64_t seed) {
  std::array<char, 4096> program{};
  if (readlink("/proc/self/exe", program.data(), program.size() - 1) <= 0)
    return "no path to this program";
  const std::string command =
      std::string(program.data()) + " " + kPrintFlag + " " + std::to_string(seed);
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr)
    return "popen failed";
  std::string output;
  std::array<char, 4096> chunk;
  while (std::size_t read = std::fread(chunk.data(), 1, chunk.size(), pipe))
    output.append(chunk.data(), read);
  pclose(pipe);
  return output;
}

TEST(FailingRunReplay, TheSameSeedPrintsTheSameReportWhereverTheHostPutTheRequest) {
  for (std::uint64_t seed : {3u, 11u}) {
    SCOPED_TRACE(seed);
    // Both machines live at once, so their requests cannot share an address.
    FailingRun first = RunFixtureThatCompletesTwice(seed);
    FailingRun second = RunFixtureThatCompletesTwice(seed);
    ASSERT_TRUE(first.result.IsBugCheck(kMultipleIrpCompleteRequests)) << first.result.Describe();
    ASSERT_TRUE(second.result.IsBugCheck(kMultipleIrpCompleteRequests));
    EXPECT_NE(first.result.bugCheck.parameters[0], second.result.bugCheck.parameters[0])
        << "the two runs' requests lie at different host addresses";
    EXPECT_NE(first.result.bugCheck.parameterNames[0], "") << "the request is named";
    EXPECT_EQ(first.Output(), second.Output());
  }
}

TEST(FailingRunReplay, ALeakReportNamesTheDriverImageAsTheSameFileInEveryRun) {
  FailingRun first = RunFixtureThatLeaksAtUnload(7);
  FailingRun second = RunFixtureThatLeaksAtUnload(7);
  ASSERT_TRUE(first.result.IsBugCheck(0xC4)) << first.result.Describe();
  EXPECT_NE(first.Output().find("allocated by "), std::string::npos) << first.Output();
  EXPECT_EQ(first.Output().find("tk-"), std::string::npos)
      << "the report names the image, not its fresh copy: " << first.Output();
  EXPECT_EQ(first.Output(), second.Output());
}

TEST(FailingRunReplay, SeparateProcessesPrintTheSameText) {
  std::FILE* randomisation = std::fopen("/proc/sys/kernel/randomize_va_space", "r");
  int level = 0;
  if (randomisation != nullptr) {
    if (std::fscanf(randomisation, "%d", &level) != 1)
      level = 0;
    std::fclose(randomisation);
  }
  if (level == 0)
    GTEST_SKIP() << "address randomisation is off on this host";
  const std::string here = RunFixtureThatCompletesTwice(5).Output();
  const std::string first = OutputOfAnotherProcess(5);
  const std::string second = OutputOfAnotherProcess(5);
  EXPECT_NE(here.find("*** STOP 0x00000044 (freed irp #"), std::string::npos) << here;
  EXPECT_EQ(first, here);
  EXPECT_EQ(second, here);
}

} // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], kPrintFlag) == 0) {
    const std::string output =
        RunFixtureThatCompletesTwice(std::strtoull(argv[2], nullptr, 10)).Output();
    std::fwrite(output.data(), 1, output.size(), stdout);
    return 0;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

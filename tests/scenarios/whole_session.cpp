// The whole session that `make demo` runs, over every kernel level, both speeds and a set of
// seeds: every step answers as the driver must, nothing is left at teardown, and a seed fixes
// the run down to the last byte of its output; an image that a level cannot load ends the
// session at the loader's refusal there.
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/ke/fiber_stack_cache.h"
#include "platform/pnp/driver_image_cache.h"
#include "platform/po/system_power.h"
#include "platform/usb/default_device.h"
#include "tests/scenarios/support/failure_report.h"
#include "tests/support/seeds.h"
#include "tools/session_script.h"

namespace {

using tk::KernelLevel;
using tk::session::RunSession;
using tk::session::SessionOptions;
using tk::session::SessionResult;
using tk::usb::RemoteWakeup;
using tk::usb::Speed;

constexpr KernelLevel kKernels[] = {KernelLevel::Windows98, KernelLevel::WindowsMe,
                                    KernelLevel::Windows2000, KernelLevel::WindowsXp};
constexpr Speed kSpeeds[] = {Speed::Full, Speed::High};
constexpr std::uint64_t kSeeds = 8;

SessionOptions Options(std::uint64_t seed, KernelLevel kernel = KernelLevel::WindowsXp,
                       Speed speed = Speed::High) {
  SessionOptions options;
  options.seed = seed;
  options.kernel = kernel;
  options.speed = speed;
  options.driverImage = TK_DRIVER_IMAGE;
  return options;
}

std::string ReadFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// The session's own lines: everything before the kernel trace.
std::string Steps(const std::string& output) {
  return output.substr(0, output.find("kernel trace,"));
}

// "xp-high-wake": a variant of the session, as a file name.
std::string VariantName(KernelLevel kernel, Speed speed, RemoteWakeup device) {
  static constexpr const char* kKernelNames[] = {"98", "me", "2000", "xp"};
  std::string name = kKernelNames[static_cast<int>(kernel)];
  name += speed == Speed::High ? "-high" : "-full";
  name += device == RemoteWakeup::Declared ? "-wake" : "-default";
  return name;
}

// The default device, and the same device declaring remote wakeup, which wakes the system from
// the session's sleep.
constexpr RemoteWakeup kDevices[] = {RemoteWakeup::NotDeclared, RemoteWakeup::Declared};

// Fewer seeds than above: each of these sessions also waits out five seconds of idleness.
constexpr std::uint64_t kSuspendSeeds = 3;

// With the setting on, the idle device is suspended and brought back, by a create or by its own
// wake signal, on Windows XP; the levels before it say they have no selective suspend.
TEST(WholeSession, WithSelectiveSuspendTheIdleDeviceSleepsAndComesBack) {
  tk::DriverImageCache images;
  for (KernelLevel kernel : kKernels) {
    for (RemoteWakeup device : kDevices) {
      SCOPED_TRACE(::testing::Message() << "kernel " << static_cast<int>(kernel) << ", remote wakeup "
                                        << static_cast<int>(device));
      support::ForEachSeed({1, kSuspendSeeds}, [&](std::uint64_t seed) {
        SessionOptions options = Options(seed, kernel);
        options.remoteWakeup = device;
        options.selectiveSuspend = true;
        options.images = &images;
        SessionResult result = RunSession(options);
        ASSERT_TRUE(result.run.Completed()) << result.output;
        EXPECT_TRUE(result.teardown.Completed()) << result.teardown.Describe();
        EXPECT_EQ(result.differing, 0u) << result.output;
        const bool xp = kernel == KernelLevel::WindowsXp;
        const char* back = device == RemoteWakeup::Declared
                               ? "the suspended device signals remote wakeup"
                               : "the create brings the device back";
        for (const char* step : {"the callback powers the device down", back})
          EXPECT_EQ(result.output.find(step) != std::string::npos, xp) << step << "\n" << result.output;
        EXPECT_EQ(result.output.find("selective suspend skipped") != std::string::npos, !xp)
            << result.output;
        EXPECT_NE(result.output.find("the driver unloads with its last device"), std::string::npos)
            << result.output;
      });
      if (HasFailure())
        return;
    }
  }
}

// The sessions share a cache of images and one of stacks, as a sweep does: each still begins
// with the driver's fresh globals (its WMI value at load among them).
TEST(WholeSession, EveryStepAnswersAsTheDriverMustOnEveryKernelAndSpeed) {
  tk::DriverImageCache images;
  tk::FiberStackCache stacks;
  for (KernelLevel kernel : kKernels) {
    for (Speed speed : kSpeeds) {
      for (RemoteWakeup device : kDevices) {
        SCOPED_TRACE(::testing::Message() << "kernel " << static_cast<int>(kernel) << ", speed "
                                          << static_cast<int>(speed) << ", remote wakeup "
                                          << static_cast<int>(device));
        support::ForEachSeed({1, kSeeds}, [&](std::uint64_t seed) {
          SessionOptions options = Options(seed, kernel, speed);
          options.remoteWakeup = device;
          options.images = &images;
          options.stacks = &stacks;
          SessionResult result = RunSession(options);
          if (!result.Passed()) {
            ADD_FAILURE() << "the failing run's report: "
                          << tk::test::WriteFailureReport(options, VariantName(kernel, speed, device));
          }
          ASSERT_TRUE(result.run.Completed()) << result.output;
          EXPECT_TRUE(result.teardown.Completed()) << result.teardown.Describe();
          EXPECT_EQ(result.differing, 0u) << result.output;
          // The sleep ran: in S3, or in standby where the kernel offers no S3.
          const bool s3 = tk::SystemPower::Offers(kernel, PowerSystemSleeping3);
          EXPECT_NE(result.output.find(s3 ? "sleep in S3  " : "sleep in S1  "), std::string::npos)
              << result.output;
          if (device == RemoteWakeup::Declared) {
            EXPECT_NE(result.output.find("the system wakes, S0, device D0"), std::string::npos)
                << result.output;
          }
          // A session that stopped early would pass without its last step.
          EXPECT_NE(result.output.find("the driver unloads with its last device"),
                    std::string::npos)
              << result.output;
        });
        if (HasFailure())
          return;
      }
    }
  }
}

// Lower drivers that pend the PnP requests, as the seed chooses, below the driver (a lower
// filter) and at the bottom (the bus): the driver waits for them where it must and every step
// still answers as it must.
TEST(WholeSession, EveryStepAnswersAsTheDriverMustOverLowerDriversThatPend) {
  tk::DriverImageCache images;
  for (KernelLevel kernel : kKernels) {
    SCOPED_TRACE(::testing::Message() << "kernel " << static_cast<int>(kernel));
    support::ForEachSeed({1, kSeeds}, [&](std::uint64_t seed) {
      SessionOptions options = Options(seed, kernel);
      options.images = &images;
      options.lowerPnp = {.bus = tk::PnpPending::BySeed,
                          .filter = tk::LowerFilterUse::Inserted,
                          .filterPending = tk::PnpPending::BySeed};
      SessionResult result = RunSession(options);
      ASSERT_TRUE(result.run.Completed()) << result.output;
      EXPECT_TRUE(result.teardown.Completed()) << result.teardown.Describe();
      EXPECT_EQ(result.differing, 0u) << result.output;
      EXPECT_NE(result.output.find("the driver unloads with its last device"), std::string::npos)
          << result.output;
    });
    if (HasFailure())
      return;
  }
}

TEST(WholeSession, TheSameSeedPrintsTheSameTextTraceIncluded) {
  for (std::uint64_t seed : {1u, 5u, 1234567u}) {
    SessionOptions options = Options(seed, KernelLevel::WindowsMe, Speed::Full);
    options.trace = true;
    SessionResult first = RunSession(options);
    SessionResult second = RunSession(options);
    EXPECT_EQ(first.output, second.output) << "seed " << seed;
    // Nor does a kept copy of the image instead of a fresh one, nor stacks other machines ran
    // on, the second time round.
    tk::DriverImageCache images;
    tk::FiberStackCache stacks;
    options.images = &images;
    options.stacks = &stacks;
    for (int time = 0; time < 2; ++time)
      EXPECT_EQ(first.output, RunSession(options).output) << "seed " << seed << " through a cache";
    options.images = nullptr;
    options.stacks = nullptr;
    // Tracing is only looked at, never changes the run.
    options.trace = false;
    EXPECT_EQ(Steps(first.output), RunSession(options).output) << "seed " << seed;
  }
}

// Were the seed ignored, every run would be the same and the test above would say nothing.
TEST(WholeSession, DifferentSeedsInterleaveDifferently) {
  std::set<std::string> traces;
  for (std::uint64_t seed = 1; seed <= kSeeds; ++seed) {
    SessionOptions options = Options(seed);
    options.trace = true;
    traces.insert(RunSession(options).output);
  }
  EXPECT_GT(traces.size(), kSeeds / 2);
}

struct MisbehavingDevice {
  const char* what;
  std::function<void(tk::usb::DefaultDevice&)> prepare;
  // A step the fault must show in.
  const char* differingStep;
};

// The runner judges the driver's answers against what a healthy device yields; a device that
// misbehaves makes those answers differ, and the session must say where.
TEST(WholeSession, AMisbehavingDeviceMakesTheStepsItSpoilsDiffer) {
  using tk::usb::DefaultDevice;
  using tk::usb::ScriptedAnswer;
  const MisbehavingDevice cases[] = {
      {"the first read ends short",
       [](DefaultDevice& device) {
         device.device->Script(DefaultDevice::kBulkIn).Then(ScriptedAnswer::Short(100));
       },
       "ReadFile \\PIPE00, 65536 bytes"},
      {"the second write stalls",
       [](DefaultDevice& device) {
         device.device->Script(DefaultDevice::kBulkOut).ThenNormal().Then(ScriptedAnswer::Stall());
       },
       "WriteFile \\PIPE01, 65536 bytes"},
      {"the device goes as the 1-byte write reaches it",
       [](DefaultDevice& device) {
         // Eight stages of 65536, two of 8193: the eleventh request is the 1-byte write.
         device.device->Script(DefaultDevice::kBulkOut)
             .ThenNormal(10)
             .Then(ScriptedAnswer::Unplug());
       },
       "WriteFile \\PIPE01, 1 byte"},
  };
  for (const MisbehavingDevice& device : cases) {
    SessionOptions options = Options(3);
    options.prepareDevice = device.prepare;
    SessionResult result = RunSession(options);
    EXPECT_FALSE(result.Passed()) << device.what << "\n" << result.output;
    EXPECT_GT(result.differing, 0u) << device.what;
    const std::size_t line = result.output.find(device.differingStep);
    ASSERT_NE(line, std::string::npos) << device.what << "\n" << result.output;
    const std::string text = result.output.substr(line, result.output.find('\n', line) - line);
    EXPECT_NE(text.find("DIFFERS"), std::string::npos) << device.what << "\n" << result.output;
    // The same run once more, with its page: the seed brings the same failure back.
    const std::string page = ReadFile(
        tk::test::WriteFailureReport(options, "misbehaving-" + std::to_string(&device - cases)));
    EXPECT_NE(page.find("<p id=\"outcome\" class=\"failed\">"), std::string::npos) << device.what;
    std::size_t differs = 0;
    for (std::size_t at = page.find("<tr class=\"differs\">"); at != std::string::npos;
         at = page.find("<tr class=\"differs\">", at + 1))
      ++differs;
    EXPECT_EQ(differs, result.differing) << device.what;
  }
}

// An image importing routines that 98 and Me do not export (the work item routines): there the
// session expects the loader's refusal and nothing after it; from 2000 on the image loads and
// the session goes on to what this image then does (its AddDevice refuses the device).
TEST(WholeSession, AnImageTheLevelCannotLoadEndsAtTheLoadersRefusal) {
  struct LoadCase {
    KernelLevel kernel;
    bool passes;
    const char* shows;
  };
  const LoadCase cases[] = {
      {KernelLevel::Windows98, true, "the loader refuses the driver image: it imports IoAllocateWorkItem"},
      {KernelLevel::WindowsMe, true, "which Windows Me does not export"},
      {KernelLevel::Windows2000, false, "AddDevice failed"},
  };
  for (const LoadCase& load : cases) {
    SessionOptions options = Options(1, load.kernel);
    options.driverImage = TK_FIXTURE_WORK_ITEM_IMAGE;
    SessionResult result = RunSession(options);
    EXPECT_EQ(result.Passed(), load.passes) << result.output;
    EXPECT_NE(result.output.find(load.shows), std::string::npos) << result.output;
  }
}

} // namespace

// The whole session with requests of the platform failing. The failure loop: at each fault
// site, the n-th request fails, once or from then on, for the requests n that a session without
// faults made there, counted over the whole site or per call site (the place in the driver that
// made them), so that each call site's own failure paths run. tests/support/seeds.h says
// which requests run: TK_POINTS=1-1000000000 runs every one. The seeded faults: each seed
// switches faults on at a few call sites, and the plan is printed with a failing seed, which
// replays it. Whatever fails, the session runs to its end without a bug check or a deadlock, and
// the machine's teardown finds nothing left.
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "platform/ex/fault.h"
#include "platform/machine/fault_plan.h"
#include "platform/machine/machine.h"
#include "tests/support/program_images.h"
#include "tests/support/seeds.h"
#include "tests/support/test_name.h"
#include "tools/session_script.h"

namespace {

using tk::FaultPersistence;
using tk::FaultPlan;
using tk::FaultSite;
using tk::CallSiteRequests;
using tk::session::RunSession;
using tk::session::SessionOptions;
using tk::session::SessionResult;

// Requests each site (or each call site) and persistence fails without TK_POINTS: a sweep of
// seeds shifts them.
constexpr std::uint64_t kSampledRequests = 6;
constexpr std::uint64_t kSampledRequestsPerCallSite = 1;

SessionOptions Options(std::uint64_t seed) {
  SessionOptions options;
  options.seed = seed;
  options.driverImage = TK_DRIVER_IMAGE;
  // One mapping of the image for the program's thousands of sessions (program_images.h).
  options.images = &support::ProgramImages();
  return options;
}

// What a session without faults requests on this seed, per site and per call site.
struct CleanRequests {
  std::array<std::uint64_t, tk::kFaultSiteCount> perSite{};
  std::vector<CallSiteRequests> perCallSite;
};

CleanRequests RequestsOfACleanSession(std::uint64_t seed) {
  CleanRequests requests;
  SessionOptions options = Options(seed);
  options.inspectMachine = [&](tk::Machine& machine) {
    for (std::size_t site = 0; site < tk::kFaultSiteCount; ++site)
      requests.perSite[site] = machine.Faults().Requests(static_cast<FaultSite>(site));
    requests.perCallSite = machine.Faults().RequestsByCallSite();
  };
  SessionResult clean = RunSession(options);
  EXPECT_TRUE(clean.Passed()) << clean.output;
  return requests;
}

// The session under `plan`: runs to its end, leaves nothing, and `plan` did fail a request.
void ExpectCleanEndUnder(std::uint64_t seed, const FaultPlan& plan) {
  SessionOptions options = Options(seed);
  std::uint64_t injected = 0;
  options.prepareMachine = [&](tk::Machine& machine) { plan.ApplyTo(machine.Faults()); };
  options.inspectMachine = [&](tk::Machine& machine) {
    for (std::size_t site = 0; site < tk::kFaultSiteCount; ++site)
      injected += machine.Faults().Injected(static_cast<FaultSite>(site));
  };
  SessionResult result = RunSession(options);
  EXPECT_TRUE(result.run.Completed()) << result.output;
  EXPECT_TRUE(result.teardown.Completed()) << result.teardown.Describe() << "\n" << result.output;
  // The runs are the same up to the first failure, so a planned failure always comes.
  EXPECT_EQ(injected > 0, !plan.failures.empty());
}

enum class Counting { OverTheSite, PerCallSite };

struct SiteCase {
  FaultSite site;
  Counting counting;
  FaultPersistence persistence;
};

class FailingSession : public ::testing::TestWithParam<SiteCase> {};

TEST_P(FailingSession, EveryFailureAtTheSiteEndsCleanly) {
  const SiteCase& param = GetParam();
  const std::uint64_t seed = support::TheSeed();
  const CleanRequests clean = RequestsOfACleanSession(seed);
  // What is counted: the whole site (no call site named), or each of its call sites.
  std::vector<CallSiteRequests> targets;
  if (param.counting == Counting::OverTheSite)
    targets.push_back({param.site, {}, clean.perSite[static_cast<std::size_t>(param.site)]});
  for (const CallSiteRequests& callSite : clean.perCallSite)
    if (param.counting == Counting::PerCallSite && callSite.site == param.site)
      targets.push_back(callSite);
  if (targets.empty() || targets.front().requests == 0)
    GTEST_SKIP() << "the session makes no request at " << tk::FaultSiteName(param.site);
  const std::uint64_t samples =
      param.counting == Counting::OverTheSite ? kSampledRequests : kSampledRequestsPerCallSite;
  for (const CallSiteRequests& target : targets) {
    support::ForEachPoint(seed, target.requests, samples, [&](std::uint64_t n) {
      const FaultPlan plan{{{target.site, target.callSite, n, param.persistence}}};
      SCOPED_TRACE(::testing::Message() << plan.Describe(seed) << " (of " << target.requests << ")");
      ExpectCleanEndUnder(seed, plan);
    });
    if (HasFailure())
      return;
  }
}

std::vector<SiteCase> EverySiteEveryWay() {
  std::vector<SiteCase> cases;
  for (std::size_t site = 0; site < tk::kFaultSiteCount; ++site)
    for (Counting counting : {Counting::OverTheSite, Counting::PerCallSite})
      for (FaultPersistence persistence : {FaultPersistence::Once, FaultPersistence::FromThenOn})
        cases.push_back({static_cast<FaultSite>(site), counting, persistence});
  return cases;
}

// "pool allocation", per call site, from then on: "PoolAllocationPerCallSiteFromThenOn".
INSTANTIATE_TEST_SUITE_P(Sites, FailingSession, ::testing::ValuesIn(EverySiteEveryWay()),
                         [](const auto& info) {
                           return support::TestNameOf(tk::FaultSiteName(info.param.site)) +
                                  (info.param.counting == Counting::PerCallSite ? "PerCallSite" : "") +
                                  (info.param.persistence == FaultPersistence::Once ? "Once"
                                                                                    : "FromThenOn");
                         });

TEST(SeededFaults, AWholeSessionEndsCleanlyUnderTheFaultsItsSeedSwitchesOn) {
  support::ForEachSeed({1, 12}, [&](std::uint64_t seed) {
    const FaultPlan plan = FaultPlan::ForSeed(seed, RequestsOfACleanSession(seed).perCallSite);
    SCOPED_TRACE(plan.Describe(seed));
    ExpectCleanEndUnder(seed, plan);
  });
}

} // namespace

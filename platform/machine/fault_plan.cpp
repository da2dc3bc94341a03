/*
 * Draws a small set of failures from a seed, hands them to the fault injector and prints them.
 * Every choice comes from one random stream in a fixed order, so adding, removing or reordering a
 * draw changes the plan that an existing seed gives.
 */
#include "platform/machine/fault_plan.h"

#include <algorithm>
#include <cassert>

#include "platform/ke/random.h"

namespace tk {

// Kept apart from the scheduler's stream of the same seed, so that a plan does not follow the
// interleavings.
constexpr std::uint64_t kFaultPlanStream = 0x6661756C74706C61ull;

FaultPlan FaultPlan::ForSeed(std::uint64_t seed, const std::vector<CallSiteRequests>& callSites) {
  FaultPlan plan;
  if (callSites.empty())
    return plan;
  Random random(seed ^ kFaultPlanStream);
  // Holds the indexes of call sites not chosen yet; erasing each pick keeps a site from failing
  // twice in one plan.
  std::vector<std::size_t> left(callSites.size());
  for (std::size_t index = 0; index < left.size(); ++index)
    left[index] = index;
  // The cap matters when there are few sites: a draw of 3 with 2 call sites gives 2 failures, and
  // the loop never draws from an empty list.
  const std::uint64_t failures = std::min<std::uint64_t>(1 + random.Below(kMaxFailures), left.size());
  for (std::uint64_t chosen = 0; chosen < failures; ++chosen) {
    const std::size_t pick = random.Below(left.size());
    const CallSiteRequests& site = callSites[left[pick]];
    left.erase(left.begin() + static_cast<std::ptrdiff_t>(pick));
    assert(site.requests > 0 && "a call site made a request");
    // Requests count from 1, so a site that made 5 requests fails at one of 1 to 5.
    const std::uint64_t request = 1 + random.Below(site.requests);
    const FaultPersistence persistence =
        random.Below(2) == 0 ? FaultPersistence::Once : FaultPersistence::FromThenOn;
    plan.failures.push_back(Failure{site.site, site.callSite, request, persistence});
  }
  return plan;
}

void FaultPlan::ApplyTo(Faults& faults) const {
  for (const Failure& failure : failures) {
    if (failure.callSite.empty())
      faults.FailNth(failure.site, failure.request, failure.persistence);
    else
      faults.FailNthAtCallSite(failure.site, failure.callSite, failure.request, failure.persistence);
  }
}

std::string FaultPlan::Describe(std::uint64_t seed) const {
  std::string text = "faults of seed " + std::to_string(seed) + ":";
  if (failures.empty())
    return text + " none";
  const char* separator = " ";
  for (const Failure& failure : failures) {
    text += separator;
    text += FaultSiteName(failure.site);
    if (!failure.callSite.empty())
      text += " at " + failure.callSite + ",";
    text += " request " + std::to_string(failure.request) +
            (failure.persistence == FaultPersistence::Once ? ", once" : ", from then on");
    separator = "; ";
  }
  return text;
}

} // namespace tk

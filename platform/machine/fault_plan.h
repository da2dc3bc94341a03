#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/ex/fault.h"

namespace tk {

// The faults a seed switches on for one run, as a simulation switches its faults on by seed:
// at a few call sites (a place in the driver that requests at a fault site) one of its requests
// fails, once or from then on. The same seed and the same call sites make the same plan, so a
// failing seed replays with its faults; Describe gives the line a run prints so that the plan
// can be read.
struct FaultPlan {
  struct Failure {
    FaultSite site;
    // Empty: the request is counted over the whole site.
    std::string callSite;
    std::uint64_t request;
    FaultPersistence persistence;
  };
  std::vector<Failure> failures;

  // At most this many call sites fail in one plan: with more, the first failure (a start that
  // fails, say) hides what the others would show.
  static constexpr std::uint64_t kMaxFailures = 3;

  // `callSites` are the requests a run without faults made from each call site: a plan fails
  // one request at one to kMaxFailures of them.
  static FaultPlan ForSeed(std::uint64_t seed, const std::vector<CallSiteRequests>& callSites);
  void ApplyTo(Faults& faults) const;
  // "faults of seed 7: IoAllocateMdl at morvalquentis.so+0x10177, request 3, once; pool
  // allocation at AddDevice+0x95 (morvalquentis.so), request 1, from then on", or "faults of
  // seed 7: none".
  std::string Describe(std::uint64_t seed) const;
};

} // namespace tk

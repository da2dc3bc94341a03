/*
 * Decides, request by request, whether a service must fail because a test asked for it. ShouldFail
 * counts the request for its site and for its caller's return address, then tries the stored rules
 * against those counts, the pool tag and the caller's name. Names are looked up on demand and
 * kept, so they remain available after an image is unmapped, provided NameCallSitesIn runs first.
 */
#include "platform/ex/fault.h"

#include <algorithm>
#include <cassert>

#include "platform/ke/trace.h"
#include "platform/verifier/code_address.h"

namespace tk {

const char* FaultSiteName(FaultSite site) {
  switch (site) {
  case FaultSite::PoolAllocation:
    return "pool allocation";
  case FaultSite::IoAllocateWorkItem:
    return "IoAllocateWorkItem";
  case FaultSite::IoAllocateIrp:
    return "IoAllocateIrp";
  case FaultSite::IoBuildDeviceIoControlRequest:
    return "IoBuildDeviceIoControlRequest";
  case FaultSite::PoRequestPowerIrp:
    return "PoRequestPowerIrp";
  case FaultSite::IoAllocateMdl:
    return "IoAllocateMdl";
  }
  // Reached only by a value outside the enumeration; without a default label, compilers can warn
  // about an enumerator the switch lacks.
  return "?";
}

void Faults::FailNth(FaultSite site, std::uint64_t n, FaultPersistence persistence) {
  assert(n > 0 && "requests are counted from 1");
  // After 5 requests the smallest useful n is 6, since a one-time rule for an earlier request
  // could never match.
  assert(n > requests_[Index(site)] && "the chosen request has already been made");
  countRules_.push_back(CountRule{site, n, persistence});
}

void Faults::FailTag(std::uint32_t tag) { tagRules_.push_back(tag); }

void Faults::FailCallSite(FaultSite site, std::uintptr_t returnAddress) {
  callSiteRules_.push_back(CallSiteRule{site, returnAddress});
}

void Faults::FailNamedSite(FaultSite site, std::string functionName) {
  assert(!functionName.empty() && "a named site has a name");
  namedSiteRules_.push_back(NamedSiteRule{site, std::move(functionName)});
}

void Faults::FailNthAtCallSite(FaultSite site, std::string callSite, std::uint64_t n,
                               FaultPersistence persistence) {
  // The sum is at least 0, so this also rules out n = 0. It must come before the next line, which
  // moves callSite away.
  assert(n > RequestsFrom(site, callSite) && "the chosen request has already been made");
  callSiteCountRules_.push_back(CallSiteCountRule{site, std::move(callSite), n, persistence});
}

void Faults::Clear() {
  countRules_.clear();
  tagRules_.clear();
  callSiteRules_.clear();
  namedSiteRules_.clear();
  callSiteCountRules_.clear();
}

bool Faults::ShouldFail(FaultSite site, std::uintptr_t caller, std::uint32_t tag) {
  // Counted before any rule is tried, so failed requests count too and the first request is number
  // 1.
  std::uint64_t count = ++requests_[Index(site)];
  if (!Matches(site, count, CountCaller(site, caller), tag))
    return false;
  // Several matching rules still make one injected failure.
  ++injected_[Index(site)];
  TraceF("fault injected: %s, request %llu at the site", FaultSiteName(site), static_cast<unsigned long long>(count));
  return true;
}

Faults::Caller& Faults::CountCaller(FaultSite site, std::uintptr_t caller) {
  // The proposed index is the place a new entry would take in callers_; for a known address
  // try_emplace keeps the old index.
  auto [where, added] = callerIndex_[Index(site)].try_emplace(caller, callers_.size());
  if (added)
    callers_.push_back(Caller{site, caller, {}, 0});
  // The reference holds only until callers_ grows again; ShouldFail is done with it before the
  // next request is counted.
  Caller& entry = callers_[where->second];
  ++entry.requests;
  return entry;
}

const std::string& Faults::CallSite(Caller& caller) {
  if (!caller.named) {
    caller.callSite = DescribeCodeAddress(caller.returnAddress);
    caller.named = true;
  }
  return caller.callSite;
}

void Faults::NameCallSitesIn(std::uintptr_t begin, std::uintptr_t end) {
  // The range is half open: an address equal to end is left alone.
  for (Caller& caller : callers_)
    if (caller.returnAddress >= begin && caller.returnAddress < end)
      CallSite(caller);
}

// Several return addresses can share one name, as when an image is loaded again elsewhere, so
// their counts are added up.
std::uint64_t Faults::RequestsFrom(FaultSite site, const std::string& callSite) {
  std::uint64_t requests = 0;
  for (Caller& caller : callers_)
    if (caller.site == site && CallSite(caller) == callSite)
      requests += caller.requests;
  return requests;
}

namespace {

// Whether the count-th request fails under a rule for the n-th.
bool Chosen(std::uint64_t count, std::uint64_t n, FaultPersistence persistence) {
  // With n = 3, Once picks request 3 alone, while FromThenOn picks 3, 4, 5 and so on.
  return count == n || (persistence == FaultPersistence::FromThenOn && count > n);
}

} // namespace

// The first matching rule settles it. Rules that compare plain numbers come before those that need
// a name, and with no rules nothing is named.
bool Faults::Matches(FaultSite site, std::uint64_t count, Caller& caller, std::uint32_t tag) {
  for (const CountRule& rule : countRules_) {
    if (rule.site == site && Chosen(count, rule.n, rule.persistence))
      return true;
  }
  // Other sites may leave tag at its default 0, so tags are compared for pool allocations alone.
  if (site == FaultSite::PoolAllocation && std::find(tagRules_.begin(), tagRules_.end(), tag) != tagRules_.end())
    return true;
  for (const CallSiteRule& rule : callSiteRules_) {
    if (rule.site == site && rule.returnAddress == caller.returnAddress)
      return true;
  }
  for (const NamedSiteRule& rule : namedSiteRules_) {
    if (rule.site == site && FunctionNameAt(caller.returnAddress) == rule.functionName)
      return true;
  }
  // A return address is one call site, and its count the rule's (an image loaded again at
  // another address counts anew).
  for (const CallSiteCountRule& rule : callSiteCountRules_) {
    // The site is compared first, which avoids naming callers of other sites. The caller's count
    // already includes this request.
    if (rule.site == site && CallSite(caller) == rule.callSite &&
        Chosen(caller.requests, rule.n, rule.persistence))
      return true;
  }
  return false;
}

std::vector<CallSiteRequests> Faults::RequestsByCallSite() {
  std::vector<CallSiteRequests> callSites;
  // One pass per site groups the result by site, while the inner loop keeps the order of first
  // requests.
  for (std::size_t index = 0; index < kFaultSiteCount; ++index)
    for (Caller& caller : callers_)
      if (caller.site == static_cast<FaultSite>(index))
        callSites.push_back(CallSiteRequests{caller.site, CallSite(caller), caller.requests});
  return callSites;
}

const std::string& Faults::FunctionNameAt(std::uintptr_t address) {
  auto found = functionNames_.find(address);
  if (found != functionNames_.end())
    return found->second;
  // The tk:: prefix selects the free function; without it the member would call itself. Map
  // entries stay in place, so returned references survive later insertions.
  return functionNames_.emplace(address, tk::FunctionNameAt(address)).first->second;
}

} // namespace tk

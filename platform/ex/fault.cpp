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
  return "?";
}

void Faults::FailNth(FaultSite site, std::uint64_t n, FaultPersistence persistence) {
  assert(n > 0 && "requests are counted from 1");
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

void Faults::Clear() {
  countRules_.clear();
  tagRules_.clear();
  callSiteRules_.clear();
  namedSiteRules_.clear();
}

bool Faults::ShouldFail(FaultSite site, std::uintptr_t caller, std::uint32_t tag) {
  std::uint64_t count = ++requests_[Index(site)];
  if (!Matches(site, count, caller, tag))
    return false;
  ++injected_[Index(site)];
  TraceF("fault injected: %s, request %llu at the site", FaultSiteName(site), static_cast<unsigned long long>(count));
  return true;
}

bool Faults::Matches(FaultSite site, std::uint64_t count, std::uintptr_t caller, std::uint32_t tag) {
  for (const CountRule& rule : countRules_) {
    if (rule.site != site)
      continue;
    if (count == rule.n || (rule.persistence == FaultPersistence::FromThenOn && count > rule.n))
      return true;
  }
  if (site == FaultSite::PoolAllocation && std::find(tagRules_.begin(), tagRules_.end(), tag) != tagRules_.end())
    return true;
  for (const CallSiteRule& rule : callSiteRules_) {
    if (rule.site == site && rule.returnAddress == caller)
      return true;
  }
  for (const NamedSiteRule& rule : namedSiteRules_) {
    if (rule.site == site && FunctionNameAt(caller) == rule.functionName)
      return true;
  }
  return false;
}

const std::string& Faults::FunctionNameAt(std::uintptr_t address) {
  auto found = functionNames_.find(address);
  if (found != functionNames_.end())
    return found->second;
  return functionNames_.emplace(address, tk::FunctionNameAt(address)).first->second;
}

} // namespace tk

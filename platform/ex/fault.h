#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace tk {

// Requests that a test can make fail. Each component consults Faults::ShouldFail at its site
// before it grants the request, and fails it the way the platform documents (a null pointer,
// an error status) when told to.
enum class FaultSite : std::uint8_t {
  PoolAllocation,
  IoAllocateWorkItem,
  IoAllocateIrp,
  IoBuildDeviceIoControlRequest,
  PoRequestPowerIrp,
  IoAllocateMdl,
};

inline constexpr std::size_t kFaultSiteCount = 6;

const char* FaultSiteName(FaultSite site);

enum class FaultPersistence : std::uint8_t {
  Once,       // only the chosen request fails
  FromThenOn, // the chosen request and every later one at the site fail
};

// The fault plan of one machine. Requests are counted per site from the machine's start, so
// "fail the 3rd allocation" means the same request in every run of the same scenario and
// seed; a failure loop runs a scenario with n = 1, 2, 3, ... until nothing fails.
class Faults {
public:
  // Fails the n-th request at the site (1 for the first), counted from the machine's start.
  void FailNth(FaultSite site, std::uint64_t n, FaultPersistence persistence = FaultPersistence::Once);
  // Fails every pool allocation with this tag.
  void FailTag(std::uint32_t tag);
  // Fails every request at the site whose caller's return address is `returnAddress`.
  void FailCallSite(FaultSite site, std::uintptr_t returnAddress);
  // Fails every request at the site made from the function so named, as the driver image
  // names it ("ConfigureDevice"; C++ names are compared without their parameter list).
  void FailNamedSite(FaultSite site, std::string functionName);
  // Drops every rule; the counts go on.
  void Clear();

  // Counts the request and says whether it must fail. `caller` is the return address into
  // the code that called the service (__builtin_return_address(0) in the service), `tag`
  // the pool tag where there is one.
  bool ShouldFail(FaultSite site, std::uintptr_t caller, std::uint32_t tag = 0);

  // Requests seen at the site so far, and how many were failed.
  std::uint64_t Requests(FaultSite site) const { return requests_[Index(site)]; }
  std::uint64_t Injected(FaultSite site) const { return injected_[Index(site)]; }

private:
  struct CountRule {
    FaultSite site;
    std::uint64_t n;
    FaultPersistence persistence;
  };
  struct CallSiteRule {
    FaultSite site;
    std::uintptr_t returnAddress;
  };
  struct NamedSiteRule {
    FaultSite site;
    std::string functionName;
  };

  static std::size_t Index(FaultSite site) { return static_cast<std::size_t>(site); }
  bool Matches(FaultSite site, std::uint64_t count, std::uintptr_t caller, std::uint32_t tag);
  const std::string& FunctionNameAt(std::uintptr_t address);

  std::array<std::uint64_t, kFaultSiteCount> requests_{};
  std::array<std::uint64_t, kFaultSiteCount> injected_{};
  std::vector<CountRule> countRules_;
  std::vector<std::uint32_t> tagRules_;
  std::vector<CallSiteRule> callSiteRules_;
  std::vector<NamedSiteRule> namedSiteRules_;
  std::map<std::uintptr_t, std::string> functionNames_;
};

} // namespace tk

#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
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

// The requests made at a site from one call site, which is named as reports name a code
// address ("BuildBusRequest+0x2c (morvalquentis.so)"): the same wherever the image was loaded.
struct CallSiteRequests {
  FaultSite site;
  std::string callSite;
  std::uint64_t requests;
};

// The fault plan of one machine. Requests are counted per site from the machine's start, so
// "fail the 3rd allocation" means the same request in every run of the same scenario and
// seed; a failure loop runs a scenario with n = 1, 2, 3, ... until nothing fails. They are
// counted per call site too, so that a failure loop can go through the call sites one by one.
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
  // Fails the n-th request at the site made from the call site so named (1 for its first),
  // counted from the machine's start, once or from then on.
  void FailNthAtCallSite(FaultSite site, std::string callSite, std::uint64_t n,
                         FaultPersistence persistence);
  // Drops every rule; the counts go on.
  void Clear();

  // Counts the request and says whether it must fail. `caller` is the return address into
  // the code that called the service (__builtin_return_address(0) in the service), `tag`
  // the pool tag where there is one.
  bool ShouldFail(FaultSite site, std::uintptr_t caller, std::uint32_t tag = 0);

  // Requests seen at the site so far, and how many were failed.
  std::uint64_t Requests(FaultSite site) const { return requests_[Index(site)]; }
  std::uint64_t Injected(FaultSite site) const { return injected_[Index(site)]; }
  // The requests made so far from each call site, site by site, the call sites of a site in
  // the order of their first request.
  std::vector<CallSiteRequests> RequestsByCallSite();
  // Names the call sites between `begin` and `end` now: the code there is about to be unmapped.
  // A call site is otherwise named only once something asks for its name (a rule for a call
  // site, or RequestsByCallSite), since naming looks the address up in the loaded images.
  void NameCallSitesIn(std::uintptr_t begin, std::uintptr_t end);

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
  struct CallSiteCountRule {
    FaultSite site;
    std::string callSite;
    std::uint64_t n;
    FaultPersistence persistence;
  };
  // One caller of a site: its return address, its name once asked for or once its image is
  // unloaded (see NameCallSitesIn), and the requests it made.
  struct Caller {
    FaultSite site;
    std::uintptr_t returnAddress;
    std::string callSite;
    std::uint64_t requests;
    bool named = false;
  };

  static std::size_t Index(FaultSite site) { return static_cast<std::size_t>(site); }
  // The caller's entry, counted once more.
  Caller& CountCaller(FaultSite site, std::uintptr_t caller);
  static const std::string& CallSite(Caller& caller);
  std::uint64_t RequestsFrom(FaultSite site, const std::string& callSite);
  bool Matches(FaultSite site, std::uint64_t count, Caller& caller, std::uint32_t tag);
  const std::string& FunctionNameAt(std::uintptr_t address);

  std::array<std::uint64_t, kFaultSiteCount> requests_{};
  std::array<std::uint64_t, kFaultSiteCount> injected_{};
  std::vector<CountRule> countRules_;
  std::vector<std::uint32_t> tagRules_;
  std::vector<CallSiteRule> callSiteRules_;
  std::vector<NamedSiteRule> namedSiteRules_;
  std::vector<CallSiteCountRule> callSiteCountRules_;
  // Every caller of each site, in the order of their first request, and where each stands.
  std::vector<Caller> callers_;
  std::array<std::unordered_map<std::uintptr_t, std::size_t>, kFaultSiteCount> callerIndex_;
  std::map<std::uintptr_t, std::string> functionNames_;
};

} // namespace tk

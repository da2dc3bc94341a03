// Fault injection: each rule fails exactly the requests it names and no others.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/ex/fault.h"
#include "platform/ex/pool.h"
#include "platform/ke/scheduler.h"
#include "platform/ke/services.h"
#include "platform/machine/machine.h"
#include "platform/verifier/code_address.h"
#include "tests/support/expect.h"

#include "wdm/io.h"

namespace {

// The tag's characters are stored from the low byte up: 0x54, 0x61, 0x67, 0x41 read T, a, g, A in
// memory.
constexpr ULONG kTagA = 0x41676154; // "TagA"
constexpr ULONG kTagB = 0x42676154; // "TagB"

// Two distinct call sites of the allocator.
__attribute__((noinline)) PVOID AllocateAtFirstSite(ULONG tag) { return ExAllocatePoolWithTag(NonPagedPool, 8, tag); }
// Inlining would give each place that uses this function its own call of the allocator, and the
// address from CallerOfSecondSite would no longer match the one in SixAllocations.
__attribute__((noinline)) PVOID AllocateAtSecondSite(ULONG tag) { return ExAllocatePoolWithTag(NonPagedPool, 8, tag); }

// Six allocations, alternating sites and tags: A1 B2 A1 B2 A1 B2. Returns "." for each that
// succeeded and "x" for each that failed.
std::string SixAllocations(const std::function<void(tk::Faults&)>& plan) {
  // A fresh machine for each plan, so request counts start at zero and no rule carries over.
  tk::Machine machine;
  std::string outcome;
  EXPECT_TRUE(tk::RanToCompletion(machine.Run([&] {
    // The rules go in before the first allocation, which makes the first block request number 1.
    plan(tk::CurrentMachine().Faults());
    for (int i = 0; i < 6; ++i) {
      PVOID block = i % 2 == 0 ? AllocateAtFirstSite(kTagA) : AllocateAtSecondSite(kTagB);
      outcome += block == nullptr ? 'x' : '.';
      // A failed request has no block to free; the others are returned at once, so the run leaves
      // no pool behind.
      if (block != nullptr)
        ExFreePool(block);
    }
  })));
  return outcome;
}

// Learns the address that the pool records as the caller for the second site, by making one
// allocation there on a machine of its own. It is a code address in this same program, so it still
// holds for other machines after this one is gone.
std::uintptr_t CallerOfSecondSite() {
  tk::Machine machine;
  std::uintptr_t caller = 0;
  machine.Run([&] {
    PVOID block = AllocateAtSecondSite(kTagB);
    // Read before the free, while the block can still be looked up.
    caller = tk::CurrentMachine().Pool().FindBlock(block)->caller;
    ExFreePool(block);
  });
  return caller;
}

// One set of rules and the string SixAllocations must return for it. The name becomes part of the
// test's name, so it may hold only letters, digits and underscores.
struct PlanCase {
  const char* name;
  std::function<void(tk::Faults&)> plan;
  std::string expected;
};

class FaultPlan : public ::testing::TestWithParam<PlanCase> {};

TEST_P(FaultPlan, FailsExactlyTheChosenAllocations) { EXPECT_EQ(SixAllocations(GetParam().plan), GetParam().expected); }

// Requests count from 1 while string positions count from 0: failing the third puts the x at index
// 2.
INSTANTIATE_TEST_SUITE_P(
    Cases, FaultPlan,
    ::testing::Values(
        PlanCase{"NoRule", [](tk::Faults&) {}, "......"},
        PlanCase{"ThirdOnce", [](tk::Faults& f) { f.FailNth(tk::FaultSite::PoolAllocation, 3); }, "..x..."},
        PlanCase{"ThirdFromThenOn",
                 [](tk::Faults& f) {
                   // The rule stays in force once reached, so requests 3 to 6 all fail.
                   f.FailNth(tk::FaultSite::PoolAllocation, 3, tk::FaultPersistence::FromThenOn);
                 },
                 "..xxxx"},
        PlanCase{"FirstAndLast",
                 [](tk::Faults& f) {
                   // Rules add up instead of replacing one another. A failed request still counts,
                   // so the last allocation remains number 6 although the first one failed.
                   f.FailNth(tk::FaultSite::PoolAllocation, 1);
                   f.FailNth(tk::FaultSite::PoolAllocation, 6);
                 },
                 "x....x"},
        PlanCase{"EveryBlockOfATag", [](tk::Faults& f) { f.FailTag(kTagB); }, ".x.x.x"},
        PlanCase{"OneCallSite",
                 [](tk::Faults& f) { f.FailCallSite(tk::FaultSite::PoolAllocation, CallerOfSecondSite()); },
                 ".x.x.x"},
        PlanCase{"SecondRequestOfOneCallSiteOnce",
                 [](tk::Faults& f) {
                   // Counts only this call site's requests. They are allocations 2, 4 and 6 of the
                   // run, so its second is the fourth overall. This rule takes the site's
                   // description as text, where FailCallSite takes the raw address.
                   f.FailNthAtCallSite(tk::FaultSite::PoolAllocation,
                                       tk::DescribeCodeAddress(CallerOfSecondSite()), 2,
                                       tk::FaultPersistence::Once);
                 },
                 "...x.."},
        PlanCase{"SecondRequestOfOneCallSiteFromThenOn",
                 [](tk::Faults& f) {
                   // The same count, but persistent: allocations 4 and 6 fail, and the first
                   // site's fifth is untouched.
                   f.FailNthAtCallSite(tk::FaultSite::PoolAllocation,
                                       tk::DescribeCodeAddress(CallerOfSecondSite()), 2,
                                       tk::FaultPersistence::FromThenOn);
                 },
                 "...x.x"},
        PlanCase{"ARuleOfAnotherSiteDoesNotTouchThePool",
                 [](tk::Faults& f) { f.FailNth(tk::FaultSite::IoAllocateIrp, 1); }, "......"},
        PlanCase{"ClearedRulesFailNothing",
                 [](tk::Faults& f) {
                   // Without the Clear, this rule alone would give "x.x.x.".
                   f.FailTag(kTagA);
                   f.Clear();
                 },
                 "......"}),
    [](const ::testing::TestParamInfo<PlanCase>& info) { return std::string(info.param.name); });

// Uses the rules without a machine: each ShouldFail call counts as one request and returns whether
// it fails. The MDL request in between must not advance the power count, so the power request
// after it is still number 2 and fails.
TEST(Faults, CountsRequestsAndInjectionsPerSite) {
  tk::Faults faults;
  faults.FailNth(tk::FaultSite::PoRequestPowerIrp, 2);
  EXPECT_FALSE(faults.ShouldFail(tk::FaultSite::PoRequestPowerIrp, 0));
  EXPECT_FALSE(faults.ShouldFail(tk::FaultSite::IoAllocateMdl, 0));
  EXPECT_TRUE(faults.ShouldFail(tk::FaultSite::PoRequestPowerIrp, 0));
  EXPECT_FALSE(faults.ShouldFail(tk::FaultSite::PoRequestPowerIrp, 0));
  // Three requests with one injection: the failed request is counted along with those that passed.
  EXPECT_EQ(faults.Requests(tk::FaultSite::PoRequestPowerIrp), 3u);
  EXPECT_EQ(faults.Injected(tk::FaultSite::PoRequestPowerIrp), 1u);
  EXPECT_EQ(faults.Requests(tk::FaultSite::IoAllocateMdl), 1u);
  EXPECT_EQ(faults.Injected(tk::FaultSite::IoAllocateMdl), 0u);
}

TEST(Faults, CountsTheRequestsOfEachCallSiteInTheOrderTheyCame) {
  const std::uintptr_t second = CallerOfSecondSite();
  tk::Faults faults;
  // The MDL request comes first, yet must be listed last, because sites are sorted before arrival
  // order is applied. The two pool requests from the same address merge into one entry with a
  // count of 2.
  faults.ShouldFail(tk::FaultSite::IoAllocateMdl, second);
  faults.ShouldFail(tk::FaultSite::PoolAllocation, second);
  faults.ShouldFail(tk::FaultSite::PoolAllocation, second + 1);
  faults.ShouldFail(tk::FaultSite::PoolAllocation, second);
  std::vector<tk::CallSiteRequests> callSites = faults.RequestsByCallSite();
  ASSERT_EQ(callSites.size(), 3u);
  // Site by site in the order of the sites, each site's call sites in the order they came.
  EXPECT_EQ(callSites[0].site, tk::FaultSite::PoolAllocation);
  EXPECT_EQ(callSites[0].callSite, tk::DescribeCodeAddress(second));
  EXPECT_EQ(callSites[0].requests, 2u);
  EXPECT_EQ(callSites[1].callSite, tk::DescribeCodeAddress(second + 1));
  EXPECT_EQ(callSites[1].requests, 1u);
  EXPECT_EQ(callSites[2].site, tk::FaultSite::IoAllocateMdl);
  EXPECT_EQ(callSites[2].requests, 1u);
  // Addresses one byte apart must have different descriptions, or their counts would run together.
  EXPECT_NE(callSites[0].callSite, callSites[1].callSite);
}

TEST(Faults, ANamedSiteIsTheFunctionThatContainsTheCaller) {
  // Named sites resolve through the images' exported symbols, as the driver image's are;
  // two exported functions of the test kernel stand for two of the driver's.
  auto inPreempt = reinterpret_cast<std::uintptr_t>(&tk::Preempt) + 1;
  // One byte past the entry gives an address inside the function, as a real caller's address would
  // be.
  auto inCurrentContext = reinterpret_cast<std::uintptr_t>(&tk::CurrentContext) + 1;
  // If the name did not resolve, the expectations below would say nothing about the rule, so the
  // test stops here.
  ASSERT_EQ(tk::FunctionNameAt(inPreempt), "tk::Preempt");
  tk::Faults faults;
  faults.FailNamedSite(tk::FaultSite::IoAllocateIrp, "tk::Preempt");
  // Both the fault site and the containing function must match. The rule has no count, so the
  // repeated request at the end fails as well.
  EXPECT_TRUE(faults.ShouldFail(tk::FaultSite::IoAllocateIrp, inPreempt));
  EXPECT_FALSE(faults.ShouldFail(tk::FaultSite::IoAllocateIrp, inCurrentContext));
  EXPECT_FALSE(faults.ShouldFail(tk::FaultSite::IoAllocateMdl, inPreempt));
  EXPECT_TRUE(faults.ShouldFail(tk::FaultSite::IoAllocateIrp, inPreempt));
}

TEST(Faults, AFailedWorkItemAllocationReturnsNullAndCostsNoPool) {
  tk::Machine machine;
  PIO_WORKITEM first = nullptr;
  PIO_WORKITEM second = nullptr;
  EXPECT_TRUE(tk::RanToCompletion(machine.Run([&] {
    // The second request fails, so one item is obtained before the failure.
    tk::CurrentMachine().Faults().FailNth(tk::FaultSite::IoAllocateWorkItem, 2);
    first = IoAllocateWorkItem(nullptr);
    second = IoAllocateWorkItem(nullptr);
    // Checked while the first item is still allocated: the one live block is that item, and the
    // failed request added none.
    EXPECT_EQ(tk::CurrentMachine().Pool().LiveBlockCount(), 1u);
    IoFreeWorkItem(first);
  })));
  EXPECT_NE(first, nullptr);
  EXPECT_EQ(second, nullptr);
}

} // namespace

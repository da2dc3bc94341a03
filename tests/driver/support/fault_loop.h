// A whole session run again and again, each time on a fresh machine, with the first, second,
// third, ... request at one fault site failing, once or from then on, until a run sees no fault
// at all: whatever fails, every run must end clean (the machine's teardown included).
//
//   INSTANTIATE_TEST_SUITE_P(Sites, MyLoop, ::testing::Values(FaultLoopCase{...}, ...),
//                            FaultLoopCaseName);
//   FailEachRequestInTurn<DriverMachine>(GetParam(), MySession);   // void MySession(DriverMachine&)
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "platform/ex/fault.h"
#include "tests/support/test_name.h"

namespace drivertest {

struct FaultLoopCase {
  tk::FaultSite site;
  tk::FaultPersistence persistence = tk::FaultPersistence::Once;
};

// "PoolAllocationOnce", "PoRequestPowerIrpFromThenOn".
inline std::string FaultLoopCaseName(const ::testing::TestParamInfo<FaultLoopCase>& info) {
  return support::TestNameOf(tk::FaultSiteName(info.param.site)) +
         (info.param.persistence == tk::FaultPersistence::Once ? "Once" : "FromThenOn");
}

// Runs `session` on a new Machine (a DriverMachine, or one made like it) with request n at the
// case's site failing, for n = 1, 2, ..., until a run fails or no request failed; at least one
// request must have been made at the site.
template <class Machine, class Session>
void FailEachRequestInTurn(const FaultLoopCase& loop, Session session) {
  std::uint64_t n = 1;
  for (;; ++n) {
    SCOPED_TRACE(::testing::Message() << tk::FaultSiteName(loop.site) << " request " << n
                                      << " fails");
    Machine test;
    test.machine.Faults().FailNth(loop.site, n, loop.persistence);
    test.RunClean([&] { session(test); });
    if (::testing::Test::HasFailure() || test.machine.Faults().Injected(loop.site) == 0)
      break;
  }
  EXPECT_GT(n, 1u) << "no request at the site was ever made";
}

} // namespace drivertest

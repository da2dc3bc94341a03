// The kernel's assertion as a checked build of the driver takes it: a true one costs nothing, a
// false one stops the run as an unhandled breakpoint stops a system without a debugger.
#define DBG 1

#include <string>

#include <gtest/gtest.h>

#include "platform/machine/machine.h"
#include "tests/support/expect.h"
#include "wdm/wdm.h"

namespace {

constexpr std::uint32_t kKmodeExceptionNotHandled = 0x1E;
constexpr std::uintptr_t kStatusBreakpoint = 0x80000003;

TEST(RtlAssert, AHoldingAssertionLetsTheRunGoOn) {
  tk::Machine machine;
  bool after = false;
  tk::ExpectCompleted(machine.Run([&] {
    const ULONG moved = 8;
    ASSERT(moved <= 8);
    NT_ASSERT(moved != 0);
    ASSERTMSG("a stage moves something", moved != 0);
    after = true;
  }));
  EXPECT_TRUE(after);
}

TEST(RtlAssert, AFailedAssertionStopsTheRunWithItsExpressionFileAndLine) {
  struct Case {
    const char* what;
    void (*body)();
    const char* sentence;
  };
  const Case cases[] = {
      {"ASSERT", [] { ASSERT(1 + 1 == 3); }, "assertion failed: 1 + 1 == 3 at rtl_assert.cpp line "},
      {"NT_ASSERT", [] { NT_ASSERT(sizeof(ULONG) == 8); },
       "assertion failed: sizeof(ULONG) == 8 at rtl_assert.cpp line "},
      {"ASSERTMSG", [] { ASSERTMSG("the count stays at or above 0", -1 >= 0); },
       "assertion failed: -1 >= 0: the count stays at or above 0 at rtl_assert.cpp line "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    tk::Machine machine;
    bool after = false;
    tk::RunResult result = machine.Run([&] {
      c.body();
      after = true;
    });
    tk::ExpectBugCheck(result, kKmodeExceptionNotHandled, kStatusBreakpoint);
    EXPECT_FALSE(after) << "the run went on past the assertion";
    EXPECT_EQ(result.bugCheck.sentence.rfind(c.sentence, 0), 0u) << result.bugCheck.sentence;
  }
}

} // namespace

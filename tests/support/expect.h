#pragma once

// Assertions on a run's outcome for GoogleTest tests (only tests include this header).

#include <cstdint>
#include <optional>

#include <gtest/gtest.h>

#include "platform/ke/run_result.h"

namespace tk {

// The run ended by the bug check `code` (with first parameter `parameter1` when given).
inline ::testing::AssertionResult BugCheckWas(const RunResult& result, std::uint32_t code,
                                              std::optional<std::uintptr_t> parameter1 = std::nullopt) {
  if (result.IsBugCheck(code, parameter1))
    return ::testing::AssertionSuccess();
  auto failure = ::testing::AssertionFailure();
  failure << "expected bug check 0x" << std::hex << code;
  if (parameter1)
    failure << " (0x" << *parameter1 << ", ...)";
  return failure << std::dec << ", got:\n" << result.Describe();
}

// The run completed: no bug check, deadlock or exceeded limit.
inline ::testing::AssertionResult RanToCompletion(const RunResult& result) {
  if (result.Completed())
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << result.Describe();
}

inline void ExpectBugCheck(const RunResult& result, std::uint32_t code,
                           std::optional<std::uintptr_t> parameter1 = std::nullopt) {
  EXPECT_TRUE(BugCheckWas(result, code, parameter1));
}

inline void ExpectCompleted(const RunResult& result) { EXPECT_TRUE(RanToCompletion(result)); }

} // namespace tk

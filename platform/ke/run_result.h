#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/ke/context.h"
#include "platform/verifier/bugcheck.h"

namespace tk {

// A context that could not go on when the run stopped, with where it was.
struct BlockedContext {
  std::string name;
  ContextKind kind = ContextKind::Thread;
  ContextLifetime lifetime = ContextLifetime::Scenario;
  std::string waitingOn;
  std::vector<std::string> recentServices;
};

// No context could run and no timer was due: every context that had not finished, what it
// waits on and the last kernel calls it made.
struct DeadlockReport {
  std::int64_t time = 0;
  std::vector<BlockedContext> contexts;

  std::string ToString() const;
};

enum class RunOutcome : std::uint8_t { Completed, BugCheck, Deadlock, LimitExceeded };

const char* RunOutcomeName(RunOutcome outcome);

// How a run ended, for a test to assert on.
struct RunResult {
  RunOutcome outcome = RunOutcome::Completed;
  BugCheckReport bugCheck;  // when outcome is BugCheck
  DeadlockReport deadlock;  // when outcome is Deadlock or LimitExceeded
  std::string limit;        // which limit, when outcome is LimitExceeded

  bool Completed() const { return outcome == RunOutcome::Completed; }
  // True for a bug check with this code and, when given, this first parameter.
  bool IsBugCheck(std::uint32_t code, std::optional<std::uintptr_t> parameter1 = std::nullopt) const;
  // The whole report, for a failing assertion's message.
  std::string Describe() const;
};

} // namespace tk

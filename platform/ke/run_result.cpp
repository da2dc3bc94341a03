/*
 * Turns the outcome of a run into text for test output and matches it against an expected bug
 * check; the outcome field decides which of the other fields are read.
 */
#include "platform/ke/run_result.h"

#include "platform/ke/virtual_time.h"

namespace tk {

const char* RunOutcomeName(RunOutcome outcome) {
  switch (outcome) {
  case RunOutcome::Completed:
    return "completed";
  case RunOutcome::BugCheck:
    return "bug check";
  case RunOutcome::Deadlock:
    return "deadlock";
  case RunOutcome::LimitExceeded:
    return "limit exceeded";
  }
  return "?";
}

std::string DeadlockReport::ToString() const {
  std::string text = "no context can run at " + MillisecondsText(time) + "; contexts not finished:\n";
  for (const BlockedContext& context : contexts) {
    text += "  " + context.name + " (" + ContextKindName(context.kind);
    text += context.lifetime == ContextLifetime::Service ? ", service" : "";
    text += "): " + context.waitingOn + "\n";
    text += "    last kernel calls:";
    if (context.recentServices.empty())
      text += " none";
    // The calls are printed in the order the vector holds them, on one line per context.
    for (const std::string& service : context.recentServices)
      text += " " + service;
    text += "\n";
  }
  return text;
}

// The outcome is tested first because bugCheck means something only after a bug check. Without
// parameter1 the code alone decides; a given 0 is still compared, since the optional tells it from
// no value.
bool RunResult::IsBugCheck(std::uint32_t code, std::optional<std::uintptr_t> parameter1) const {
  if (outcome != RunOutcome::BugCheck || bugCheck.code != code)
    return false;
  return !parameter1 || bugCheck.parameters[0] == *parameter1;
}

std::string RunResult::Describe() const {
  switch (outcome) {
  case RunOutcome::Completed:
    return "the run completed";
  case RunOutcome::BugCheck:
    return bugCheck.ToString();
  case RunOutcome::Deadlock:
    return "deadlock: " + deadlock.ToString();
  case RunOutcome::LimitExceeded:
    // A limit leaves contexts unfinished just as a deadlock does, so the same context list follows
    // the name of the limit.
    return "limit exceeded: " + limit + "\n" + deadlock.ToString();
  }
  return "?";
}

} // namespace tk

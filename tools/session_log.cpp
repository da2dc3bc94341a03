/*
 * Keeps a session's steps in two forms at once, as readable text in text_ and as Step entries in
 * record_. Request and Fact each build a Step and pass it to Line, which stamps it with the
 * virtual time, counts it and appends it to both; Note adds to the step logged last. The bool they
 * return is the step's verdict.
 */
#include "tools/session_log.h"

#include <cstdio>

#include "platform/ke/clock.h"
#include "platform/ke/trace.h"
#include "platform/ke/virtual_time.h"
#include "platform/rtl/status_names.h"

namespace tk::session {
namespace {

// Where a note starts: under the request column, past the time stamp.
constexpr std::string_view kNoteIndent = "              ";
constexpr std::string_view kDiffers = "   << DIFFERS";

} // namespace

// The byte count is optional: a count of 0 still prints as "0 bytes", a missing one prints
// nothing.
std::string OutcomeText(const Outcome& outcome) {
  std::string text = NtStatusText(outcome.status);
  if (outcome.bytes)
    text += ", " + std::to_string(*outcome.bytes) + (*outcome.bytes == 1 ? " byte" : " bytes");
  return text;
}

bool SessionLog::Request(std::string_view request, Outcome expected, Outcome actual,
                         std::string_view detail, bool detailAsExpected) {
  Step step;
  step.request = request;
  step.status = actual.status;
  step.bytes = actual.bytes;
  step.result = OutcomeText(actual);
  if (!detail.empty())
    step.result += ", " + std::string(detail);
  step.asExpected = actual == expected && detailAsExpected;
  // When only the detail differs, expected stays empty and the line ends at DIFFERS.
  if (actual != expected)
    step.expected = OutcomeText(expected);
  // Copied out first, because step is moved into Line.
  const bool asExpected = step.asExpected;
  Line(std::move(step));
  return asExpected;
}

bool SessionLog::Fact(std::string_view request, std::string_view result, bool asExpected,
                      std::string_view expected) {
  Step step;
  step.request = request;
  step.result = result;
  step.asExpected = asExpected;
  if (!asExpected)
    step.expected = expected;
  Line(std::move(step));
  return asExpected;
}

void SessionLog::Note(std::string_view text) {
  text_ += kNoteIndent;
  text_ += text;
  text_ += '\n';
  // A note before the first step has no step to belong to and goes into the text only.
  if (!record_.empty())
    record_.back().notes.emplace_back(text);
}

void SessionLog::Line(Step step) {
  ++steps_;
  step.time = clock_.Now();
  step.traceLines = trace_.Lines().size();
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%12s  ", MillisecondsText(step.time).c_str());
  text_ += stamp;
  text_ += step.request;
  // A request as wide as the column or wider still gets one space before its result.
  text_.append(step.request.size() < kRequestWidth ? kRequestWidth - step.request.size() : 1, ' ');
  text_ += step.result;
  if (!step.asExpected) {
    ++differing_;
    text_ += kDiffers;
    if (!step.expected.empty()) {
      text_ += ", expected ";
      text_ += step.expected;
    }
  }
  text_ += '\n';
  record_.push_back(std::move(step));
}

} // namespace tk::session

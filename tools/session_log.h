// The record of a session as people read it: one line per step, stamped with the virtual time
// at which its result was known, saying what was asked, what came back and, when that is not
// what the driver must answer, what should have. It keeps the tally for the closing summary.
// Nothing in a line depends on the host (no wall clock, no addresses), so the same run gives
// the same text byte for byte.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "wdm/wdm.h"

namespace tk {
class Clock;
class Trace;
} // namespace tk

namespace tk::session {

// What a request came back with: its status and, for a request that moves data, the bytes.
struct Outcome {
  NTSTATUS status = STATUS_SUCCESS;
  std::optional<std::uint64_t> bytes;

  bool operator==(const Outcome&) const = default;
};

// One step as it was logged, for a reader other than the text (the HTML report): when its
// result was known, what was asked, what came back, and the notes printed under it.
struct Step {
  std::int64_t time = 0;
  std::string request;
  // The status by itself, for a request that has one (a fact has none), and the bytes moved.
  std::optional<NTSTATUS> status;
  std::optional<std::uint64_t> bytes;
  // The whole result as the line shows it ("STATUS_SUCCESS, 65536 bytes, data as written").
  std::string result;
  bool asExpected = true;
  // What should have come back, for a step that differs; empty when only its detail did.
  std::string expected;
  // How many lines the kernel's trace held when the step was logged: the lines before it.
  std::size_t traceLines = 0;
  std::vector<std::string> notes;
};

class SessionLog {
public:
  // Width of the request column; longer requests push the result to the right.
  static constexpr std::size_t kRequestWidth = 46;

  SessionLog(const Clock& clock, const Trace& trace) : clock_(clock), trace_(trace) {}

  // A request with a status (and bytes) to compare. `detail` tells what else was checked
  // ("data as written"); `detailAsExpected` false makes the step differ even when the outcome
  // does not. Returns whether the step went as expected.
  bool Request(std::string_view request, Outcome expected, Outcome actual,
               std::string_view detail = {}, bool detailAsExpected = true);
  // A step whose result is a fact rather than a status: `result` is what was found, `expected`
  // what should have been, shown only when the two differ.
  bool Fact(std::string_view request, std::string_view result, bool asExpected,
            std::string_view expected = {});
  // A line that is no step: a heading, a decoded descriptor, a report. It belongs to the step
  // before it.
  void Note(std::string_view text);

  std::size_t Steps() const { return steps_; }
  std::size_t Differing() const { return differing_; }
  const std::string& Text() const { return text_; }
  const std::vector<Step>& Record() const { return record_; }
  // The record itself, taken from a log that has logged its last step.
  std::vector<Step> TakeRecord() { return std::move(record_); }

private:
  void Line(Step step);

  const Clock& clock_;
  const Trace& trace_;
  std::string text_;
  std::vector<Step> record_;
  std::size_t steps_ = 0;
  std::size_t differing_ = 0;
};

// "STATUS_SUCCESS, 65536 bytes".
std::string OutcomeText(const Outcome& outcome);

} // namespace tk::session

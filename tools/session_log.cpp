#include "tools/session_log.h"

#include <cstdio>

#include "platform/ke/clock.h"
#include "platform/ke/virtual_time.h"
#include "platform/rtl/status_names.h"

namespace tk::session {
namespace {

// Where a note starts: under the request column, past the time stamp.
constexpr std::string_view kNoteIndent = "              ";
constexpr std::string_view kDiffers = "   << DIFFERS";

} // namespace

std::string OutcomeText(const Outcome& outcome) {
  std::string text = NtStatusText(outcome.status);
  if (outcome.bytes)
    text += ", " + std::to_string(*outcome.bytes) + (*outcome.bytes == 1 ? " byte" : " bytes");
  return text;
}

bool SessionLog::Request(std::string_view request, Outcome expected, Outcome actual,
                         std::string_view detail, bool detailAsExpected) {
  std::string result = OutcomeText(actual);
  if (!detail.empty())
    result += ", " + std::string(detail);
  const bool asExpected = actual == expected && detailAsExpected;
  Line(request, result, asExpected,
       actual == expected ? std::string_view{} : OutcomeText(expected));
  return asExpected;
}

bool SessionLog::Fact(std::string_view request, std::string_view result, bool asExpected,
                      std::string_view expected) {
  Line(request, result, asExpected, expected);
  return asExpected;
}

void SessionLog::Note(std::string_view text) {
  text_ += kNoteIndent;
  text_ += text;
  text_ += '\n';
}

void SessionLog::Line(std::string_view request, std::string_view result, bool asExpected,
                      std::string_view expected) {
  ++steps_;
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%12s  ", MillisecondsText(clock_.Now()).c_str());
  text_ += stamp;
  text_ += request;
  text_.append(request.size() < kRequestWidth ? kRequestWidth - request.size() : 1, ' ');
  text_ += result;
  if (!asExpected) {
    ++differing_;
    text_ += kDiffers;
    if (!expected.empty()) {
      text_ += ", expected ";
      text_ += expected;
    }
  }
  text_ += '\n';
}

} // namespace tk::session

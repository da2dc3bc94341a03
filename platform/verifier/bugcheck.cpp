/*
 * Gathers a stop code, four parameters and a sentence into a report and hands it to the current
 * machine to raise. BugCheckF only formats its sentence and then goes through BugCheck, so both
 * share one path. The machine supplies the parameter names, the time, the running context and the
 * last trace lines.
 */
#include "platform/verifier/bugcheck.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "platform/ke/clock.h"
#include "platform/ke/scheduler.h"
#include "platform/ke/trace.h"
#include "platform/ke/virtual_time.h"
#include "platform/machine/machine.h"

namespace tk {
namespace {

constexpr std::size_t kReportTraceLines = 20;

} // namespace

std::string BugCheckReport::ToString() const {
  char head[32];
  std::snprintf(head, sizeof head, "*** STOP 0x%08X (", code);
  std::string text = head;
  for (std::size_t i = 0; i < parameters.size(); ++i) {
    if (i != 0)
      text += ", ";
    // A parameter without a name prints as a number, which is how a report made with no machine
    // shows them.
    if (!parameterNames[i].empty()) {
      text += parameterNames[i];
      continue;
    }
    char number[24];
    std::snprintf(number, sizeof number, "0x%llX", static_cast<unsigned long long>(parameters[i]));
    text += number;
  }
  text += ")\n";
  text += sentence + "\nat " + MillisecondsText(time) + " on " + context + "\n";
  if (lastTrace.empty())
    return text;
  text += "last trace lines:\n";
  for (const std::string& line : lastTrace)
    text += "  " + line + "\n";
  return text;
}

void BugCheck(std::uint32_t code, std::uintptr_t parameter1, std::uintptr_t parameter2, std::uintptr_t parameter3,
              std::uintptr_t parameter4, const char* sentence) {
  BugCheckReport report;
  report.code = code;
  report.parameters = {parameter1, parameter2, parameter3, parameter4};
  report.sentence = sentence;
  Machine* machine = CurrentMachineOrNull();
  // With no machine there is nothing to raise the report on, so it goes to stderr and the process
  // ends.
  if (machine == nullptr) {
    std::fprintf(stderr, "tk: bug check with no machine:\n%s\n", report.ToString().c_str());
    std::abort();
  }
  for (std::size_t i = 0; i < report.parameters.size(); ++i)
    report.parameterNames[i] = machine->NameAddress(report.parameters[i]);
  Context& context = machine->Scheduler().Current();
  report.context = context.Name();
  report.time = machine->Clock().Now();
  if (machine->Trace().Enabled()) {
    report.lastTrace = machine->Trace().Tail(kReportTraceLines);
  } else {
    // With tracing off, the current context's recent services stand in for the trace, so other
    // contexts do not appear.
    for (const std::string& service : context.RecentServices())
      report.lastTrace.push_back(context.Name() + ": " + service);
  }
  machine->RaiseBugCheck(std::move(report));
}

void BugCheckF(std::uint32_t code, std::uintptr_t parameter1, std::uintptr_t parameter2, std::uintptr_t parameter3,
               std::uintptr_t parameter4, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  // Measuring uses up a va_list, so it runs on a copy and leaves the original for the real
  // formatting.
  va_list measuring;
  va_copy(measuring, arguments);
  int length = std::vsnprintf(nullptr, 0, format, measuring);
  va_end(measuring);
  // A failed measurement gives an empty sentence, and the second call then has room for the
  // terminator alone.
  std::string sentence(length > 0 ? static_cast<std::size_t>(length) : 0, '\0');
  // For a six-character sentence the size passed is 7: the terminator lands on the string's own
  // closing null.
  std::vsnprintf(sentence.data(), sentence.size() + 1, format, arguments);
  va_end(arguments);
  BugCheck(code, parameter1, parameter2, parameter3, parameter4, sentence.c_str());
}

} // namespace tk

#include "platform/ke/trace.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "platform/ke/clock.h"
#include "platform/ke/scheduler.h"
#include "platform/ke/timeline.h"
#include "platform/ke/virtual_time.h"
#include "platform/machine/machine.h"
#include "platform/verifier/bugcheck.h"

namespace tk {

void Trace::Record(std::int64_t time, const std::string& context, std::string_view text) {
  // The integer milliseconds in six places: 6 + ".0000 ms".
  std::string line = MillisecondsText(time, 14) + " ";
  line += context;
  line += ": ";
  line += text;
  lines_.push_back(std::move(line));
}

std::vector<std::string> Trace::Tail(std::size_t count) const {
  std::size_t first = lines_.size() - std::min(count, lines_.size());
  return {lines_.begin() + static_cast<std::ptrdiff_t>(first), lines_.end()};
}

std::string Trace::Text() const {
  std::string text;
  for (const std::string& line : lines_) {
    text += line;
    text += '\n';
  }
  return text;
}

namespace {

void FollowSetEventWithWait(Context& context, const char* name) {
  if (std::strcmp(name, "KeWaitForSingleObject") != 0)
    BugCheckF(bugcheck::kDriverVerifierDetectedViolation, violation::kSetEventWaitNotFollowedByWait,
              context.Id(), 0, 0, "%s called after KeSetEvent with Wait TRUE: the wait must follow at once",
              name);
  context.SetOwesWait(false);
}

} // namespace

void EnterService(const char* name) {
  Machine& machine = CurrentMachine();
  Scheduler& scheduler = machine.Scheduler();
  // After KeSetEvent with Wait TRUE the caller still holds the dispatcher: its next call must be
  // the wait, and nothing else runs in between, as no other processor could complete a wait.
  if (scheduler.Current().OwesWait())
    FollowSetEventWithWait(scheduler.Current(), name);
  else
    scheduler.Preempt();
  Context& context = scheduler.Current();
  context.RecordService(name);
  Trace& trace = machine.Trace();
  if (trace.Enabled())
    trace.Record(machine.Clock().Now(), context.Name(), name);
  // A watched value changes only through what the driver does, between its kernel calls.
  if (machine.Timeline().Enabled())
    machine.Timeline().SampleWatched();
}

bool Tracing() {
  Machine* current = CurrentMachineOrNull();
  return current != nullptr && current->Trace().Enabled();
}

void TraceF(const char* format, ...) {
  Machine* current = CurrentMachineOrNull();
  if (current == nullptr)
    return;
  Machine& machine = *current;
  Trace& trace = machine.Trace();
  if (!trace.Enabled())
    return;
  char text[512];
  va_list arguments;
  va_start(arguments, format);
  std::vsnprintf(text, sizeof text, format, arguments);
  va_end(arguments);
  std::string detail = "  ";
  detail += text;
  trace.Record(machine.Clock().Now(), machine.Scheduler().Current().Name(), detail);
}

} // namespace tk

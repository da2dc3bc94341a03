/*
 * Writes a finished run out as one HTML string. ReportPage makes a Page, whose constructor settles
 * the verdict and the first failing step; Build then appends the sections in the order they are
 * read, and the header and the trace pane use those two results. Text taken from the run goes
 * through Html before it joins the markup, while the style, the script and the drawn timeline go
 * in as they are. The script finds its elements by the ids written here, so the two change
 * together.
 */
#include "tools/session_report.h"

#include <algorithm>
#include <cstdio>

#include "platform/ke/virtual_time.h"
#include "platform/rtl/status_names.h"
#include "tools/descriptors/descriptor_print.h"
#include "tools/html_text.h"
#include "tools/session_report_script.h"
#include "tools/session_report_timeline.h"
#include "tools/session_report_style.h"

namespace tk::session {
namespace {

// What the device descriptor's line starts with, left out where the heading says it already.
constexpr std::string_view kDevicePrefix = "device: ";

// How many trace lines the page shows before a failure.
constexpr std::size_t kTraceLinesShown = 60;

// The digits are a least width, filled with zeros: Hex(0xD1, 8) gives 0x000000D1, and a longer
// value is not cut. The widest 64-bit value takes 18 characters and the terminator, which the
// buffer holds.
std::string Hex(std::uint64_t value, int digits) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%0*llX", digits, static_cast<unsigned long long>(value));
  return text;
}

// The inverse of ParseKernel in session_options.cpp: the words have to be ones it takes, or the
// replay command would be refused. The question mark is reached only by a value outside the four
// levels.
const char* KernelArgument(KernelLevel level) {
  switch (level) {
  case KernelLevel::Windows98:
    return "98";
  case KernelLevel::WindowsMe:
    return "me";
  case KernelLevel::Windows2000:
    return "2000";
  case KernelLevel::WindowsXp:
    return "xp";
  }
  return "?";
}

const char* SpeedArgument(usb::Speed speed) { return speed == usb::Speed::Full ? "full" : "high"; }

// Gives the words ParseDevice takes, for the replay command; the header shows the decoded
// descriptor instead.
const char* DeviceArgument(usb::RemoteWakeup remoteWakeup) {
  return remoteWakeup == usb::RemoteWakeup::Declared ? "wake" : "default";
}

// How the run ended, in a sentence, and whether that is a pass.
struct Verdict {
  bool passed = false;
  std::string text;
};

// The causes are tried from the most drastic down and the first that applies gives the sentence: a
// bug check, another early stop, a failed teardown, then steps that differ. A run that stopped
// after two differing steps is therefore reported by its stop. Passing takes all four tests.
Verdict Judge(const ReportInput& input) {
  const RunResult& run = input.run;
  // The bug check's fields are read only under this outcome.
  if (run.outcome == RunOutcome::BugCheck)
    return {false, "failed: bug check " + Hex(run.bugCheck.code, 8) + " at " +
                       MillisecondsText(run.bugCheck.time) + " in " + run.bugCheck.context + ": " +
                       run.bugCheck.sentence};
  if (!run.Completed())
    return {false, std::string("failed: ") + RunOutcomeName(run.outcome) + " at " +
                       MillisecondsText(run.deadlock.time)};
  if (!input.teardown.Completed())
    return {false, "failed: the checks at teardown found what the driver left behind"};
  const std::size_t differing = static_cast<std::size_t>(
      std::count_if(input.steps.begin(), input.steps.end(), [](const Step& step) {
        return !step.asExpected;
      }));
  if (differing != 0)
    return {false, "failed: " + std::to_string(differing) +
                       (differing == 1 ? " step differs" : " steps differ") +
                       " from what the driver must answer"};
  return {true, "passed: every step as expected, nothing left at teardown"};
}

// The first step that did not go as expected; the steps' end when none.
std::size_t FirstFailure(std::span<const Step> steps) {
  for (std::size_t i = 0; i < steps.size(); ++i) {
    if (!steps[i].asExpected)
      return i;
  }
  // The size is one past the last index, so callers test the result with < before they use it.
  return steps.size();
}

// Builds one page and is then spent. It keeps a reference to the input, which has to outlive it;
// in ReportPage both last until the return expression is done.
class Page {
public:
  explicit Page(const ReportInput& input)
      : input_(input), verdict_(Judge(input)), failure_(FirstFailure(input.steps)) {}

  std::string Build() {
    text_ += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n";
    text_ += "<title>" + Html(input_.heading) + "</title>\n<style>\n";
    text_ += kReportStyle;
    text_ += "</style>\n</head>\n<body>\n";
    Header();
    Timeline();
    Steps();
    Descriptors();
    text_ += "<section>\n<h2>Summary</h2>\n<pre>" + Html(input_.summary) + "</pre>\n</section>\n";
    // The script comes last in the body because it runs as soon as it is read and looks its
    // elements up by id; placed in the head it would find none. It goes in unescaped, since
    // escaping would break its operators.
    text_ += "<script>\n";
    text_ += kReportScript;
    text_ += "</script>\n</body>\n</html>\n";
    // Moves the text out, so Build can be called only once for a Page.
    return std::move(text_);
  }

private:
  void Header() {
    const SessionOptions& options = input_.options;
    text_ += "<header>\n<h1>" + Html(input_.heading) + "</h1>\n";
    text_ += std::string("<p id=\"outcome\" class=\"") + (verdict_.passed ? "passed" : "failed") +
             "\">" + Html(verdict_.text) + "</p>\n<dl class=\"facts\">\n";
    Fact("seed", std::to_string(options.seed));
    Fact("kernel", std::string(KernelLevelName(options.kernel)));
    Fact("speed", options.speed == usb::Speed::Full ? "full speed" : "high speed");
    std::string device = descriptors::DescribeDevice(input_.deviceDescriptor);
    if (device.starts_with(kDevicePrefix))
      device.erase(0, kDevicePrefix.size());
    Fact("device", device);
    // Written without Fact, which would escape the code element around the command. The command
    // itself is still escaped, as it carries the text of the planted faults.
    text_ += "<dt>replay</dt><dd><code id=\"replay\">make demo ARGS=&quot;" +
             Html(ReplayArguments(options)) + "&quot;</code></dd>\n";
    Fact("virtual time", MillisecondsText(input_.end));
    text_ += "</dl>\n</header>\n";
  }

  // Escapes both parts, so it takes plain text only: markup passed in would show as characters.
  void Fact(std::string_view name, const std::string& value) {
    text_ += "<dt>" + Html(name) + "</dt><dd>" + Html(value) + "</dd>\n";
  }

  // The ids of the buttons, of the window text and of the detail line are those the script looks
  // up; a button missing here would stop the script with an error. The trace pane is added inside
  // the row so that it stands beside the drawing.
  void Timeline() {
    text_ += "<section id=\"timeline-section\">\n<h2>Timeline</h2>\n";
    text_ += "<div class=\"toolbar\"><button type=\"button\" id=\"zoom-in\">zoom in</button>"
             "<button type=\"button\" id=\"zoom-out\">zoom out</button>"
             "<button type=\"button\" id=\"zoom-all\">whole run</button>"
             "<span id=\"window\"></span></div>\n";
    text_ += TimelineLegend();
    text_ += "<div class=\"timeline-row\">\n";
    text_ += TimelineSvg(input_.timeline, input_.steps, input_.end);
    TraceBeforeFailure();
    text_ += "</div>\n<div id=\"detail\">Point at a bar or a mark for its details; scroll over "
             "the timeline to zoom, drag it to move.</div>\n</section>\n";
  }

  // For a run that failed: the trace up to its first failing step, and the report of what
  // stopped it, beside the timeline.
  void TraceBeforeFailure() {
    if (verdict_.passed)
      return;
    text_ += "<aside id=\"trace\">\n";
    // The run's own stop comes before the teardown's. When both completed, the failure lies in the
    // steps alone, and the pane shows the trace without a report.
    const RunResult& stopped = !input_.run.Completed() ? input_.run : input_.teardown;
    if (!stopped.Completed())
      text_ += "<h3>Report</h3>\n<pre class=\"report\">" + Html(stopped.Describe()) + "</pre>\n";
    std::size_t lines = input_.trace.size();
    std::string where = "the end of the run";
    // A failing step decides where the trace is cut, even when the run stopped later for another
    // reason. Without one, the pane shows the end of the whole trace.
    if (failure_ < input_.steps.size()) {
      const Step& step = input_.steps[failure_];
      // The step's count was taken when it was logged, so it cuts off what the kernel traced
      // afterwards. The minimum keeps the loop below inside the trace that was passed in.
      lines = std::min(step.traceLines, lines);
      where = "step " + std::to_string(failure_ + 1) + ", " + step.request;
    }
    // With 200 lines the first shown is 140 and 60 are printed; with 25 it is 0 and all 25 are.
    // Comparing before subtracting keeps the unsigned difference from wrapping round.
    const std::size_t first = lines > kTraceLinesShown ? lines - kTraceLinesShown : 0;
    text_ += "<h3>The last " + std::to_string(lines - first) + " trace lines before " +
             Html(where) + "</h3>\n<pre class=\"trace-lines\">";
    for (std::size_t i = first; i < lines; ++i)
      text_ += Html(input_.trace[i]) + "\n";
    text_ += "</pre>\n</aside>\n";
  }

  void Steps() {
    text_ += "<section>\n<h2>Steps</h2>\n<table id=\"steps\">\n<thead><tr><th>#</th><th>virtual "
             "time</th><th>request</th><th>status</th><th>bytes</th><th>result</th></tr>"
             "</thead>\n<tbody>\n";
    // Rows count from 1, as does the step number in the heading of the trace pane.
    for (std::size_t i = 0; i < input_.steps.size(); ++i)
      StepRow(i + 1, input_.steps[i]);
    text_ += "</tbody>\n</table>\n</section>\n";
  }

  // The time links to step-N, an id that the row itself does not carry: the script looks it up
  // inside the drawing, so the marks TimelineSvg makes have to be named the same way.
  void StepRow(std::size_t number, const Step& step) {
    const std::string id = "step-" + std::to_string(number);
    text_ += step.asExpected ? "<tr>" : "<tr class=\"differs\">";
    text_ += "<td class=\"number\">" + std::to_string(number) + "</td>";
    text_ += "<td class=\"time\"><a href=\"#" + id + "\">" + Html(MillisecondsText(step.time)) +
             "</a></td>";
    text_ += "<td class=\"request\">" + Html(step.request);
    if (!step.notes.empty()) {
      text_ += "<pre class=\"notes\">";
      for (const std::string& note : step.notes)
        text_ += Html(note) + "\n";
      text_ += "</pre>";
    }
    text_ += "</td>";
    // A request shows its status by name apart from the rest of its result; a fact has only
    // its result.
    std::string rest = step.result;
    if (step.status) {
      const std::string name = NtStatusText(*step.status);
      // NT_SUCCESS also holds for informational statuses such as STATUS_PENDING, which get the
      // success class; warnings and errors get the other.
      const char* kind = NT_SUCCESS(*step.status) ? "success" : "error";
      text_ += std::string("<td class=\"status ") + kind + "\">" + Html(name) + "</td>";
      const std::string outcome = OutcomeText({*step.status, step.bytes});
      // Cuts off the status and bytes that have cells of their own, counting on the result to
      // begin with that same text. In "STATUS_SUCCESS, 65536 bytes, data as written" the outcome
      // takes 27 characters and the separator 2, so the rest starts at 29. A result with no detail
      // is 27 long, and the test keeps substr from throwing on a start beyond the end.
      rest = step.result.size() > outcome.size() + 2 ? step.result.substr(outcome.size() + 2) : "";
    } else {
      text_ += "<td class=\"status\">" + Html(step.result) + "</td>";
      rest.clear();
    }
    // A step that moves no data gets an empty cell, while a transfer of zero bytes shows 0.
    text_ += "<td class=\"bytes\">" + (step.bytes ? std::to_string(*step.bytes) : std::string()) +
             "</td><td class=\"result\">" + Html(rest);
    if (!step.asExpected)
      text_ += "<strong class=\"expected\">differs" +
               (step.expected.empty() ? std::string() : ", expected " + Html(step.expected)) +
               "</strong>";
    text_ += "</td></tr>\n";
  }

  void Descriptors() {
    // The decoder has a speed type of its own, so the value is mapped by hand. It needs the speed
    // because a descriptor's bytes do not settle their meaning alone: an interrupt endpoint's
    // interval counts frames at full speed but is an exponent over microframes at high speed.
    const descriptors::Speed speed = input_.options.speed == usb::Speed::High
                                         ? descriptors::Speed::High
                                         : descriptors::Speed::Full;
    text_ += "<section>\n<h2>Descriptors</h2>\n<pre id=\"descriptors\">" +
             Html(descriptors::DescribeDevice(input_.deviceDescriptor)) + "\n";
    for (const std::string& line : descriptors::DescribeConfiguration(input_.configuration, speed))
      text_ += "  " + Html(line) + "\n";
    text_ += "</pre>\n</section>\n";
  }

  const ReportInput& input_;
  Verdict verdict_;
  std::size_t failure_;
  std::string text_;
};

} // namespace

// Seed, kernel, speed and device are written even when they equal the defaults, so the command
// keeps its meaning if a default changes. Faults follow in the order they were planted, each as
// its own --fault with the text it carries.
std::string ReplayArguments(const SessionOptions& options) {
  std::string arguments = "--seed " + std::to_string(options.seed) + " --kernel " +
                          KernelArgument(options.kernel) + " --speed " +
                          SpeedArgument(options.speed) + " --device " +
                          DeviceArgument(options.remoteWakeup);
  for (const PlantedFault& fault : options.faults)
    arguments += " --fault " + fault.text;
  return arguments;
}

std::string ReportPage(const ReportInput& input) { return Page(input).Build(); }

} // namespace tk::session

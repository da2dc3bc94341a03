// A session's report as one HTML page a person opens in a browser: the heading with the command
// that replays the run and its outcome, the timeline of the run drawn as SVG, the steps as a
// table linked to their places on the timeline, the device's descriptors decoded and, for a
// run that failed, the trace lines before the failure with the bug check's or leak's report.
// The page stands alone: its style and its little script are inline, it names no font, image
// or script outside itself and asks nothing of the network, so it opens from a file anywhere.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "platform/ke/run_result.h"
#include "platform/ke/timeline.h"
#include "platform/usb/usb_device.h"
#include "tools/session_log.h"
#include "tools/session_script.h"

namespace tk::session {

// What the page shows, taken from the run once it and its checks have ended, while its machine
// is still there (the timeline's names are looked up on it).
struct ReportInput {
  const SessionOptions& options;
  std::string heading;
  std::string summary;
  std::span<const Step> steps;
  const RunResult& run;
  const RunResult& teardown;
  std::span<const std::string> trace;
  const Timeline& timeline;
  // The virtual time at which the run and its checks were over.
  std::int64_t end = 0;
  const usb::Bytes& deviceDescriptor;
  const usb::Bytes& configuration;
};

std::string ReportPage(const ReportInput& input);

// The runner's arguments that replay the run: "--seed 7 --kernel me --speed full --device wake".
std::string ReplayArguments(const SessionOptions& options);

} // namespace tk::session

// The report's timeline as one SVG element, drawn for the whole run: the session's steps as
// marks; a lane for each execution context holding a bar for each request it sent, from its
// dispatch to its completion (a bus transfer linked to the request whose URB it carries); the
// bus frames as a strip, each as full as its packets made it; the system's and each device's
// power state as a band; each watched counter (the driver's I/O count) as a step line; and what
// ended the run (a bug check, a deadlock, a leak found at teardown) marked across every lane at
// its time. Every element carries its virtual time, for the page's script to zoom and move.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "platform/ke/timeline.h"
#include "tools/session_log.h"

namespace tk::session {

// The geometry the page's script reads back from the element's attributes.
inline constexpr int kTimelineWidth = 1200;
inline constexpr int kTimelineLabels = 170;
inline constexpr int kTimelineRight = 24;
inline constexpr int kTimelineAxis = 24;

// `end` is the virtual time the drawing reaches: the run's and its checks' end. The names of
// requests are looked up on the current machine, so it is drawn while the run's machine lives.
std::string TimelineSvg(const Timeline& timeline, std::span<const Step> steps, std::int64_t end);
// What the bars' colours and outlines say, drawn with the same classes.
std::string TimelineLegend();

} // namespace tk::session

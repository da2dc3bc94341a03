// A run's timeline in the trace-event JSON format that Perfetto and chrome://tracing open: the
// machine is one process, each execution context one thread track holding the routines it ran
// as nested slices; each request is an async slice from its dispatch to its completion (IRPs
// and bus transfers in categories of their own), a flow joins each bus transfer to its end;
// the bus frames, the power states and the watched values are counters; bug checks, deadlocks
// and leaks are global instant events. Timestamps are the virtual times in microseconds,
// written exactly (a 100 ns unit is the first decimal).
#pragma once

#include <string>

#include "platform/ke/timeline.h"

namespace tk::session {

// The whole file. Names of control codes come from the current machine (see ControlCodeText),
// so this is written while the machine of the run is still there.
std::string TimelineJson(const Timeline& timeline);

} // namespace tk::session

// The page a person opens for a whole session that failed in a test: the same options run once
// more (a seed fixes the run to the last byte) with the report written, so that the failing seed
// of a sweep comes with its timeline, its steps and the trace before the failure.
#pragma once

#include <string>
#include <string_view>

#include "tools/session_script.h"

namespace tk::test {

// Runs `options` again, writing its report as failed_sessions/<name>-seed-<seed>.html under the
// build's folder, and returns the page's path.
std::string WriteFailureReport(tk::session::SessionOptions options, std::string_view name);

} // namespace tk::test

// A whole session run with the kernel's trace on, for the tests that read the trace.
#pragma once

#include <cstdint>

#include "tools/session_script.h"

namespace tk::test {

tk::session::SessionResult RunTracedSession(std::uint64_t seed);

} // namespace tk::test

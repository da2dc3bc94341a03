/*
 * Runs one session on the given seed with tracing on and returns its result unchanged.
 */
#include "tests/scenarios/support/traced_session.h"

namespace tk::test {

tk::session::SessionResult RunTracedSession(std::uint64_t seed) {
  tk::session::SessionOptions options;
  options.seed = seed;
  options.trace = true;
  options.driverImage = TK_DRIVER_IMAGE;
  return tk::session::RunSession(options);
}

} // namespace tk::test

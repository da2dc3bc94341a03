/*
 * Waits out a span of virtual time and records a test failure unless the wait times out.
 */
#include "tests/driver/support/virtual_time.h"

#include <gtest/gtest.h>

#include "tests/support/wait_for.h"

namespace drivertest {

void SleepFor(std::int64_t duration) { EXPECT_EQ(support::WaitFor(duration), STATUS_TIMEOUT); }

} // namespace drivertest

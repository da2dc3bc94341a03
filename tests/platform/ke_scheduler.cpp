#include <gtest/gtest.h>

#include "platform/bench/expect.h"
#include "platform/bench/machine.h"
#include "platform/ke/scheduler.h"
#include "platform/ke/services.h"

namespace {

TEST(Smoke, RunsAContext) {
  tk::Machine machine;
  int ran = 0;
  tk::RunResult result = machine.Run([&] {
    ++ran;
    KeGetCurrentIrql();
  });
  EXPECT_TRUE(tk::RanToCompletion(result));
  EXPECT_EQ(ran, 1);
}

} // namespace

// IoIsWdmVersionAvailable answers as the kernel the machine poses as.
#include <gtest/gtest.h>

#include "platform/machine/machine.h"
#include "tests/support/expect.h"
#include "wdm/wdm.h"

namespace {

TEST(IoIsWdmVersionAvailable, AnswersAsTheKernelLevelOfTheMachine) {
  struct Case {
    tk::KernelLevel level;
    UCHAR highestMinor;
  };
  const Case cases[] = {
      {tk::KernelLevel::Windows98, 0x00},
      {tk::KernelLevel::WindowsMe, 0x05},
      {tk::KernelLevel::Windows2000, 0x10},
      {tk::KernelLevel::WindowsXp, 0x20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.level));
    tk::MachineConfig config;
    config.kernelLevel = c.level;
    tk::Machine machine(config);
    ASSERT_TRUE(tk::RanToCompletion(machine.Run([&] {
      // The probes the driver makes, highest first, and the edges around the level's own.
      for (UCHAR minor : {UCHAR{0x20}, UCHAR{0x10}, UCHAR{0x05}, UCHAR{0x00}, UCHAR(c.highestMinor + 1)})
        EXPECT_EQ(IoIsWdmVersionAvailable(1, minor), minor <= c.highestMinor) << "1." << int(minor);
      EXPECT_TRUE(IoIsWdmVersionAvailable(0, 0xFF)) << "every earlier major version";
      EXPECT_FALSE(IoIsWdmVersionAvailable(2, 0x00)) << "no later major version";
    })));
  }
}

} // namespace

// A transfer of eight stages interrupted at every point of its life: cancelled by the
// application, its device unplugged, or surprise-removed while still on the bus. Whenever it
// comes, the request ends exactly once, either whole or failed with no byte reported, the
// reference it held is given back, and the machine's teardown finds nothing left behind.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "tests/driver/support/driver_machine.h"
#include "tests/driver/support/take_down.h"
#include "tests/driver/support/test_data.h"

namespace drivertest {
namespace {

using tk::usb::DefaultDevice;

constexpr ULONG kLength = 65536;
// A 64 KiB transfer at high speed takes eight stages of two microframes each, every stage
// beginning in the microframe after the one before it ended: about three milliseconds of bus
// time. The interruptions are spread over that and a little beyond.
constexpr std::int64_t kStep = 50 * kMicrosecond;
constexpr std::int64_t kLatest = 3400 * kMicrosecond;

enum class Interruption { Cancel, Unplug, SurpriseRemoval };

struct InterruptionCase {
  const char* name;
  Interruption interruption;
  UCHAR major;
  NTSTATUS failure;
};

class InterruptedTransfer : public ::testing::TestWithParam<InterruptionCase> {};

TEST_P(InterruptedTransfer, EndsOnceWholeOrFailedWheneverItComes) {
  const InterruptionCase& param = GetParam();
  const bool read = param.major == IRP_MJ_READ;
  std::size_t whole = 0;
  std::size_t failed = 0;
  for (std::int64_t at = 0; at <= kLatest; at += kStep) {
    SCOPED_TRACE(testing::Message() << "interrupted " << at << " x 100 ns after the request");
    tk::MachineConfig config;
    config.seed = static_cast<std::uint64_t>(at) + 1;
    DriverMachine test(config);
    test.RunClean([&] {
      tk::usb::HubPort& port = test.PlugDefault();
      tk::DeviceNode& node = *port.Node();
      DEVICE_CONTEXT& context = ContextOf(port);
      tk::Application application(test.machine);
      std::u16string link = OnlyLink(application);
      tk::Handle in = application.Open(link + PipeNameOf(0)).handle;
      tk::Handle out = application.Open(link + PipeNameOf(1)).handle;
      const std::vector<std::uint8_t> data = TestData(kLength);
      std::vector<std::uint8_t> buffer(kLength, 0);
      if (read) {
        ASSERT_EQ(application.Write(out, data.data(), kLength).information, kLength);
      }

      tk::Overlapped request = read ? application.ReadAsync(in, buffer.data(), kLength)
                                    : application.WriteAsync(out, data.data(), kLength);
      if (at > 0)
        SleepFor(at);
      switch (param.interruption) {
      case Interruption::Cancel:
        application.Cancel(request);
        break;
      case Interruption::Unplug:
        port.Unplug();
        break;
      case Interruption::SurpriseRemoval:
        EXPECT_EQ(test.pnp.SurpriseRemove(node), STATUS_SUCCESS);
        break;
      }
      tk::IoResult result = application.Wait(request);
      // The surprise removal that an unplug brings holds references of its own while it runs.
      test.pnp.WaitUntilIdle();

      if (NT_SUCCESS(result.status)) {
        ++whole;
        EXPECT_EQ(result.status, STATUS_SUCCESS);
        EXPECT_EQ(result.information, kLength);
        if (read) {
          EXPECT_EQ(buffer, data);
        }
      } else {
        ++failed;
        EXPECT_EQ(result.status, param.failure);
        EXPECT_EQ(result.information, 0u);
      }
      EXPECT_EQ(context.OutstandingIo, 1);
      application.Close(in);
      application.Close(out);
      TakeDown(test.pnp, port);
    });
    if (HasFailure())
      return;
  }
  // The sweep must reach both outcomes, or it tells nothing about the points in between.
  EXPECT_GT(whole, 0u);
  EXPECT_GT(failed, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Interruptions, InterruptedTransfer,
    ::testing::Values(
        InterruptionCase{"CancelledRead", Interruption::Cancel, IRP_MJ_READ, STATUS_CANCELLED},
        InterruptionCase{"CancelledWrite", Interruption::Cancel, IRP_MJ_WRITE, STATUS_CANCELLED},
        InterruptionCase{"ReadUnplugged", Interruption::Unplug, IRP_MJ_READ,
                         STATUS_DEVICE_NOT_CONNECTED},
        InterruptionCase{"WriteSurpriseRemoved", Interruption::SurpriseRemoval, IRP_MJ_WRITE,
                         STATUS_CANCELLED}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace drivertest

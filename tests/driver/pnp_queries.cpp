// The stop and removal queries wait for the work in flight before they go down. A reference the
// test takes with AddIoRef stands for that work: dropped soon, the query goes down at once
// after; still held after the first bounded wait (5 s), every pipe is aborted and the query
// waits once more; still held after the second, the query fails with STATUS_DEVICE_BUSY, never
// reaches the lower drivers, and the device goes back to work.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>

#include "platform/ke/clock.h"
#include "tests/driver/support/driver_machine.h"
#include "tests/driver/support/take_down.h"
#include "tests/driver/support/lower_driver.h"

namespace drivertest {
namespace {


struct QueryCase {
  const char* name;
  UCHAR minor; // IRP_MN_QUERY_STOP_DEVICE or IRP_MN_QUERY_REMOVE_DEVICE
  // When the test drops its reference, counted from the query's start; after the query when
  // empty.
  std::optional<std::int64_t> dropAfter;
  NTSTATUS status;
  std::int64_t elapsed;
  std::size_t aborts; // one per pipe of the default device, when the first wait runs out
};

class QueryDrain : public ::testing::TestWithParam<QueryCase> {};

TEST_P(QueryDrain, WaitsForTheReferenceBoundedTwiceWithTheAbortBetween) {
  const QueryCase& param = GetParam();
  const bool stop = param.minor == IRP_MN_QUERY_STOP_DEVICE;
  const PNP_STATE pending = stop ? StatePendingStop : StatePendingRemove;
  DriverMachine test;
  test.RunClean([&] {
    tk::usb::HubPort& port = test.PlugDefault();
    tk::DeviceNode& node = *port.Node();
    DEVICE_CONTEXT& context = ContextOf(port);
    DriverRoutines driver = RoutinesOf(test);
    tk::Application application(test.machine);
    const std::u16string link = OnlyLink(application);
    LowerDriver lower(test.pnp);
    driver.AddIoRef(&context);
    const std::int64_t start = test.machine.Clock().Now();
    bool dropped = false;
    test.machine.Spawn("work in flight", [&] {
      SleepFor(param.dropAfter.value_or(11 * kSecond));
      if (!param.dropAfter)
        return;
      // Until the work has drained the query is the driver's alone, and no new work starts.
      EXPECT_EQ(context.PnpState, pending);
      EXPECT_EQ(lower.PnpArrivals(param.minor), 0u);
      EXPECT_EQ(application.Open(link).status, STATUS_INVALID_DEVICE_STATE);
      // Marked first: the drop releases the query, which may run before this context goes on.
      dropped = true;
      driver.DropIoRef(&context);
    });

    NTSTATUS status = stop ? test.pnp.QueryStop(node) : test.pnp.QueryRemove(node);

    const std::int64_t elapsed = test.machine.Clock().Now() - start;
    EXPECT_EQ(status, param.status);
    EXPECT_GE(elapsed, param.elapsed);
    EXPECT_LE(elapsed, param.elapsed + kMillisecond);
    EXPECT_EQ(lower.InternalArrivals(IOCTL_INTERNAL_USB_SUBMIT_URB), param.aborts);
    EXPECT_EQ(lower.PnpArrivals(param.minor), NT_SUCCESS(status) ? 1u : 0u);
    EXPECT_EQ(context.PnpState, NT_SUCCESS(status) ? pending : StateWorking);
    EXPECT_EQ(context.PreviousPnpState, StateWorking);
    if (!dropped)
      driver.DropIoRef(&context);
    EXPECT_EQ(stop ? test.pnp.CancelStop(node) : test.pnp.CancelRemove(node), STATUS_SUCCESS);
    EXPECT_EQ(context.PnpState, StateWorking);
    EXPECT_EQ(context.OutstandingIo, 1);
    TakeDown(test.pnp, port);
  });
}

INSTANTIATE_TEST_SUITE_P(
    References, QueryDrain,
    ::testing::Values(
        QueryCase{"StopDrainedSoon", IRP_MN_QUERY_STOP_DEVICE, kMillisecond, STATUS_SUCCESS,
                  kMillisecond, 0},
        QueryCase{"StopDrainedAfterTheAbort", IRP_MN_QUERY_STOP_DEVICE, 7 * kSecond,
                  STATUS_SUCCESS, 7 * kSecond, 3},
        QueryCase{"StopNeverDrained", IRP_MN_QUERY_STOP_DEVICE, {}, STATUS_DEVICE_BUSY,
                  10 * kSecond, 3},
        QueryCase{"RemovalDrainedSoon", IRP_MN_QUERY_REMOVE_DEVICE, kMillisecond, STATUS_SUCCESS,
                  kMillisecond, 0},
        QueryCase{"RemovalDrainedAfterTheAbort", IRP_MN_QUERY_REMOVE_DEVICE, 7 * kSecond,
                  STATUS_SUCCESS, 7 * kSecond, 3},
        QueryCase{"RemovalNeverDrained", IRP_MN_QUERY_REMOVE_DEVICE, {}, STATUS_DEVICE_BUSY,
                  10 * kSecond, 3}),
    [](const auto& info) { return std::string(info.param.name); });

// Control codes arrive all the time while the PnP manager queries a stop and cancels it, over
// many seeds and so many interleavings of the two. A query that goes down finds nothing of the
// driver's at the bus, and from then until the cancellation no control code reaches the bus:
// those that come meanwhile are refused.
TEST(QueryDrain, LetsNoApplicationRequestThroughUntilItIsCancelled) {
  constexpr std::uint64_t kSeeds = 48;
  for (std::uint64_t seed = 1; seed <= kSeeds && !HasFailure(); ++seed) {
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    DriverMachine test({.seed = seed});
    test.RunClean([&] {
      tk::usb::HubPort& port = test.PlugDefault();
      tk::DeviceNode& node = *port.Node();
      tk::Application application(test.machine);
      const tk::Handle pipe = application.Open(OnlyLink(application) + u"\\PIPE0").handle;
      ASSERT_NE(pipe, 0u);
      LowerDriver lower(test.pnp);
      lower.AnswerNextPnp(IRP_MN_QUERY_STOP_DEVICE, [&](PIRP) {
        EXPECT_EQ(port.PendingRequests(), 0u) << "a bus request in flight as the query goes down";
        return std::optional<NTSTATUS>();
      });
      bool stopping = false;
      bool done = false;
      std::size_t refused = 0;
      std::size_t served = 0;
      test.machine.Spawn("control codes", [&] {
        while (!stopping) {
          NTSTATUS status =
              application.DeviceIoControl(pipe, IOCTL_RESET_PIPE, nullptr, 0, nullptr, 0).status;
          refused += status == STATUS_INVALID_DEVICE_STATE;
          served += status == STATUS_SUCCESS;
          SleepFor(100 * kMicrosecond);
        }
        done = true;
      });
      SleepFor(static_cast<std::int64_t>(seed % 7) * 30 * kMicrosecond);

      ASSERT_EQ(test.pnp.QueryStop(node), STATUS_SUCCESS);
      SleepFor(2 * kMillisecond);
      ASSERT_EQ(test.pnp.CancelStop(node), STATUS_SUCCESS);
      SleepFor(2 * kMillisecond);
      stopping = true;
      while (!done)
        SleepFor(kMillisecond);

      EXPECT_GT(refused, 0u) << "no control code came while the stop was pending";
      EXPECT_GT(served, 0u);
      const auto& arrivals = lower.Arrivals();
      auto query = std::find_if(arrivals.begin(), arrivals.end(),
                                [](const Arrival& a) { return a.minor == IRP_MN_QUERY_STOP_DEVICE; });
      auto cancel = std::find_if(arrivals.begin(), arrivals.end(),
                                 [](const Arrival& a) { return a.minor == IRP_MN_CANCEL_STOP_DEVICE; });
      ASSERT_TRUE(query != arrivals.end() && cancel != arrivals.end());
      EXPECT_TRUE(std::none_of(query, cancel, [](const Arrival& a) {
        return a.ioControlCode == IOCTL_INTERNAL_USB_SUBMIT_URB;
      })) << "a request reached the bus while the stop was pending";
      application.Close(pipe);
      TakeDown(test.pnp, port);
    });
  }
}

} // namespace
} // namespace drivertest

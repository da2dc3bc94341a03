// The outstanding-I/O count and its two events at each transition, at both IRQLs its callers
// run at, and what the synchronization events mean for the paths that wait on them.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "tests/driver/support/driver_machine.h"

namespace drivertest {
namespace {

enum class Op { Add, Drop, ConsumeStopReady };

struct Transition {
  Op op;
  LONG count;       // returned by the call, and the count afterwards
  LONG stopReady;   // the events' signal states afterwards
  LONG removeReady;
};

// From a new device's count of 1. Consuming the stop event first shows that the drop to 0
// leaves it alone. The count is left at 1 for the removal, with the removal event signalled
// already; the removal's own drop to 0 signals it again.
const Transition kTransitions[] = {
    {Op::Add, 2, 0, 0},  // 1 to 2 clears the stop event
    {Op::Add, 3, 0, 0},  // 2 to 3 leaves it
    {Op::Drop, 2, 0, 0}, // 3 to 2 leaves it
    {Op::Drop, 1, 1, 0}, // 2 to 1 sets it
    {Op::Add, 2, 0, 0},
    {Op::Drop, 1, 1, 0},
    {Op::ConsumeStopReady, 1, 0, 0},
    {Op::Drop, 0, 0, 1}, // 1 to 0 sets the removal event only
    {Op::Add, 1, 0, 1},  // 0 to 1 touches neither
};

class IoCount : public ::testing::TestWithParam<bool> {};

TEST_P(IoCount, SignalsItsEventsAtTheirTransitionsOnly) {
  const bool atDispatch = GetParam();
  DriverMachine test;
  test.RunClean([&] {
    tk::usb::HubPort& port = test.Plug(tk::usb::MakeDefaultDevice().device);
    DriverRoutines driver = RoutinesOf(test);
    DEVICE_CONTEXT& context = ContextOf(port);
    ASSERT_EQ(context.OutstandingIo, 1);
    ASSERT_EQ(context.StopReadyEvent.Header.SignalState, 1);
    ASSERT_EQ(context.RemoveReadyEvent.Header.SignalState, 0);

    for (std::size_t i = 0; i < std::size(kTransitions); ++i) {
      const Transition& step = kTransitions[i];
      SCOPED_TRACE(::testing::Message() << "transition " << i + 1);
      LONG count = context.OutstandingIo;
      if (step.op == Op::ConsumeStopReady) {
        LARGE_INTEGER now{};
        EXPECT_EQ(KeWaitForSingleObject(&context.StopReadyEvent, Executive, KernelMode, FALSE, &now),
                  STATUS_SUCCESS);
      } else {
        // A spin lock of the caller's own puts it at DISPATCH_LEVEL, as a completion routine is.
        KSPIN_LOCK lock;
        KIRQL old = PASSIVE_LEVEL;
        KeInitializeSpinLock(&lock);
        if (atDispatch)
          KeAcquireSpinLock(&lock, &old);
        count = step.op == Op::Add ? driver.AddIoRef(&context) : driver.DropIoRef(&context);
        if (atDispatch)
          KeReleaseSpinLock(&lock, old);
      }
      EXPECT_EQ(count, step.count);
      EXPECT_EQ(context.OutstandingIo, step.count);
      EXPECT_EQ(context.StopReadyEvent.Header.SignalState, step.stopReady) << "stop-ready event";
      EXPECT_EQ(context.RemoveReadyEvent.Header.SignalState, step.removeReady) << "remove-ready event";
    }
    EXPECT_EQ(test.pnp.Remove(*port.Node()), STATUS_SUCCESS);
  });
}

INSTANTIATE_TEST_SUITE_P(Irqls, IoCount, ::testing::Bool(), [](const auto& info) {
  return std::string(info.param ? "AtDispatchLevel" : "AtPassiveLevel");
});

// The stop event is a synchronization event: a wait that it satisfies resets it, so a second
// waiter at a count of 1 is released only by the next transition from 2 to 1. A waiter that
// needs the drain must drop its own references first, so that its drop makes that transition.
TEST(IoCount, ASecondWaiterOnTheStopEventWaitsForTheNextDrainToOne) {
  DriverMachine test;
  test.RunClean([&] {
    tk::usb::HubPort& port = test.Plug(tk::usb::MakeDefaultDevice().device);
    DriverRoutines driver = RoutinesOf(test);
    DEVICE_CONTEXT& context = ContextOf(port);
    LARGE_INTEGER shortWait;
    shortWait.QuadPart = -kMillisecond;
    ASSERT_EQ(KeWaitForSingleObject(&context.StopReadyEvent, Executive, KernelMode, FALSE, &shortWait),
              STATUS_SUCCESS);
    EXPECT_EQ(KeWaitForSingleObject(&context.StopReadyEvent, Executive, KernelMode, FALSE, &shortWait),
              STATUS_TIMEOUT)
        << "the first wait did not reset the event";

    std::optional<NTSTATUS> waited;
    test.machine.Spawn("waiter", [&] {
      waited = KeWaitForSingleObject(&context.StopReadyEvent, Executive, KernelMode, FALSE, nullptr);
    });
    SleepFor(kMillisecond);
    EXPECT_FALSE(waited.has_value());
    driver.AddIoRef(&context);
    SleepFor(kMillisecond);
    EXPECT_FALSE(waited.has_value()) << "released by the rise to 2";
    driver.DropIoRef(&context);
    SleepFor(kMillisecond);
    EXPECT_EQ(waited, STATUS_SUCCESS);
    EXPECT_EQ(context.StopReadyEvent.Header.SignalState, 0) << "the waiter consumed the signal";
    EXPECT_EQ(test.pnp.Remove(*port.Node()), STATUS_SUCCESS);
  });
}

} // namespace
} // namespace drivertest

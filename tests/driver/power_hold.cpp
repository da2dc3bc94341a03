// The hold before a power-down: the device leaves D0 only once the transfers in flight have
// ended. A transfer that ends soon is waited for; one that the device never answers (a read on
// the interrupt pipe waiting for an event) is aborted after a bounded wait and ends with
// STATUS_CANCELLED, so an application listening on the device never keeps the system awake.
// The hold and a stop query waiting at once are both released by the same drain; and a power
// request in progress, which holds a reference too, is no transfer the hold waits for, even
// when it is queued behind the held one. What comes once the drain is done, or while the device
// sleeps, is refused at once and reaches nothing.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "platform/ke/clock.h"
#include "platform/po/system_power.h"
#include "tests/driver/support/driver_machine.h"
#include "tests/support/seeds.h"
#include "tests/driver/support/call_from_another_context.h"
#include "tests/driver/support/take_down.h"
#include "tests/driver/support/lower_driver.h"
#include "tests/driver/support/power_requests.h"
#include "tests/driver/support/started_device.h"

namespace drivertest {
namespace {

// The hold's bounded wait, and how long it may take at most: the wait, the abort, the wait.
constexpr std::int64_t kHoldWait = kSecond;

struct ReadCase {
  const char* name;
  const char16_t* pipe;
  bool interrupt; // the pipe is the interrupt IN pipe, whose device answers with an event
  // The device answers the read this long after the power-down began; never when empty.
  std::optional<std::int64_t> answeredAfter;
  NTSTATUS readStatus;
  // How long the power-down waited.
  std::int64_t held;
};

class HoldWithARead : public ::testing::TestWithParam<ReadCase> {};

TEST_P(HoldWithARead, TheDeviceLeavesD0OnlyOnceTheReadHasEnded) {
  const ReadCase& param = GetParam();
  support::ForEachSeed({1, 16}, [&](std::uint64_t seed) {
    DriverMachine bench({.seed = seed});
    bench.RunClean([&] {
      tk::usb::DefaultDevice model = tk::usb::MakeDefaultDevice();
      tk::usb::InterruptEvents* events = model.events;
      tk::usb::HubPort& port = bench.Plug(std::move(model.device));
      ASSERT_EQ(bench.pnp.Start(*port.Node()), STATUS_SUCCESS);
      DEVICE_CONTEXT& context = ContextOf(port);
      tk::Application application(bench.machine);
      const std::u16string link = OnlyLink(application);
      const tk::Handle in = application.Open(link + param.pipe).handle;
      const tk::Handle out = application.Open(link + u"\\PIPE01").handle;
      ASSERT_NE(in, 0u);
      std::uint8_t buffer[64] = {};
      tk::Overlapped read = application.ReadAsync(in, buffer, sizeof buffer);
      SleepFor(kMillisecond);
      ASSERT_FALSE(read->Done());

      LowerDriver lower(bench.pnp);
      // The bus holds no transfer of the read any more when the power-down reaches it.
      bool readEndedFirst = false;
      lower.AnswerNextPower(IRP_MN_SET_POWER, [&](PIRP) {
        readEndedFirst = port.PendingRequests() == 0;
        return std::optional<NTSTATUS>();
      });
      if (param.answeredAfter) {
        bench.machine.Spawn("device", [&] {
          SleepFor(*param.answeredAfter);
          if (param.interrupt) {
            events->Raise({1, 2, 3});
            return;
          }
          std::uint8_t data[8] = {9};
          EXPECT_EQ(application.Write(out, data, sizeof data).status, STATUS_SUCCESS);
        });
      }
      const std::int64_t start = bench.machine.Clock().Now();
      EXPECT_EQ(RequestDevicePower(port.PhysicalDevice(), IRP_MN_SET_POWER, PowerDeviceD3),
                STATUS_SUCCESS);
      const std::int64_t held = bench.machine.Clock().Now() - start;

      EXPECT_TRUE(readEndedFirst);
      EXPECT_EQ(application.Wait(read).status, param.readStatus);
      EXPECT_GE(held, param.held);
      EXPECT_LE(held, param.held + 5 * kMillisecond);
      EXPECT_EQ(context.DevicePower, PowerDeviceD3);
      ExpectIoCountSettlesAt(context, 1);

      // Back in D0 the pipe works again.
      EXPECT_EQ(RequestDevicePower(port.PhysicalDevice(), IRP_MN_SET_POWER, PowerDeviceD0),
                STATUS_SUCCESS);
      std::uint8_t data[4] = {1, 2, 3, 4};
      EXPECT_EQ(application.Write(out, data, sizeof data).status, STATUS_SUCCESS);
      application.Close(in);
      application.Close(out);
      TakeDown(bench.pnp, port);
    });
  });
}

INSTANTIATE_TEST_SUITE_P(
    Reads, HoldWithARead,
    ::testing::Values(
        ReadCase{"BulkAnsweredSoon", u"\\PIPE00", false, 2 * kMillisecond, STATUS_SUCCESS,
                 2 * kMillisecond},
        ReadCase{"InterruptAnsweredSoon", u"\\PIPE02", true, 2 * kMillisecond, STATUS_SUCCESS,
                 2 * kMillisecond},
        ReadCase{"InterruptNeverAnswered", u"\\PIPE02", true, {}, STATUS_CANCELLED, kHoldWait},
        ReadCase{"BulkNeverAnswered", u"\\PIPE00", false, {}, STATUS_CANCELLED, kHoldWait}),
    [](const auto& info) { return std::string(info.param.name); });

// The default device started, with a reference held as a transfer in flight holds one: a
// power-down from D0 waits until the test ends the transfer.
struct BusyDevice {
  explicit BusyDevice(DriverMachine& bench)
      : port(bench.PlugDefault()), context(ContextOf(port)), driver(RoutinesOf(bench)) {
    driver.AddIoRef(&context);
  }
  void EndTransfer() { driver.DropIoRef(&context); }
  // Another requester's power-down to `state`, waited for.
  NTSTATUS PowerDown(DEVICE_POWER_STATE state) {
    return RequestDevicePower(port.PhysicalDevice(), IRP_MN_SET_POWER, state);
  }

  tk::usb::HubPort& port;
  DEVICE_CONTEXT& context;
  DriverRoutines driver;
};

// A stop query and a power-down both wait for the same transfer, in either order: its end
// releases both, whichever of them got the drain's one signal.
TEST(Hold, AndAStopQueryAreBothReleasedByOneDrain) {
  for (bool holdFirst : {true, false}) {
    SCOPED_TRACE(holdFirst ? "hold first" : "query first");
    support::ForEachSeed({1, 100}, [&](std::uint64_t seed) {
      DriverMachine bench({.seed = seed});
      bench.RunClean([&] {
        BusyDevice device(bench);
        tk::usb::HubPort& port = device.port;
        auto powerDown = [&] { return device.PowerDown(PowerDeviceD2); };
        auto query = [&] { return bench.pnp.QueryStop(*port.Node()); };
        CallFromAnotherContext first(bench.machine, holdFirst ? std::function<NTSTATUS()>(powerDown)
                                                      : std::function<NTSTATUS()>(query));
        SleepFor(kMillisecond);
        CallFromAnotherContext second(bench.machine, holdFirst ? std::function<NTSTATUS()>(query)
                                                       : std::function<NTSTATUS()>(powerDown));
        SleepFor(10 * kMillisecond);
        EXPECT_FALSE(first.Returned());
        EXPECT_FALSE(second.Returned());
        const std::int64_t dropped = bench.machine.Clock().Now();
        device.EndTransfer();
        SleepFor(10 * kMillisecond);
        ASSERT_TRUE(first.Returned());
        ASSERT_TRUE(second.Returned());
        EXPECT_EQ(first.Status(), STATUS_SUCCESS);
        EXPECT_EQ(second.Status(), STATUS_SUCCESS);
        EXPECT_LT(first.ReturnedAt() - dropped, kMillisecond);
        EXPECT_LT(second.ReturnedAt() - dropped, kMillisecond);
        EXPECT_EQ(bench.pnp.CancelStop(*port.Node()), STATUS_SUCCESS);
        EXPECT_EQ(RequestDevicePower(port.PhysicalDevice(), IRP_MN_SET_POWER, PowerDeviceD0),
                  STATUS_SUCCESS);
        ExpectIoCountSettlesAt(device.context, 1);
        TakeDown(bench.pnp, port);
      });
    });
  }
}

// A power request in progress holds a reference, but it is no I/O of the device: a power-down
// from D0 does not wait for it. Another requester's power-down arrives while a system query is
// below the driver: the query is still at the bottom, or it has come back while the power-down
// was held for a transfer in flight, and its device query waits at the power manager behind the
// very request that is held. Either way the power-down goes down as soon as no transfer is in
// flight, not after the hold's bound, and then the device query runs.
enum class SystemQuery {
  StillBelow,               // the bottom keeps it while the power-down arrives
  DeviceQueryQueuedBehind,  // it comes back while the power-down waits for a transfer
};

struct QueuedCase {
  const char* name;
  SystemQuery query;
};

class HoldBesideAPowerRequest : public ::testing::TestWithParam<QueuedCase> {};

TEST_P(HoldBesideAPowerRequest, DoesNotWaitForItsReference) {
  const QueuedCase& param = GetParam();
  support::ForEachSeed({1, 8}, [&](std::uint64_t seed) {
    DriverMachine bench({.seed = seed});
    bench.RunClean([&] {
      tk::usb::HubPort& port = bench.Plug(tk::usb::MakeDefaultDevice().device);
      DEVICE_CAPABILITIES capabilities = tk::PnpManager::FreshCapabilities();
      ASSERT_EQ(bench.pnp.QueryCapabilities(*port.Node(), capabilities), STATUS_SUCCESS);
      ASSERT_EQ(bench.pnp.Start(*port.Node()), STATUS_SUCCESS);
      DEVICE_CONTEXT& context = ContextOf(port);
      DriverRoutines driver = RoutinesOf(bench);
      PDEVICE_OBJECT pdo = port.PhysicalDevice();
      LowerDriver lower(bench.pnp);
      PIRP systemQuery = nullptr;
      lower.AnswerNextPower(IRP_MN_QUERY_POWER, [&](PIRP irp) {
        systemQuery = irp;
        return std::optional<NTSTATUS>(STATUS_PENDING);
      });
      CallFromAnotherContext query(bench.machine, [&] {
        return SendSystemPower(pdo, IRP_MN_QUERY_POWER, PowerSystemSleeping3);
      });
      SleepFor(kMillisecond);
      ASSERT_NE(systemQuery, nullptr);
      // The transfer in flight that a queued device query meets the power-down waiting for.
      const bool transfer = param.query == SystemQuery::DeviceQueryQueuedBehind;
      if (transfer)
        driver.AddIoRef(&context);
      std::int64_t start = bench.machine.Clock().Now();
      CallFromAnotherContext powerDown(bench.machine, [&] {
        return RequestDevicePower(pdo, IRP_MN_SET_POWER, PowerDeviceD2);
      });
      SleepFor(kMillisecond);
      if (transfer) {
        LowerDriver::CompleteKept(systemQuery, STATUS_SUCCESS);
        SleepFor(kMillisecond);
        EXPECT_FALSE(powerDown.Returned());
        EXPECT_EQ(lower.PowerArrivals(IRP_MN_QUERY_POWER), 1u)
            << "the device query did not wait behind the held power-down";
        start = bench.machine.Clock().Now();
        driver.DropIoRef(&context);
      }
      SleepFor(kMillisecond);
      ASSERT_TRUE(powerDown.Returned()) << "the power-down waits for the system query's reference";
      EXPECT_LT(powerDown.ReturnedAt() - start, kMillisecond);
      if (!transfer) {
        start = bench.machine.Clock().Now();
        LowerDriver::CompleteKept(systemQuery, STATUS_SUCCESS);
      }
      SleepFor(3 * kHoldWait);
      ASSERT_TRUE(powerDown.Returned());
      ASSERT_TRUE(query.Returned());
      EXPECT_EQ(powerDown.Status(), STATUS_SUCCESS);
      EXPECT_EQ(query.Status(), STATUS_SUCCESS);
      // Nothing else holds the system query up: its device query follows the power-down.
      EXPECT_LT(query.ReturnedAt() - start, 2 * kMillisecond);
      EXPECT_EQ(context.DevicePower, PowerDeviceD2);
      ExpectIoCountSettlesAt(context, 1);
      EXPECT_EQ(RequestDevicePower(pdo, IRP_MN_SET_POWER, PowerDeviceD0), STATUS_SUCCESS);
      TakeDown(bench.pnp, port);
    });
  });
}

INSTANTIATE_TEST_SUITE_P(
    Hold, HoldBesideAPowerRequest,
    ::testing::Values(QueuedCase{"SystemQueryStillBelow", SystemQuery::StillBelow},
                      QueuedCase{"DeviceQueryQueuedBehindTheHeldOne",
                                 SystemQuery::DeviceQueryQueuedBehind}),
    [](const auto& info) { return std::string(info.param.name); });

// Requests that come once a power-down has drained the work in flight: while its request is on
// its way down (here the moment it reaches the bottom, on the hold's own thread), or while the
// device sleeps. None of them reaches the device: each ends at once with
// STATUS_POWER_STATE_INVALID, and the system's sleep goes on. The configuration descriptor,
// which the driver holds, is served all the same. After the wake each is served again.
enum class Moment { PowerDownOnItsWay, Asleep };
enum class Request { Read, Write, ResetPipe, ConfigDescriptor };

struct LateCase {
  const char* name;
  Request request;
  Moment moment;
  NTSTATUS status;
};

class RequestDuringAPowerDown : public ::testing::TestWithParam<LateCase> {};

// The request on the started device, overlapped; `buffer` outlives it.
tk::Overlapped Issue(StartedDevice& device, Request request, std::uint8_t (&buffer)[256]) {
  switch (request) {
  case Request::Read:
    return device.application.ReadAsync(device.in, buffer, 64);
  case Request::Write:
    return device.application.WriteAsync(device.out, buffer, 64);
  case Request::ResetPipe:
    return device.application.DeviceIoControlAsync(device.out, IOCTL_RESET_PIPE, nullptr, 0,
                                                   nullptr, 0);
  case Request::ConfigDescriptor:
    return device.application.DeviceIoControlAsync(device.in, IOCTL_GET_CONFIG_DESCRIPTOR,
                                                   nullptr, 0, buffer, sizeof buffer);
  }
  return nullptr;
}

TEST_P(RequestDuringAPowerDown, EndsAtOnceWithoutReachingTheDevice) {
  const LateCase& param = GetParam();
  support::ForEachSeed({1, 8}, [&](std::uint64_t seed) {
    DriverMachine bench({.seed = seed});
    bench.RunClean([&] {
      StartedDevice device(bench);
      DEVICE_CONTEXT& context = device.Context();
      tk::SystemPower& system = bench.machine.Component<tk::SystemPower>();
      LowerDriver lower(bench.pnp);
      std::uint8_t buffer[256] = {7};
      tk::Overlapped late;
      std::size_t urbsBefore = 0;
      auto issue = [&] {
        urbsBefore = lower.InternalArrivals(IOCTL_INTERNAL_USB_SUBMIT_URB);
        late = Issue(device, param.request, buffer);
      };
      if (param.moment == Moment::PowerDownOnItsWay) {
        // The system's set reaches the bottom first, then the device's.
        for (int set = 0; set < 4; ++set) {
          lower.AnswerNextPower(IRP_MN_SET_POWER, [&](PIRP irp) {
            if (!late && IoGetCurrentIrpStackLocation(irp)->Parameters.Power.Type ==
                             DevicePowerState)
              issue();
            return std::optional<NTSTATUS>();
          });
        }
      }
      ASSERT_EQ(system.Sleep(PowerSystemSleeping3), STATUS_SUCCESS);
      EXPECT_EQ(context.SystemPower, PowerSystemSleeping3);
      EXPECT_NE(context.DevicePower, PowerDeviceD0);
      EXPECT_TRUE(device.port->Suspended());
      if (param.moment == Moment::Asleep)
        issue();
      ASSERT_TRUE(late) << "the device's power-down never reached the bottom";
      ASSERT_TRUE(device.application.WaitUntil(late, bench.machine.Clock().Now() + kMillisecond))
          << "the request waits";
      EXPECT_EQ(late->Result().status, param.status);
      if (param.status == STATUS_POWER_STATE_INVALID) {
        EXPECT_EQ(lower.InternalArrivals(IOCTL_INTERNAL_USB_SUBMIT_URB), urbsBefore)
            << "the request reached the device";
        EXPECT_EQ(late->Result().information, 0u);
      }
      ExpectIoCountSettlesAt(context, 1);

      system.Wake();
      EXPECT_EQ(context.DevicePower, PowerDeviceD0);
      if (param.request == Request::Read) {
        EXPECT_EQ(device.application.Write(device.out, buffer, 64).status, STATUS_SUCCESS);
      }
      EXPECT_EQ(device.application.Wait(Issue(device, param.request, buffer)).status,
                STATUS_SUCCESS);
      ExpectIoCountSettlesAt(context, 1);
      device.Close();
      TakeDown(bench.pnp, *device.port);
    });
  });
}

constexpr NTSTATUS kRefused = STATUS_POWER_STATE_INVALID;

INSTANTIATE_TEST_SUITE_P(
    Late, RequestDuringAPowerDown,
    ::testing::Values(
        LateCase{"ReadAfterTheDrain", Request::Read, Moment::PowerDownOnItsWay, kRefused},
        LateCase{"WriteAfterTheDrain", Request::Write, Moment::PowerDownOnItsWay, kRefused},
        LateCase{"ResetPipeAfterTheDrain", Request::ResetPipe, Moment::PowerDownOnItsWay,
                 kRefused},
        LateCase{"DescriptorAfterTheDrain", Request::ConfigDescriptor, Moment::PowerDownOnItsWay,
                 STATUS_SUCCESS},
        LateCase{"ReadAsleep", Request::Read, Moment::Asleep, kRefused},
        LateCase{"WriteAsleep", Request::Write, Moment::Asleep, kRefused},
        LateCase{"ResetPipeAsleep", Request::ResetPipe, Moment::Asleep, kRefused},
        LateCase{"DescriptorAsleep", Request::ConfigDescriptor, Moment::Asleep, STATUS_SUCCESS}),
    [](const auto& info) { return std::string(info.param.name); });

// The device is disabled while a power-down is held: the removal query and the hold wait for
// the same work in flight, which ends at a moment the seed chooses, and the removal follows. The hold's work item still passes its request
// down and returns, the removal waits for it, and nothing of the device is touched after the
// removal has deleted it (the I/O count never goes below 0, the driver unloads clean).
TEST(Hold, ARemovalWaitsForTheHoldsWorkItem) {
  support::ForEachSeed({1, 150}, [&](std::uint64_t seed) {
    DriverMachine bench({.seed = seed});
    bench.RunClean([&] {
      BusyDevice device(bench);
      tk::usb::HubPort& port = device.port;
      CallFromAnotherContext powerDown(bench.machine, [&] { return device.PowerDown(PowerDeviceD3); });
      SleepFor(kMillisecond);
      ASSERT_FALSE(powerDown.Returned());
      CallFromAnotherContext removal(bench.machine, [&] { return bench.pnp.Disable(*port.Node()); });
      SleepFor(static_cast<std::int64_t>(seed % 6) * 100 * kMicrosecond);
      device.EndTransfer();
      SleepFor(3 * kHoldWait);
      ASSERT_TRUE(powerDown.Returned());
      ASSERT_TRUE(removal.Returned());
      EXPECT_EQ(powerDown.Status(), STATUS_SUCCESS);
      EXPECT_EQ(removal.Status(), STATUS_SUCCESS);
      TakeDown(bench.pnp, port);
    });
  });
}

}  // namespace
}  // namespace drivertest

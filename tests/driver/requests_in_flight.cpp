// Application I/O in flight while the device's PnP state changes: a stop or removal query
// waits for every request in flight and refuses new ones meanwhile, and goes down only once
// the last has completed; a transfer that never ends is aborted after the bounded wait, and
// work that not even the abort ends fails the query; a surprise removal ends every request in
// flight, on every pipe, whether the device left the bus or is still on it, and nothing is left
// behind.
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "platform/ke/clock.h"
#include "tests/driver/support/call_from_another_context.h"
#include "tests/driver/support/driver_machine.h"
#include "tests/driver/support/gated_device.h"
#include "tests/driver/support/started_device.h"
#include "tests/driver/support/take_down.h"
#include "tests/support/seeds.h"

namespace drivertest {
namespace {

using tk::usb::ScriptedAnswer;

// The gated device plugged and started, with a handle on the device and on each of its pipes.
struct GatedSession {
  GatedSession(DriverMachine& test, tk::Application& application) : application(application) {
    GatedDevice model = MakeGatedDevice();
    gates = {model.bulkIn, model.bulkOut, model.interruptIn};
    port = &test.Plug(std::move(model.device));
    EXPECT_EQ(test.pnp.Start(*port->Node()), STATUS_SUCCESS);
    std::u16string link = OnlyLink(application);
    device = application.Open(link).handle;
    for (unsigned pipe = 0; pipe < 3; ++pipe)
      pipes.push_back(application.Open(link + PipeNameOf(pipe)).handle);
  }
  // A read on the IN pipes, a write on the OUT pipe.
  tk::Overlapped Issue(std::size_t pipe) {
    buffers.emplace_back(64, 0);
    std::vector<std::uint8_t>& buffer = buffers.back();
    if (pipe == 1)
      return application.WriteAsync(pipes[pipe], buffer.data(), 64);
    return application.ReadAsync(pipes[pipe], buffer.data(), 64);
  }
  // One request on each of `pipesInTurn`, and a millisecond for them to reach the bus.
  std::vector<tk::Overlapped> IssueOnEach(const std::vector<std::size_t>& pipesInTurn) {
    std::vector<tk::Overlapped> issued;
    for (std::size_t pipe : pipesInTurn)
      issued.push_back(Issue(pipe));
    SleepFor(kMillisecond);
    return issued;
  }
  DEVICE_CONTEXT& Context() { return ContextOf(*port); }
  void Close() {
    application.Close(device);
    for (tk::Handle pipe : pipes)
      application.Close(pipe);
  }

  tk::Application& application;
  tk::usb::HubPort* port = nullptr;
  std::vector<GatedEndpoint*> gates;
  tk::Handle device = 0;
  std::vector<tk::Handle> pipes;
  // Stable addresses: a request in flight writes into its buffer.
  std::deque<std::vector<std::uint8_t>> buffers;
};

enum class Query { Stop, Remove };

struct QueryCase {
  const char* name;
  Query query;
  // The pipes with a request in flight, in the order their endpoints let them finish.
  std::vector<std::size_t> pipes;
};

class QueryWithWorkInFlight : public ::testing::TestWithParam<QueryCase> {};

// Each request in flight holds one reference, whatever its stages; the query waits until the
// last of them has completed, meanwhile every new request is refused, and the requests in
// flight complete normally: the wait is not the abort that a query resorts to only when its
// bounded wait runs out.
TEST_P(QueryWithWorkInFlight, WaitsForTheLastRequestAndRefusesNewOnesMeanwhile) {
  const QueryCase& param = GetParam();
  DriverMachine test;
  test.RunClean([&] {
    tk::Application application(test.machine);
    GatedSession session(test, application);
    tk::DeviceNode& node = *session.port->Node();
    DEVICE_CONTEXT& context = session.Context();
    std::vector<tk::Overlapped> inFlight = session.IssueOnEach(param.pipes);
    ASSERT_EQ(context.OutstandingIo, 1 + static_cast<LONG>(inFlight.size()));
    CallFromAnotherContext query(test.machine, [&] {
      return param.query == Query::Stop ? test.pnp.QueryStop(node) : test.pnp.QueryRemove(node);
    });
    SleepFor(kMillisecond);

    EXPECT_FALSE(query.Returned());
    EXPECT_EQ(context.PnpState,
              param.query == Query::Stop ? StatePendingStop : StatePendingRemove);
    std::uint8_t buffer[64] = {};
    EXPECT_EQ(application.Read(session.pipes[0], buffer, 64).status, STATUS_INVALID_DEVICE_STATE);
    EXPECT_EQ(application.Write(session.pipes[1], buffer, 64).status, STATUS_INVALID_DEVICE_STATE);
    EXPECT_EQ(application.DeviceIoControl(session.device, IOCTL_GET_CONFIG_DESCRIPTOR, nullptr, 0,
                                          buffer, 64)
                  .status,
              STATUS_INVALID_DEVICE_STATE);
    EXPECT_EQ(application.Open(OnlyLink(application) + PipeNameOf(2)).status,
              STATUS_INVALID_DEVICE_STATE);
    EXPECT_EQ(context.OutstandingIo, 1 + static_cast<LONG>(inFlight.size()))
        << "a refused request kept a reference";

    std::int64_t lastOpened = 0;
    for (std::size_t i = 0; i < param.pipes.size(); ++i) {
      EXPECT_FALSE(query.Returned()) << "the query went down with " << param.pipes.size() - i
                                     << " requests in flight";
      lastOpened = test.machine.Clock().Now();
      session.gates[param.pipes[i]]->Open();
      tk::IoResult result = application.Wait(inFlight[i]);
      EXPECT_EQ(result.status, STATUS_SUCCESS) << "the request in flight was not let finish";
      EXPECT_EQ(result.information, param.pipes[i] == 1 ? 64u : GatedEndpoint::kReplyLength);
      SleepFor(kMillisecond);
    }

    ASSERT_TRUE(query.Returned());
    EXPECT_EQ(query.Status(), STATUS_SUCCESS);
    // At the completion of the last request, not at the end of the bounded wait.
    EXPECT_LT(query.ReturnedAt() - lastOpened, kMillisecond);
    EXPECT_EQ(context.OutstandingIo, 1);
    EXPECT_EQ(param.query == Query::Stop ? test.pnp.CancelStop(node) : test.pnp.CancelRemove(node),
              STATUS_SUCCESS);
    EXPECT_EQ(context.PnpState, StateWorking);
    session.gates[2]->Open();
    EXPECT_EQ(application.Read(session.pipes[2], buffer, 64).status, STATUS_SUCCESS)
        << "the handles serve again once the query is cancelled";
    session.Close();
    TakeDown(test.pnp, *session.port);
  });
}

INSTANTIATE_TEST_SUITE_P(
    Queries, QueryWithWorkInFlight,
    ::testing::Values(QueryCase{"StopWithAnInterruptRead", Query::Stop, {2}},
                      QueryCase{"StopWithAWrite", Query::Stop, {1}},
                      QueryCase{"StopWithWorkOnEveryPipe", Query::Stop, {0, 2, 1}},
                      QueryCase{"RemoveWithAnInterruptRead", Query::Remove, {2}},
                      QueryCase{"RemoveWithWorkOnEveryPipe", Query::Remove, {1, 0, 2}}),
    [](const auto& info) { return std::string(info.param.name); });

enum class Departure { Unplug, SurpriseRemoval };

struct DepartureCase {
  const char* name;
  Departure departure;
  NTSTATUS status;
};

class SurpriseRemovalWithWorkInFlight : public ::testing::TestWithParam<DepartureCase> {};

// Two reads on the bulk IN pipe, a write on the bulk OUT pipe and a read on the interrupt pipe,
// none of which the device would ever answer: whether the bus fails them as the device leaves
// it, or the surprise removal reaches the driver first and it aborts their pipes, every one
// ends, the references they held are given back, and once the handles are closed the removal
// leaves nothing behind.
TEST_P(SurpriseRemovalWithWorkInFlight, EndsEveryRequestOnEveryPipe) {
  const DepartureCase& param = GetParam();
  DriverMachine test;
  test.RunClean([&] {
    tk::Application application(test.machine);
    GatedSession session(test, application);
    tk::DeviceNode& node = *session.port->Node();
    DEVICE_CONTEXT& context = session.Context();
    std::vector<tk::Overlapped> inFlight = session.IssueOnEach({0, 0, 1, 2});
    ASSERT_EQ(context.OutstandingIo, 5);

    if (param.departure == Departure::Unplug) {
      session.port->Unplug();
      test.pnp.WaitUntilIdle();
    } else {
      EXPECT_EQ(test.pnp.SurpriseRemove(node), STATUS_SUCCESS);
    }

    EXPECT_EQ(node.state, tk::DeviceNodeState::SurpriseRemoved);
    EXPECT_EQ(context.PnpState, StateSurpriseRemoved);
    for (std::size_t i = 0; i < inFlight.size(); ++i) {
      tk::IoResult result = application.Wait(inFlight[i]);
      EXPECT_EQ(result.status, param.status) << "request " << i;
      EXPECT_EQ(result.information, 0u) << "request " << i;
    }
    EXPECT_EQ(context.OutstandingIo, 1);
    session.Close();
    test.pnp.HandlesClosed();
    test.pnp.WaitUntilIdle();
    EXPECT_EQ(node.state, tk::DeviceNodeState::Removed);
  });
}

INSTANTIATE_TEST_SUITE_P(
    Departures, SurpriseRemovalWithWorkInFlight,
    ::testing::Values(
        DepartureCase{"Unplugged", Departure::Unplug, STATUS_DEVICE_NOT_CONNECTED},
        DepartureCase{"PipesAbortedByTheDriver", Departure::SurpriseRemoval, STATUS_CANCELLED}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Transfers on the default device across a stop query and a surprise removal ---------

// The query waits for a read in flight; what arrives meanwhile is refused.
TEST(StopQuery, WaitsForATransferInFlightAndRefusesNewOnes) {
  DriverMachine test;
  test.RunClean([&] {
    tk::usb::DefaultDevice model = tk::usb::MakeDefaultDevice();
    tk::usb::InterruptEvents& events = *model.events;
    tk::usb::HubPort& port = test.Plug(std::move(model.device));
    tk::DeviceNode& node = *port.Node();
    ASSERT_EQ(test.pnp.Start(node), STATUS_SUCCESS);
    tk::Application application(test.machine);
    std::u16string link = OnlyLink(application);
    tk::Handle interrupt = application.Open(link + PipeNameOf(2)).handle;
    tk::Handle bulk = application.Open(link + PipeNameOf(0)).handle;
    std::uint8_t report[16];
    tk::Overlapped read = application.ReadAsync(interrupt, report, sizeof report);

    CallFromAnotherContext query(test.machine, [&] { return test.pnp.QueryStop(node); });
    SleepFor(kMillisecond);
    EXPECT_FALSE(query.Returned());
    EXPECT_EQ(ContextOf(port).PnpState, StatePendingStop);
    EXPECT_EQ(application.Read(bulk, report, sizeof report).status, STATUS_INVALID_DEVICE_STATE);
    events.Raise({1, 2, 3, 4});
    EXPECT_EQ(application.Wait(read).status, STATUS_SUCCESS);
    SleepFor(kMillisecond);

    ASSERT_TRUE(query.Returned());
    EXPECT_EQ(query.Status(), STATUS_SUCCESS);
    EXPECT_EQ(test.pnp.CancelStop(node), STATUS_SUCCESS);
    EXPECT_EQ(ContextOf(port).PnpState, StateWorking);
    application.Close(interrupt);
    application.Close(bulk);
    test.pnp.SurpriseRemove(node);
  });
}

// A read that the device never answers would hold the query for ever: after the bounded wait
// the pipes are aborted, the read ends, and the query goes down. The handle keeps its marker
// and its pipe works again once the query is cancelled.
TEST(StopQuery, AbortsATransferThatNeverEndsAfterTheBoundedWait) {
  DriverMachine test;
  test.RunClean([&] {
    StartedDevice device(test);
    tk::DeviceNode& node = *device.port->Node();
    tk::Application& application = device.application;
    std::uint8_t buffer[64] = {};
    tk::Overlapped stuck = application.ReadAsync(device.in, buffer, sizeof buffer);
    const std::int64_t start = test.machine.Clock().Now();

    EXPECT_EQ(test.pnp.QueryStop(node), STATUS_SUCCESS);

    EXPECT_GE(test.machine.Clock().Now() - start, 5 * kSecond);
    ASSERT_TRUE(stuck->Done());
    EXPECT_FALSE(NT_SUCCESS(stuck->Result().status));
    EXPECT_EQ(device.Context().PipeOpenFlags[0], 1);
    EXPECT_EQ(test.pnp.CancelStop(node), STATUS_SUCCESS);
    ASSERT_EQ(application.Write(device.out, buffer, sizeof buffer).status, STATUS_SUCCESS);
    EXPECT_EQ(application.Read(device.in, buffer, sizeof buffer).information, sizeof buffer);
    device.Close();
    test.pnp.SurpriseRemove(node);
  });
}

// Work that not even the abort ends (a control request on the default pipe that the device
// never answers) makes the query fail, and the device goes back to work.
TEST(StopQuery, FailsWhenTheWorkInFlightDoesNotDrain) {
  DriverMachine test;
  test.RunClean([&] {
    tk::usb::HubPort& port = test.PlugDefault();
    tk::DeviceNode& node = *port.Node();
    tk::Application application(test.machine);
    tk::Handle pipe = application.Open(OnlyLink(application) + PipeNameOf(1)).handle;
    port.Device().Script(tk::usb::UsbDevice::kControlEndpoint).Then(ScriptedAnswer::NeverAnswer());
    std::optional<NTSTATUS> reset;
    test.machine.Spawn("reset", [&] {
      reset = application.DeviceIoControl(pipe, IOCTL_RESET_PIPE, nullptr, 0, nullptr, 0).status;
    });
    SleepFor(kMillisecond);

    EXPECT_EQ(test.pnp.QueryStop(node), STATUS_DEVICE_BUSY);

    EXPECT_EQ(ContextOf(port).PnpState, StateWorking);
    EXPECT_FALSE(reset.has_value());
    EXPECT_EQ(test.pnp.CancelStop(node), STATUS_SUCCESS);
    port.Unplug();
    SleepFor(kMillisecond);
    EXPECT_TRUE(reset.has_value());
    application.Close(pipe);
    test.pnp.HandlesClosed();
    test.pnp.WaitUntilIdle();
  });
}

// The surprise removal aborts the open pipes, which ends a read the device would never
// answer; the removal that follows once the handle is closed does not withdraw again.
TEST(SurpriseRemoval, EndsATransferInFlightThroughTheAbortOfItsPipe) {
  DriverMachine test;
  test.RunClean([&] {
    tk::usb::HubPort& port = test.PlugDefault();
    tk::DeviceNode& node = *port.Node();
    tk::Application application(test.machine);
    tk::Handle in = application.Open(OnlyLink(application) + PipeNameOf(0)).handle;
    std::uint8_t buffer[64];
    tk::Overlapped stuck = application.ReadAsync(in, buffer, sizeof buffer);

    EXPECT_EQ(test.pnp.SurpriseRemove(node), STATUS_SUCCESS);

    EXPECT_FALSE(NT_SUCCESS(application.Wait(stuck).status));
    EXPECT_EQ(ContextOf(port).PnpState, StateSurpriseRemoved);
    EXPECT_EQ(ContextOf(port).PipeOpenFlags[0], 0);
    application.Close(in);
    test.pnp.HandlesClosed();
    test.pnp.WaitUntilIdle();
    EXPECT_EQ(node.state, tk::DeviceNodeState::Removed);
  });
}

// ---- A surprise removal of a device that is still attached ---------------------------------

// The hub reported the device failed: it is still on the bus and would hold what it was given
// for ever, so nothing but the removal's abort ends a read there, and nothing may stay after it.
// A read that has not ended a good while after the surprise removal is left at the bus: it is
// cancelled, so that the run can end, and reported.
std::string ReadLeftAtTheBus(tk::Application& application, const tk::Overlapped& read) {
  SleepFor(10 * kMillisecond);
  if (read->Done())
    return {};
  application.Cancel(read);
  application.Wait(read);
  return "a read stayed at the bus after the surprise removal";
}

// Two handles on one pipe, the first closed: the other's read is ended all the same.
TEST(SurpriseRemovalOfAnAttachedDevice, EndsAReadOnAPipeWithTwoHandlesOneClosed) {
  DriverMachine test;
  test.RunClean([&] {
    tk::Application application(test.machine);
    GatedSession session(test, application);
    tk::Handle second = application.Open(OnlyLink(application) + PipeNameOf(0)).handle;
    application.Close(second);
    std::vector<tk::Overlapped> inFlight = session.IssueOnEach({0});

    session.port->ReportFailed();
    test.pnp.WaitUntilIdle();

    EXPECT_EQ(session.Context().PnpState, StateSurpriseRemoved);
    EXPECT_EQ(ReadLeftAtTheBus(application, inFlight[0]), "");
    EXPECT_EQ(inFlight[0]->Result().status, STATUS_CANCELLED);
    EXPECT_EQ(session.Context().OutstandingIo, 1);
    session.Close();
    test.pnp.HandlesClosed();
    test.pnp.WaitUntilIdle();
  });
}

// A read issued while the surprise removal runs: refused, or ended by it, on every seed, and
// above all on those where the read passed the state test before the removal and reaches the
// bus after its abort.
TEST(SurpriseRemovalOfAnAttachedDevice, EndsAReadThatRacesIt) {
  support::ForEachSeed({1, 200}, [&](std::uint64_t seed) {
    DriverMachine test({.seed = seed});
    test.RunClean([&] {
      tk::Application application(test.machine);
      GatedSession session(test, application);
      std::vector<std::uint8_t> buffer(64);
      tk::Overlapped read;
      test.machine.Spawn("reader", [&] {
        SleepFor(static_cast<std::int64_t>(seed % 5) * 10 * kMicrosecond);
        read = application.ReadAsync(session.pipes[0], buffer.data(), 64);
      });

      session.port->ReportFailed();
      test.pnp.WaitUntilIdle();
      while (!read)
        SleepFor(kMicrosecond);

      EXPECT_EQ(ReadLeftAtTheBus(application, read), "");
      EXPECT_FALSE(NT_SUCCESS(read->Result().status));
      EXPECT_EQ(session.Context().OutstandingIo, 1);
      session.Close();
      test.pnp.HandlesClosed();
      test.pnp.WaitUntilIdle();
    });
  });
}

// Before Windows 2000 the removal of a device that went comes at once, its handles still open,
// and the application's requests go on reaching the driver until it has left the stack: a
// write and a control code sent again and again while the removal runs are each refused or
// served, on every seed, and none is inside the driver when the device object goes.
TEST(RemovalWithHandlesOpen, RefusesTheRequestsThatRaceIt) {
  support::ForEachSeed({1, 200}, [&](std::uint64_t seed) {
    DriverMachine test({.seed = seed, .kernelLevel = tk::KernelLevel::WindowsMe});
    test.RunClean([&] {
      tk::Application application(test.machine);
      GatedSession session(test, application);
      bool removed = false;
      std::uint8_t data[64] = {};
      test.machine.Spawn("writer", [&] {
        while (!removed) {
          application.Write(session.pipes[1], data, sizeof data);
          application.DeviceIoControl(session.device, IOCTL_RESET_PIPE, nullptr, 0, nullptr, 0);
        }
      });
      SleepFor(static_cast<std::int64_t>(seed % 4) * 10 * kMicrosecond);
      session.port->ReportFailed();
      test.pnp.WaitUntilIdle();
      EXPECT_EQ(session.port->Node()->state, tk::DeviceNodeState::Removed);
      removed = true;
      SleepFor(kMillisecond);
      session.Close();
    });
  });
}

} // namespace
} // namespace drivertest

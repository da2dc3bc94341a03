// The stop and the removals. The stop and removal queries wait for the work in flight before
// they go down: a reference the test takes with AddIoRef stands for that work; dropped soon, the
// query goes down at once after; still held after the first bounded wait (5 s), every pipe is
// aborted and the query waits once more; still held after the second, the query fails with
// STATUS_DEVICE_BUSY, never reaches the lower drivers, and the device goes back to work. The
// cancellations; the stop; and the removal: what it withdraws (the interface, its name, WMI, the
// open pipes) after a query, for a device never started, and not a second time after a surprise
// removal; the removal that 98 and Me send without a surprise removal, with handles open and
// reads in flight; and the PnP requests that arrive once the device is removed. (Transfers in flight
// across these requests are in requests_in_flight.cpp.)
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ex/fault.h"
#include "platform/ke/clock.h"
#include "platform/ke/trace.h"
#include "platform/wmi/registration.h"
#include "tests/driver/support/driver_machine.h"
#include "tests/driver/support/lower_driver.h"
#include "tests/driver/support/pnp_steps.h"
#include "tests/driver/support/take_down.h"
#include "tests/support/seeds.h"

namespace drivertest {
namespace {

// ---- The queries wait for the work in flight ---------------------------------------------------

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
  support::ForEachSeed({1, 48}, [&](std::uint64_t seed) {
    DriverMachine test({.seed = seed});
    test.RunClean([&] {
      tk::usb::HubPort& port = test.PlugDefault();
      tk::DeviceNode& node = *port.Node();
      tk::Application application(test.machine);
      const tk::Handle pipe = application.Open(OnlyLink(application) + PipeNameOf(0)).handle;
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
  });
}

// ---- The removal -------------------------------------------------------------------------------

struct Withdrawal {
  std::size_t interfaceStates; // IoSetDeviceInterfaceState: the disable
  std::size_t nameFrees;       // RtlFreeUnicodeString of the interface name
  std::size_t wmiControls;     // IoWMIRegistrationControl: the deregistration
  std::size_t aborts;          // abort-pipe requests of marked pipes
};

// A device brought to just before its removal, and what sends the removal.
struct Prepared {
  tk::usb::HubPort& port;
  std::function<void()> remove;
};

struct RemovalCase {
  const char* name;
  std::function<Prepared(DriverMachine&, tk::Application&, LowerDriver&)> prepare;
  Withdrawal duringRemoval;
};

class Removal : public ::testing::TestWithParam<RemovalCase> {};

TEST_P(Removal, WithdrawsTheDeviceOnceWhateverCameBefore) {
  const RemovalCase& param = GetParam();
  DriverMachine test;
  test.RunClean([&] {
    LowerDriver lower(test.pnp);
    tk::Application application(test.machine);
    Prepared prepared = param.prepare(test, application, lower);
    PDEVICE_OBJECT functional = prepared.port.PhysicalDevice()->AttachedDevice;
    const tk::Trace& trace = test.machine.Trace();
    const std::size_t from = trace.Lines().size();
    lower.ClearArrivals();

    prepared.remove();

    EXPECT_EQ(prepared.port.Node()->state, tk::DeviceNodeState::Removed);
    EXPECT_EQ(ServiceCallsSince(trace, from, "IoSetDeviceInterfaceState"), param.duringRemoval.interfaceStates);
    EXPECT_EQ(ServiceCallsSince(trace, from, "RtlFreeUnicodeString"), param.duringRemoval.nameFrees);
    EXPECT_EQ(ServiceCallsSince(trace, from, "IoWMIRegistrationControl"), param.duringRemoval.wmiControls);
    EXPECT_EQ(lower.InternalArrivals(IOCTL_INTERNAL_USB_SUBMIT_URB), param.duringRemoval.aborts);
    EXPECT_FALSE(test.machine.Component<tk::WmiRegistrations>().IsRegistered(functional));
    EXPECT_TRUE(application.EnumerateInterfaces(DEVICE_INTERFACE_GUID).empty());
  });
}

// Pipe 1 marked open, as a handle on it marks it, without a handle that would hold the removal.
void MarkPipeOneOpen(tk::usb::HubPort& port) {
  ASSERT_NE(ContextOf(port).PipeOpenFlags, nullptr);
  ContextOf(port).PipeOpenFlags[1] = 1;
}

// The abort fails, so that the marker stays for another withdrawal to abort again.
void FailNextAbort(LowerDriver& lower) {
  lower.AnswerNextInternal(IOCTL_INTERNAL_USB_SUBMIT_URB, [](PIRP irp) {
    auto* urb = static_cast<PURB>(IoGetCurrentIrpStackLocation(irp)->Parameters.Others.Argument1);
    EXPECT_EQ(urb->UrbHeader.Function, URB_FUNCTION_ABORT_PIPE);
    urb->UrbHeader.Status = USBD_STATUS_DEVICE_GONE;
    return std::optional<NTSTATUS>(STATUS_DEVICE_NOT_CONNECTED);
  });
}

INSTANTIATE_TEST_SUITE_P(
    Paths, Removal,
    ::testing::Values(
        RemovalCase{"AfterItsQuery",
                    [](DriverMachine& test, tk::Application&, LowerDriver&) -> Prepared {
                      tk::usb::HubPort& port = test.PlugDefault();
                      MarkPipeOneOpen(port);
                      EXPECT_EQ(test.pnp.QueryRemove(*port.Node()), STATUS_SUCCESS);
                      return {port, [&test, node = port.Node()] {
                                EXPECT_EQ(test.pnp.Remove(*node), STATUS_SUCCESS);
                              }};
                    },
                    {1, 1, 1, 1}},
        // The interface was never enabled: disabling it fails, and the removal goes on.
        RemovalCase{"OfADeviceNeverStarted",
                    [](DriverMachine& test, tk::Application&, LowerDriver&) -> Prepared {
                      tk::usb::HubPort& port = test.Plug(tk::usb::MakeDefaultDevice().device);
                      return {port, [&test, node = port.Node()] {
                                EXPECT_EQ(test.pnp.Remove(*node), STATUS_SUCCESS);
                              }};
                    },
                    {1, 1, 1, 0}},
        // A handle open across the surprise removal holds the removal until it is closed. The
        // surprise removal's abort of the marked pipe failed, and still no second one is sent.
        RemovalCase{"AfterASurpriseRemoval",
                    [](DriverMachine& test, tk::Application& application, LowerDriver& lower) -> Prepared {
                      tk::usb::HubPort& port = test.PlugDefault();
                      MarkPipeOneOpen(port);
                      tk::Handle device = application.Open(OnlyLink(application)).handle;
                      lower.ClearArrivals();
                      FailNextAbort(lower);
                      EXPECT_EQ(test.pnp.SurpriseRemove(*port.Node()), STATUS_SUCCESS);
                      EXPECT_EQ(lower.InternalArrivals(IOCTL_INTERNAL_USB_SUBMIT_URB), 1u);
                      EXPECT_EQ(ContextOf(port).PipeOpenFlags[1], 1) << "the failed abort's marker";
                      EXPECT_EQ(port.Node()->state, tk::DeviceNodeState::SurpriseRemoved);
                      EXPECT_NE(ContextOf(port).ConfigDescriptor, nullptr) << "kept for the removal";
                      EXPECT_NE(ContextOf(port).InterfaceInfo, nullptr) << "kept for the removal";
                      return {port, [&test, &application, device] {
                                application.Close(device);
                                test.pnp.WaitUntilIdle();
                              }};
                    },
                    {0, 0, 0, 0}}),
    [](const auto& info) { return std::string(info.param.name); });

// The request comes back to its sender, which frees it.
NTSTATUS NTAPI KeepRequest(PDEVICE_OBJECT, PIRP, PVOID) { return STATUS_MORE_PROCESSING_REQUIRED; }

// Once the removal has marked the device removed, every PnP request is completed at once with
// STATUS_DELETE_PENDING: no handler runs, nothing goes down, no reference is taken. Such a
// request is sent here while the removal itself is at the bottom of the stack.
TEST(RemovedDevice, FailsEveryPnpRequestWithDeletePending) {
  const UCHAR minors[] = {IRP_MN_START_DEVICE,      IRP_MN_QUERY_REMOVE_DEVICE,
                          IRP_MN_REMOVE_DEVICE,     IRP_MN_CANCEL_REMOVE_DEVICE,
                          IRP_MN_STOP_DEVICE,       IRP_MN_QUERY_STOP_DEVICE,
                          IRP_MN_CANCEL_STOP_DEVICE, IRP_MN_QUERY_CAPABILITIES,
                          IRP_MN_SURPRISE_REMOVAL,  IRP_MN_QUERY_DEVICE_RELATIONS};
  DriverMachine test;
  test.RunClean([&] {
    tk::usb::HubPort& port = test.PlugDefault();
    EXPECT_EQ(test.pnp.QueryRemove(*port.Node()), STATUS_SUCCESS);
    PDEVICE_OBJECT functional = port.PhysicalDevice()->AttachedDevice;
    LowerDriver lower(test.pnp);
    std::size_t sent = 0;
    lower.AnswerNextPnp(IRP_MN_REMOVE_DEVICE, [&](PIRP) {
      const auto& context = *static_cast<const DEVICE_CONTEXT*>(functional->DeviceExtension);
      EXPECT_EQ(context.PnpState, StateRemoved);
      EXPECT_EQ(context.OutstandingIo, 0);
      for (UCHAR minor : minors) {
        SCOPED_TRACE(::testing::Message() << "minor code 0x" << std::hex << int{minor});
        PIRP irp = IoAllocateIrp(functional->StackSize, FALSE);
        PIO_STACK_LOCATION location = IoGetNextIrpStackLocation(irp);
        location->MajorFunction = IRP_MJ_PNP;
        location->MinorFunction = minor;
        irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
        irp->IoStatus.Information = 0x1234;
        IoSetCompletionRoutine(irp, KeepRequest, nullptr, TRUE, TRUE, TRUE);

        EXPECT_EQ(IoCallDriver(functional, irp), STATUS_DELETE_PENDING);

        EXPECT_EQ(irp->IoStatus.Status, STATUS_DELETE_PENDING);
        EXPECT_EQ(irp->IoStatus.Information, 0u);
        EXPECT_EQ(context.OutstandingIo, 0);
        IoFreeIrp(irp);
        ++sent;
      }
      return std::optional<NTSTATUS>();
    });

    EXPECT_EQ(test.pnp.Remove(*port.Node()), STATUS_SUCCESS);

    EXPECT_EQ(sent, std::size(minors));
    EXPECT_EQ(lower.Arrivals().size(), 1u) << "only the removal itself reached the bottom";
  });
}

// Before Windows 2000 a device that leaves gets the removal alone, whatever handles are open
// and whatever is in flight: here the removal comes before the bus has failed anything (the
// PnP manager told first), or with the device unplugged. Every read ends, not as a success,
// the handles close, and the teardown finds nothing left behind.
struct LeavingCase {
  const char* what;
  bool unplug;
};

TEST(RemovalWithoutSurpriseRemoval, EndsEveryRequestInFlightAndLeaksNothing) {
  const LeavingCase leavings[] = {{"the removal before the bus fails anything", false},
                                  {"the device unplugged", true}};
  for (tk::KernelLevel level : {tk::KernelLevel::Windows98, tk::KernelLevel::WindowsMe}) {
    for (const LeavingCase& leaving : leavings) {
      SCOPED_TRACE(::testing::Message() << static_cast<int>(level) << ", " << leaving.what);
      support::ForEachSeed({1, 40}, [&](std::uint64_t seed) {
        DriverMachine test({.seed = seed, .kernelLevel = level});
        test.RunClean([&] {
          tk::usb::HubPort& port = test.PlugDefault();
          tk::DeviceNode& node = *port.Node();
          tk::Application application(test.machine);
          const std::u16string link = OnlyLink(application);
          tk::Handle device = application.Open(link).handle;
          tk::Handle in = application.Open(link + PipeNameOf(0)).handle;
          tk::Handle events = application.Open(link + PipeNameOf(2)).handle;
          std::vector<std::uint8_t> buffer(3 * 512);
          tk::Overlapped reads[] = {application.ReadAsync(in, buffer.data(), 512),
                                    application.ReadAsync(in, buffer.data() + 512, 512),
                                    application.ReadAsync(events, buffer.data() + 1024, 16)};
          if (leaving.unplug)
            port.Unplug();
          else
            test.pnp.ReportMissing(node);
          test.pnp.WaitUntilIdle();
          EXPECT_EQ(node.requests.back(),
                    std::make_pair(UCHAR{IRP_MN_REMOVE_DEVICE}, STATUS_SUCCESS));
          EXPECT_EQ(node.state, tk::DeviceNodeState::Removed);
          for (tk::Overlapped& read : reads) {
            tk::IoResult result = application.Wait(read);
            EXPECT_FALSE(NT_SUCCESS(result.status));
            EXPECT_EQ(result.information, 0u);
          }
          for (tk::Handle handle : {device, in, events})
            EXPECT_EQ(application.Close(handle), STATUS_SUCCESS);
          if (port.Connected())
            port.Unplug();
          test.pnp.WaitUntilIdle();
        });
      });
      if (HasFailure())
        return;
    }
  }
}

// ---- Cancellations and the stop ----------------------------------------------------------------

TEST(CancelStop, OutsideAPendingStopChangesNothing) {
  DriverMachine test;
  test.RunClean([&] {
    tk::usb::HubPort& port = test.PlugDefault();

    EXPECT_EQ(test.pnp.CancelStop(*port.Node()), STATUS_SUCCESS);

    EXPECT_EQ(ContextOf(port).PnpState, StateWorking);
    EXPECT_EQ(ContextOf(port).OutstandingIo, 1);
    test.pnp.SurpriseRemove(*port.Node());
  });
}

TEST(CancelRemove, ReturnsToTheStateBeforeTheQuery) {
  DriverMachine test;
  test.RunClean([&] {
    tk::usb::HubPort& port = test.PlugDefault();
    ASSERT_EQ(test.pnp.QueryRemove(*port.Node()), STATUS_SUCCESS);
    EXPECT_EQ(ContextOf(port).PnpState, StatePendingRemove);

    EXPECT_EQ(test.pnp.CancelRemove(*port.Node()), STATUS_SUCCESS);

    EXPECT_EQ(ContextOf(port).PnpState, StateWorking);
    EXPECT_EQ(ContextOf(port).OutstandingIo, 1);
    test.pnp.SurpriseRemove(*port.Node());
  });
}

// The PnP manager sends a cancellation once and a cancellation must not fail: when a driver
// below fails it, the device goes back to the state before the query all the same and takes
// requests again, and the cancellation is answered with success.
struct FailedCancelCase {
  const char* name;
  PnpStep query;
  PnpStep cancel;
  NTSTATUS lowerAnswer;
};

class FailedCancel : public ::testing::TestWithParam<FailedCancelCase> {};

TEST_P(FailedCancel, ReturnsTheDeviceToWorkAndSucceeds) {
  const FailedCancelCase& row = GetParam();
  DriverMachine test;
  test.RunClean([&] {
    tk::usb::HubPort& port = test.PlugDefault();
    tk::DeviceNode& node = *port.Node();
    ASSERT_EQ(SendStep(test, node, row.query), STATUS_SUCCESS);
    LowerDriver lower(test.pnp);
    lower.AnswerNextPnp(MinorOf(row.cancel), row.lowerAnswer);

    EXPECT_EQ(SendStep(test, node, row.cancel), STATUS_SUCCESS);

    EXPECT_EQ(lower.PnpArrivals(MinorOf(row.cancel)), 1u);
    EXPECT_EQ(ContextOf(port).PnpState, StateWorking);
    EXPECT_EQ(ContextOf(port).OutstandingIo, 1);
    tk::Application application(test.machine);
    tk::OpenResult open = application.Open(OnlyLink(application));
    EXPECT_EQ(open.status, STATUS_SUCCESS);
    if (NT_SUCCESS(open.status))
      application.Close(open.handle);
    test.pnp.SurpriseRemove(node);
  });
}

INSTANTIATE_TEST_SUITE_P(
    Cancellations, FailedCancel,
    ::testing::Values(
        FailedCancelCase{"StopUnsuccessful", PnpStep::QueryStop, PnpStep::CancelStop,
                         STATUS_UNSUCCESSFUL},
        FailedCancelCase{"StopNotSupported", PnpStep::QueryStop, PnpStep::CancelStop,
                         STATUS_NOT_SUPPORTED},
        FailedCancelCase{"RemoveUnsuccessful", PnpStep::QueryRemove, PnpStep::CancelRemove,
                         STATUS_UNSUCCESSFUL},
        FailedCancelCase{"RemoveDeviceBusy", PnpStep::QueryRemove, PnpStep::CancelRemove,
                         STATUS_DEVICE_BUSY}),
    [](const ::testing::TestParamInfo<FailedCancelCase>& info) { return info.param.name; });

// The stop releases the configuration even when the device cannot be deconfigured, and the
// next start builds it anew; a stop must not fail, so the drivers below see it succeeded.
TEST(Stop, ReleasesTheConfigurationEvenWhenDeconfiguringFails) {
  DriverMachine test;
  test.RunClean([&] {
    tk::usb::HubPort& port = test.PlugDefault();
    tk::DeviceNode& node = *port.Node();
    ASSERT_EQ(test.pnp.QueryStop(node), STATUS_SUCCESS);
    test.machine.Faults().FailNamedSite(tk::FaultSite::PoolAllocation, "DeconfigureDevice");
    std::optional<NTSTATUS> statusPassedDown;
    LowerDriver lower(test.pnp);
    lower.AnswerNextPnp(IRP_MN_STOP_DEVICE, [&](PIRP irp) -> std::optional<NTSTATUS> {
      statusPassedDown = irp->IoStatus.Status;
      return std::nullopt;
    });

    EXPECT_EQ(test.pnp.Stop(node), STATUS_SUCCESS);

    EXPECT_EQ(test.machine.Faults().Injected(tk::FaultSite::PoolAllocation), 1u);
    EXPECT_EQ(statusPassedDown, std::optional<NTSTATUS>(STATUS_SUCCESS));
    test.machine.Faults().Clear();
    DEVICE_CONTEXT& context = ContextOf(port);
    EXPECT_EQ(context.PnpState, StateStopped);
    EXPECT_EQ(context.ConfigDescriptor, nullptr);
    EXPECT_EQ(context.InterfaceInfo, nullptr);
    EXPECT_EQ(context.PipeOpenFlags, nullptr);
    ASSERT_TRUE(NT_SUCCESS(test.pnp.Start(node)));
    EXPECT_NE(context.InterfaceInfo, nullptr);
    EXPECT_EQ(context.PreviousPnpState, StateStopped);
    test.pnp.SurpriseRemove(node);
  });
}

} // namespace
} // namespace drivertest

// The device's life as the PnP manager leads it, with the verifier watching every call. Whole:
// the load and AddDevice, the start, the capability query, a rebalance's stop and restart, a
// removal query that is cancelled, the surprise removal with a handle still open, the removal
// once it is closed, and the unload with the last device, with nothing left behind. And in
// sequences: each row sends its requests through the PnP manager, with the lower drivers
// answering as the row says (the bus as usual where it says nothing), and checks after each
// call every request it sent, who completed it and with what status, and the driver's PnpState,
// PreviousPnpState and outstanding-I/O count. A removal deletes the record, so for a removal
// the record is read as the request passes to the bus.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "platform/ex/pool.h"
#include "platform/io/device_table.h"
#include "platform/io/io_manager.h"
#include "platform/wmi/registration.h"
#include "tests/driver/support/driver_machine.h"
#include "tests/driver/support/lower_driver.h"
#include "tests/driver/support/pnp_steps.h"
#include "tests/driver/support/take_down.h"
#include "tests/support/seeds.h"

namespace drivertest {
namespace {

// ---- One device from load to unload ------------------------------------------------------------

// What the record says after each step: the state, the state before it, the I/O count.
void ExpectAt(const char* step, const DEVICE_CONTEXT& context, PNP_STATE state, PNP_STATE previous) {
  SCOPED_TRACE(step);
  EXPECT_EQ(context.PnpState, state);
  EXPECT_EQ(context.PreviousPnpState, previous);
  EXPECT_EQ(context.OutstandingIo, 1) << "a reference outlived its request";
}

// The lower drivers as the machine has them: the bus answering at once, as usual, or pending
// its answers; a lower filter under the driver that pends them on their way down.
struct LowerCase {
  const char* name;
  tk::LowerPnpConfig lower;
};

void FromLoadToUnload(std::uint64_t seed, const tk::LowerPnpConfig& lower) {
  DriverMachine test({.seed = seed, .lowerPnp = lower});
  test.RunClean([&] {
    tk::usb::HubPort& port = test.Plug(tk::usb::MakeDefaultDevice().device);
    tk::DeviceNode& node = *port.Node();
    PDEVICE_OBJECT functional = tk::TopOfStack(port.PhysicalDevice());
    DEVICE_CONTEXT& context = ContextOf(port);
    const bool filtered = lower.filter == tk::LowerFilterUse::Inserted;
    EXPECT_EQ(context.LowerDevice, filtered ? port.PhysicalDevice()->AttachedDevice : port.PhysicalDevice())
        << "the driver sits on the filter, if there is one";
    tk::Application application(test.machine);
    tk::WmiRegistrations& wmi = test.machine.Component<tk::WmiRegistrations>();
    ASSERT_NE(test.pnp.FindDriver(u"Morvalquentis"), nullptr);
    ExpectAt("added", context, StateNotStarted, StateNotStarted);
    EXPECT_TRUE(wmi.IsRegistered(functional));
    EXPECT_TRUE(application.EnumerateInterfaces(DEVICE_INTERFACE_GUID).empty())
        << "the interface is enabled only by the start";

    ASSERT_EQ(test.pnp.Start(node), STATUS_SUCCESS);
    ExpectAt("started", context, StateWorking, StateNotStarted);
    ASSERT_EQ(application.EnumerateInterfaces(DEVICE_INTERFACE_GUID).size(), 1u);

    DEVICE_CAPABILITIES capabilities = tk::PnpManager::FreshCapabilities();
    EXPECT_EQ(test.pnp.QueryCapabilities(node, capabilities), STATUS_SUCCESS);
    EXPECT_EQ(capabilities.SurpriseRemovalOK, 1u);
    ExpectAt("capabilities", context, StateWorking, StateNotStarted);

    EXPECT_EQ(test.pnp.QueryStop(node), STATUS_SUCCESS);
    ExpectAt("stop queried", context, StatePendingStop, StateWorking);
    EXPECT_EQ(test.pnp.Stop(node), STATUS_SUCCESS);
    ExpectAt("stopped", context, StateStopped, StatePendingStop);
    EXPECT_EQ(context.ConfigDescriptor, nullptr);
    EXPECT_EQ(context.InterfaceInfo, nullptr);
    EXPECT_EQ(port.Device().configurationValue(), 0) << "the stop deconfigures the device";
    EXPECT_EQ(test.pnp.Start(node), STATUS_OBJECT_NAME_EXISTS);
    ExpectAt("restarted", context, StateWorking, StateStopped);
    EXPECT_NE(context.InterfaceInfo, nullptr);
    EXPECT_EQ(port.Device().configurationValue(), 1);

    EXPECT_EQ(test.pnp.QueryRemove(node), STATUS_SUCCESS);
    ExpectAt("removal queried", context, StatePendingRemove, StateWorking);
    EXPECT_EQ(test.pnp.CancelRemove(node), STATUS_SUCCESS);
    ExpectAt("removal cancelled", context, StateWorking, StateWorking);

    const std::u16string link = OnlyLink(application);
    tk::Handle device = application.Open(link).handle;
    tk::Handle pipe = application.Open(link + PipeNameOf(1)).handle;
    ASSERT_NE(device, 0u);
    ASSERT_NE(pipe, 0u);
    EXPECT_EQ(test.pnp.SurpriseRemove(node), STATUS_SUCCESS);
    ExpectAt("surprise removed", context, StateSurpriseRemoved, StateWorking);
    EXPECT_FALSE(wmi.IsRegistered(functional));
    EXPECT_TRUE(application.EnumerateInterfaces(DEVICE_INTERFACE_GUID).empty());
    EXPECT_EQ(node.state, tk::DeviceNodeState::SurpriseRemoved) << "the removal waits for the handles";

    application.Close(device);
    application.Close(pipe);
    test.pnp.WaitUntilIdle();
    EXPECT_EQ(node.state, tk::DeviceNodeState::Removed);
    const tk::DeviceRecord* record = test.machine.Component<tk::IoManager>().Devices().Find(functional);
    EXPECT_TRUE(record == nullptr || record->deleted) << "the device object outlived its removal";
    EXPECT_EQ(test.pnp.FindDriver(u"Morvalquentis"), nullptr) << "unloaded with its last device";
    EXPECT_EQ(test.machine.Pool().Usage(POOL_TAG).blocks, 0u);
  });
}

class LifecycleOverLowerDrivers : public ::testing::TestWithParam<LowerCase> {};

// Pended answers end where and when the seed says, so those rows run over seeds.
TEST_P(LifecycleOverLowerDrivers, FromLoadToUnloadThroughEveryPnpRequestLeavesNothingBehind) {
  const tk::LowerPnpConfig& lower = GetParam().lower;
  const bool pends = lower.bus != tk::PnpPending::Never || lower.filter == tk::LowerFilterUse::Inserted;
  support::ForEachSeed({1, pends ? 8u : 1u}, [&](std::uint64_t seed) { FromLoadToUnload(seed, lower); });
}

INSTANTIATE_TEST_SUITE_P(
    Lower, LifecycleOverLowerDrivers,
    ::testing::Values(
        LowerCase{"BusAnswersAtOnce", {}},
        LowerCase{"BusPendsEveryRequest", {.bus = tk::PnpPending::Always}},
        LowerCase{"FilterPendsEveryRequest",
                  {.filter = tk::LowerFilterUse::Inserted, .filterPending = tk::PnpPending::Always}},
        LowerCase{"FilterAndBusPendAsTheSeedChooses",
                  {.bus = tk::PnpPending::BySeed,
                   .filter = tk::LowerFilterUse::Inserted,
                   .filterPending = tk::PnpPending::BySeed}}),
    [](const auto& info) { return std::string(info.param.name); });

// Two devices of the one driver: the image stays loaded while either is there, and each has a
// record of its own.
TEST(Lifecycle, TwoDevicesShareOneLoadAndTheLastRemovalUnloads) {
  DriverMachine test;
  test.RunClean([&] {
    tk::Application application(test.machine);
    tk::usb::HubPort& first = test.PlugDefault();
    tk::usb::HubPort& second = test.PlugDefault();
    EXPECT_NE(&ContextOf(first), &ContextOf(second));
    EXPECT_EQ(application.EnumerateInterfaces(DEVICE_INTERFACE_GUID).size(), 2u);

    EXPECT_EQ(test.pnp.SurpriseRemove(*first.Node()), STATUS_SUCCESS);
    EXPECT_NE(test.pnp.FindDriver(u"Morvalquentis"), nullptr);
    EXPECT_EQ(ContextOf(second).PnpState, StateWorking);
    EXPECT_EQ(test.pnp.QueryRemove(*second.Node()), STATUS_SUCCESS);
    EXPECT_EQ(test.pnp.Remove(*second.Node()), STATUS_SUCCESS);
    EXPECT_EQ(test.pnp.FindDriver(u"Morvalquentis"), nullptr);
  });
}

// ---- PnP request sequences ---------------------------------------------------------------------

// Who completed a request: the driver without sending it down, the driver after the lower
// drivers had finished it, or the lower drivers.
enum class CompletedBy { Driver, DriverAfterLower, Lower };

const char* CompletedByName(CompletedBy by) {
  switch (by) {
  case CompletedBy::Driver:
    return "the driver";
  case CompletedBy::DriverAfterLower:
    return "the driver after the lower drivers";
  case CompletedBy::Lower:
    return "the lower drivers";
  }
  return "?";
}

struct Request {
  UCHAR minor;
  NTSTATUS status;
  CompletedBy completedBy;
};

struct Step {
  PnpStep call;
  // The lower drivers' answer to the call's request; the bus's own answer when empty.
  std::optional<NTSTATUS> lowerAnswer;
  std::vector<Request> requests;
  PNP_STATE state;
  PNP_STATE previous;
  LONG outstandingIo;
};

struct Row {
  const char* name;
  std::vector<Step> steps;
};

// The requests of one call that reached the bottom, matched to the requests the PnP manager
// sent in order of their minor codes.
CompletedBy WhoCompleted(UCHAR minor, const std::vector<Arrival>& arrivals, std::size_t& next) {
  for (; next < arrivals.size(); ++next) {
    const Arrival& arrival = arrivals[next];
    if (arrival.major != IRP_MJ_PNP || arrival.minor != minor)
      continue;
    ++next;
    return arrival.driverTakesItBack ? CompletedBy::DriverAfterLower : CompletedBy::Lower;
  }
  return CompletedBy::Driver;
}

void FollowRow(const Row& row, std::uint64_t seed, LowerAnswers answers) {
  DriverMachine test({.seed = seed});
  test.RunClean([&] {
    tk::usb::HubPort& port = test.Plug(tk::usb::MakeDefaultDevice().device);
    tk::DeviceNode& node = *port.Node();
    DEVICE_CONTEXT& context = ContextOf(port);
    LowerDriver lower(test.pnp, answers);
    for (std::size_t i = 0; i < row.steps.size(); ++i) {
      const Step& step = row.steps[i];
      SCOPED_TRACE(::testing::Message() << "step " << i + 1 << ", minor code 0x" << std::hex
                                        << int{MinorOf(step.call)});
      if (step.lowerAnswer)
        lower.AnswerNextPnp(MinorOf(step.call), *step.lowerAnswer);
      const std::size_t sentBefore = node.requests.size();
      lower.ClearArrivals();

      SendStep(test, node, step.call);

      ASSERT_EQ(node.requests.size() - sentBefore, step.requests.size()) << "requests sent";
      std::size_t nextArrival = 0;
      for (std::size_t r = 0; r < step.requests.size(); ++r) {
        const auto& [minor, status] = node.requests[sentBefore + r];
        EXPECT_EQ(minor, step.requests[r].minor);
        EXPECT_EQ(status, step.requests[r].status) << "status of request " << r + 1;
        CompletedBy by = WhoCompleted(minor, lower.Arrivals(), nextArrival);
        EXPECT_STREQ(CompletedByName(by), CompletedByName(step.requests[r].completedBy))
            << "who completed request " << r + 1;
      }
      if (node.state == tk::DeviceNodeState::Removed) {
        ASSERT_EQ(lower.PnpArrivals(IRP_MN_REMOVE_DEVICE), 1u);
        auto removal = std::find_if(lower.Arrivals().begin(), lower.Arrivals().end(),
                                    [](const Arrival& a) { return a.minor == IRP_MN_REMOVE_DEVICE; });
        EXPECT_EQ(removal->pnpStateAbove, step.state);
        EXPECT_EQ(removal->previousPnpStateAbove, step.previous);
        EXPECT_EQ(removal->outstandingIoAbove, step.outstandingIo);
        continue;
      }
      EXPECT_EQ(context.PnpState, step.state);
      EXPECT_EQ(context.PreviousPnpState, step.previous);
      EXPECT_EQ(context.OutstandingIo, step.outstandingIo);
    }
    if (node.state != tk::DeviceNodeState::Removed)
      TakeDown(test.pnp, port);
  });
}

// Each row with the lower drivers answering at once, and with them pending every PnP request
// and answering later: the driver waits where it forwarded a request to act after the lower
// drivers, returns STATUS_PENDING where it passed one on (the verifier checks every return),
// and ends in the same states. Where and when a pended answer comes is the seed's choice.
class PnpTransitions : public ::testing::TestWithParam<std::tuple<Row, LowerAnswers>> {};

TEST_P(PnpTransitions, FollowTheRequestsAndTheLowerDriversAnswers) {
  const auto& [row, answers] = GetParam();
  const support::SeedRange seeds = answers == LowerAnswers::AtOnce ? support::SeedRange{1, 1}
                                                                   : support::SeedRange{1, 8};
  support::ForEachSeed(seeds, [&](std::uint64_t seed) { FollowRow(row, seed, answers); });
}

constexpr NTSTATUS kRefused = STATUS_UNSUCCESSFUL;
constexpr NTSTATUS kNoResources = STATUS_INSUFFICIENT_RESOURCES;
constexpr CompletedBy kDriver = CompletedBy::Driver;
constexpr CompletedBy kAfterLower = CompletedBy::DriverAfterLower;
constexpr CompletedBy kLower = CompletedBy::Lower;

// Once a start has completed, the PnP manager asks the whole stack for the capabilities and
// for the device's state; the driver answers the first on the way back and passes the second.
const Request kCapabilitiesAfterStart{IRP_MN_QUERY_CAPABILITIES, STATUS_SUCCESS, kAfterLower};
const Request kStateAfterStart{IRP_MN_QUERY_PNP_DEVICE_STATE, STATUS_NOT_SUPPORTED, kLower};
const Step kStart{PnpStep::Start, {},
                  {{IRP_MN_START_DEVICE, STATUS_SUCCESS, kAfterLower}, kCapabilitiesAfterStart,
                   kStateAfterStart},
                  StateWorking, StateNotStarted, 1};
const Step kQueryStop{PnpStep::QueryStop, {}, {{IRP_MN_QUERY_STOP_DEVICE, STATUS_SUCCESS, kLower}},
                      StatePendingStop, StateWorking, 1};
const Step kQueryRemove{PnpStep::QueryRemove, {},
                        {{IRP_MN_QUERY_REMOVE_DEVICE, STATUS_SUCCESS, kLower}},
                        StatePendingRemove, StateWorking, 1};
const Step kStop{PnpStep::Stop, {}, {{IRP_MN_STOP_DEVICE, STATUS_SUCCESS, kLower}}, StateStopped,
                 StatePendingStop, 1};
// Surprise removal and the removal that follows at once without handles.
Step SurpriseRemoval() {
  return {PnpStep::SurpriseRemove, {},
          {{IRP_MN_SURPRISE_REMOVAL, STATUS_SUCCESS, kLower},
           {IRP_MN_REMOVE_DEVICE, STATUS_SUCCESS, kLower}},
          StateRemoved, StateSurpriseRemoved, 0};
}

INSTANTIATE_TEST_SUITE_P(
    Sequences, PnpTransitions,
    ::testing::Combine(::testing::Values(
        Row{"Start", {kStart}},
        Row{"StartFailedBelowThenRemoval",
            {{PnpStep::Start, kNoResources, {{IRP_MN_START_DEVICE, kNoResources, kAfterLower}},
              StateNotStarted, StateNotStarted, 1},
             {PnpStep::Remove, {}, {{IRP_MN_REMOVE_DEVICE, STATUS_SUCCESS, kLower}}, StateRemoved,
              StateNotStarted, 0}}},
        Row{"StopAndRestart",
            {kStart, kQueryStop, kStop,
             {PnpStep::Start, {},
              {{IRP_MN_START_DEVICE, STATUS_OBJECT_NAME_EXISTS, kAfterLower}, kCapabilitiesAfterStart,
               kStateAfterStart},
              StateWorking, StateStopped, 1}}},
        Row{"StopQueryCancelled",
            {kStart, kQueryStop,
             {PnpStep::CancelStop, {}, {{IRP_MN_CANCEL_STOP_DEVICE, STATUS_SUCCESS, kAfterLower}},
              StateWorking, StateWorking, 1}}},
        // A query that a lower driver failed leaves the driver pending until the cancellation
        // that the PnP manager sends after it.
        Row{"StopQueryFailedBelowThenCancelled",
            {kStart,
             {PnpStep::QueryStop, kRefused, {{IRP_MN_QUERY_STOP_DEVICE, kRefused, kLower}},
              StatePendingStop, StateWorking, 1},
             {PnpStep::CancelStop, {}, {{IRP_MN_CANCEL_STOP_DEVICE, STATUS_SUCCESS, kAfterLower}},
              StateWorking, StateWorking, 1}}},
        // A cancellation is sent once and must not fail: one that fails below ends the pending
        // state all the same and succeeds, and the next finds no pending stop.
        Row{"StopCancellationFailedBelowStillEndsTheStopPending",
            {kStart, kQueryStop,
             {PnpStep::CancelStop, kRefused, {{IRP_MN_CANCEL_STOP_DEVICE, STATUS_SUCCESS, kAfterLower}},
              StateWorking, StateWorking, 1},
             {PnpStep::CancelStop, {}, {{IRP_MN_CANCEL_STOP_DEVICE, STATUS_SUCCESS, kLower}},
              StateWorking, StateWorking, 1}}},
        Row{"StopCancellationWithoutAPendingStopGoesDown",
            {kStart,
             {PnpStep::CancelStop, {}, {{IRP_MN_CANCEL_STOP_DEVICE, STATUS_SUCCESS, kLower}},
              StateWorking, StateNotStarted, 1},
             {PnpStep::CancelStop, kRefused, {{IRP_MN_CANCEL_STOP_DEVICE, kRefused, kLower}},
              StateWorking, StateNotStarted, 1}}},
        Row{"RemovalQueryCancelled",
            {kStart, kQueryRemove,
             {PnpStep::CancelRemove, {}, {{IRP_MN_CANCEL_REMOVE_DEVICE, STATUS_SUCCESS, kAfterLower}},
              StateWorking, StateWorking, 1}}},
        Row{"RemovalCancellationFailedBelowStillEndsTheRemovalPending",
            {kStart, kQueryRemove,
             {PnpStep::CancelRemove, kRefused, {{IRP_MN_CANCEL_REMOVE_DEVICE, STATUS_SUCCESS, kAfterLower}},
              StateWorking, StateWorking, 1},
             {PnpStep::CancelRemove, {}, {{IRP_MN_CANCEL_REMOVE_DEVICE, STATUS_SUCCESS, kLower}},
              StateWorking, StateWorking, 1}}},
        // A cancellation restores the state before the query, whatever it was.
        Row{"RemovalQueryBeforeAnyStartCancelled",
            {{PnpStep::QueryRemove, {}, {{IRP_MN_QUERY_REMOVE_DEVICE, STATUS_SUCCESS, kLower}},
              StatePendingRemove, StateNotStarted, 1},
             {PnpStep::CancelRemove, {}, {{IRP_MN_CANCEL_REMOVE_DEVICE, STATUS_SUCCESS, kAfterLower}},
              StateNotStarted, StateNotStarted, 1}}},
        Row{"RemovalCancellationWithoutAPendingRemovalGoesDown",
            {{PnpStep::CancelRemove, {}, {{IRP_MN_CANCEL_REMOVE_DEVICE, STATUS_SUCCESS, kLower}},
              StateNotStarted, StateNotStarted, 1}}},
        Row{"RemovalAfterItsQuery",
            {kStart, kQueryRemove,
             {PnpStep::Remove, {}, {{IRP_MN_REMOVE_DEVICE, STATUS_SUCCESS, kLower}}, StateRemoved,
              StatePendingRemove, 0}}},
        Row{"RemovalOfADeviceNeverStarted",
            {{PnpStep::Remove, {}, {{IRP_MN_REMOVE_DEVICE, STATUS_SUCCESS, kLower}}, StateRemoved,
              StateNotStarted, 0}}},
        Row{"SurpriseRemovalOfAWorkingDevice", {kStart, SurpriseRemoval()}},
        Row{"SurpriseRemovalWhileAStopIsPending", {kStart, kQueryStop, SurpriseRemoval()}},
        Row{"SurpriseRemovalOfAStoppedDevice", {kStart, kQueryStop, kStop, SurpriseRemoval()}},
        Row{"CapabilitiesChangeNoState",
            {kStart,
             {PnpStep::Capabilities, {}, {{IRP_MN_QUERY_CAPABILITIES, STATUS_SUCCESS, kAfterLower}},
              StateWorking, StateNotStarted, 1},
             {PnpStep::Capabilities, kRefused, {{IRP_MN_QUERY_CAPABILITIES, kRefused, kAfterLower}},
              StateWorking, StateNotStarted, 1},
             {PnpStep::OldCapabilities, {}, {{IRP_MN_QUERY_CAPABILITIES, kRefused, kDriver}},
              StateWorking, StateNotStarted, 1}}},
        // Passed down untouched: the bus completes it with the status the PnP manager preset.
        Row{"UnhandledCodeGoesDownUntouched",
            {{PnpStep::QueryRelations, {}, {{IRP_MN_QUERY_DEVICE_RELATIONS, STATUS_NOT_SUPPORTED, kLower}},
              StateNotStarted, StateNotStarted, 1},
             {PnpStep::QueryRelations, STATUS_SUCCESS,
              {{IRP_MN_QUERY_DEVICE_RELATIONS, STATUS_SUCCESS, kLower}}, StateNotStarted,
              StateNotStarted, 1}}}),
                       ::testing::Values(LowerAnswers::AtOnce, LowerAnswers::Pended)),
    [](const auto& info) {
      return std::string(std::get<0>(info.param).name) +
             (std::get<1>(info.param) == LowerAnswers::Pended ? "PendedBelow" : "");
    });

} // namespace
} // namespace drivertest

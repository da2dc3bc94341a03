// The whole session with something from outside coming at one preemption point of its run: the
// device pulled out; the device reported failed while it stays on the bus, which brings a
// surprise removal of a device still attached (before Windows 2000, the removal at once with
// handles open); a rebalance (a stop query, the stop and a new start); a stop query that another
// driver vetoes. The first three also over lower drivers that pend the PnP requests, the unplug
// and the failure report also before Windows 2000, where the removal comes at once with handles
// open. A first run counts the session's preemption points, then one run per chosen point brings
// the event exactly there (tests/support/seeds.h says how the points are chosen:
// TK_POINTS=1-1000000000 runs every one). Wherever it comes the session runs to its end without a
// bug check or a deadlock, and the machine's teardown finds nothing left: every request ended,
// the removal came, the driver unloaded.
#include <gtest/gtest.h>

#include "platform/machine/machine.h"
#include "platform/pnp/pnp_manager.h"
#include "platform/usb/hub_port.h"
#include "platform/usb/usb_bus.h"
#include "tests/support/program_images.h"
#include "tests/support/seeds.h"
#include "tools/session_script.h"

namespace {

using tk::KernelLevel;
using tk::session::RunSession;
using tk::session::SessionOptions;
using tk::session::SessionResult;

// Points each case runs without TK_POINTS: a whole sweep of seeds shifts them over the rest.
constexpr std::uint64_t kSampledPoints = 10;

enum class Interruption { Unplug, ReportedFailed, Rebalance, VetoedStop };

struct InterruptionCase {
  const char* name;
  Interruption interruption;
  KernelLevel kernel;
  // The lower drivers: the bus answering at once, as usual, or lower drivers that pend.
  tk::LowerPnpConfig lower{};
};

// A lower filter and the bus that pend PnP requests as the seed chooses.
constexpr tk::LowerPnpConfig kPendingBelow{.bus = tk::PnpPending::BySeed,
                                           .filter = tk::LowerFilterUse::Inserted,
                                           .filterPending = tk::PnpPending::BySeed};

// What the PnP manager decides on its own thread, about the first device if it is in service.
void StopQuery(tk::PnpManager& pnp, tk::usb::HubPort& port, Interruption interruption) {
  tk::DeviceNode* node = port.Node();
  if (node == nullptr || node->missing || node->state != tk::DeviceNodeState::Started)
    return;
  if (interruption == Interruption::Rebalance) {
    pnp.Rebalance(*node);
    return;
  }
  pnp.QueryStop(*node);
  pnp.CancelStop(*node);
}

// The event, on a context of its own that runs at the chosen point.
void Interrupt(tk::Machine& machine, Interruption interruption) {
  const auto& ports = machine.Component<tk::usb::UsbBus>().Ports();
  if (ports.empty())
    return;
  tk::usb::HubPort& port = *ports.front();
  // The session makes its own requests of the device until it has started (the start, and the
  // removal of a device that did not start): the event comes once the device is in service.
  if (port.Node() == nullptr || port.Node()->state == tk::DeviceNodeState::Added)
    return;
  switch (interruption) {
  case Interruption::Unplug:
    port.Unplug();
    return;
  case Interruption::ReportedFailed:
    port.ReportFailed();
    return;
  case Interruption::Rebalance:
  case Interruption::VetoedStop: {
    tk::PnpManager& pnp = machine.Component<tk::PnpManager>();
    pnp.Post([&pnp, &port, interruption] { StopQuery(pnp, port, interruption); });
    return;
  }
  }
}

SessionOptions Options(const InterruptionCase& param) {
  SessionOptions options;
  options.seed = support::TheSeed();
  options.kernel = param.kernel;
  options.driverImage = TK_DRIVER_IMAGE;
  options.lowerPnp = param.lower;
  // One mapping of the image for the program's thousands of sessions (program_images.h).
  options.images = &support::ProgramImages();
  return options;
}

class InterruptedSession : public ::testing::TestWithParam<InterruptionCase> {};

TEST_P(InterruptedSession, EndsCleanlyWhereverTheEventComes) {
  const InterruptionCase& param = GetParam();
  const SessionResult whole = RunSession(Options(param));
  ASSERT_TRUE(whole.Passed()) << whole.output;
  support::ForEachPoint(support::TheSeed(), whole.preemptionPoints, kSampledPoints, [&](std::uint64_t point) {
    SCOPED_TRACE(::testing::Message() << "the event at preemption point " << point << " of "
                                      << whole.preemptionPoints);
    SessionOptions options = Options(param);
    bool came = false;
    options.prepareMachine = [&](tk::Machine& machine) {
      machine.Scheduler().SpawnAtPreemptionPoint(point, {.name = "interruption"}, [&machine, &came, &param] {
        came = true;
        Interrupt(machine, param.interruption);
      });
    };
    SessionResult result = RunSession(options);
    // The runs are the same up to the point, so the event always comes.
    EXPECT_TRUE(came);
    EXPECT_TRUE(result.run.Completed()) << result.output;
    EXPECT_TRUE(result.teardown.Completed()) << result.teardown.Describe() << "\n" << result.output;
  });
}

INSTANTIATE_TEST_SUITE_P(
    Events, InterruptedSession,
    ::testing::Values(InterruptionCase{"UnplugXp", Interruption::Unplug, KernelLevel::WindowsXp},
                      InterruptionCase{"Unplug98", Interruption::Unplug, KernelLevel::Windows98},
                      InterruptionCase{"ReportedFailedXp", Interruption::ReportedFailed,
                                       KernelLevel::WindowsXp},
                      InterruptionCase{"ReportedFailedMe", Interruption::ReportedFailed,
                                       KernelLevel::WindowsMe},
                      InterruptionCase{"RebalanceXp", Interruption::Rebalance, KernelLevel::WindowsXp},
                      InterruptionCase{"VetoedStop2000", Interruption::VetoedStop,
                                       KernelLevel::Windows2000},
                      InterruptionCase{"UnplugXpPendingBelow", Interruption::Unplug,
                                       KernelLevel::WindowsXp, kPendingBelow},
                      InterruptionCase{"Unplug98PendingBelow", Interruption::Unplug,
                                       KernelLevel::Windows98, kPendingBelow},
                      InterruptionCase{"ReportedFailedXpPendingBelow", Interruption::ReportedFailed,
                                       KernelLevel::WindowsXp, kPendingBelow},
                      InterruptionCase{"ReportedFailedMePendingBelow", Interruption::ReportedFailed,
                                       KernelLevel::WindowsMe, kPendingBelow},
                      InterruptionCase{"RebalanceXpPendingBelow", Interruption::Rebalance,
                                       KernelLevel::WindowsXp, kPendingBelow}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace

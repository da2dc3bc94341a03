// The PnP manager on the fixture driver: the request sequences a device goes through, what each
// request looks like when it arrives, the removal that waits for the last handle, and the
// verifier's AddDevice and removal rules.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/io/application.h"
#include "platform/io/io_exports.h"
#include "platform/ke/context.h"
#include "platform/ke/scheduler.h"
#include "platform/ke/services.h"
#include "platform/machine/machine.h"
#include "platform/pnp/bus_device.h"
#include "platform/pnp/pnp_manager.h"
#include "platform/rtl/registry.h"
#include "support/pnp_fixture_driver.h"
#include "tests/support/expect.h"
#include "wdm/wdm.h"

namespace {

using tk::DeviceNode;
using tk::DeviceNodeState;
namespace fixture = tk::fixture;

// The bus's part of a device, recording on which context and at which IRQL each PnP request
// reached the bottom of the stack.
class RecordingBus final : public tk::BusDevice {
 public:
  struct Arrival {
    std::string what;
    tk::ContextKind kind;
    tk::Irql irql;
  };

  // Records the arrival first, then runs the hook while the start request is still on its way, and
  // only then returns the status that decides the start. startStatus holds for every start until a
  // test changes it.
  NTSTATUS StartDevice(PDEVICE_OBJECT) override {
    Record("start");
    if (duringStart)
      duringStart();
    return startStatus;
  }
  void StopDevice(PDEVICE_OBJECT) override { Record("stop"); }
  void SurpriseRemoval(PDEVICE_OBJECT) override { Record("surprise removal"); }
  void RemoveDevice(PDEVICE_OBJECT) override { Record("remove"); }
  void QueryCapabilities(PDEVICE_OBJECT, DEVICE_CAPABILITIES& capabilities) override {
    Record("capabilities");
    // The test that looks for this value does not set D1Latency in its description, so a 77 in the
    // answer shows that the bus device was asked.
    capabilities.D1Latency = 77;
  }

  std::vector<std::string> What() const {
    std::vector<std::string> what;
    for (const Arrival& arrival : arrivals)
      what.push_back(arrival.what);
    return what;
  }

  std::vector<Arrival> arrivals;
  NTSTATUS startStatus = STATUS_SUCCESS;
  std::function<void()> duringStart;

 private:
  // Has to be called on the context that delivers the request, since kind and IRQL are taken from
  // the current context.
  void Record(const char* what) {
    tk::Context& context = tk::CurrentContext();
    arrivals.push_back({what, context.Kind(), context.CurrentIrql()});
  }
};

class PnpManagerTest : public ::testing::Test {
 protected:
  tk::PnpManager& Pnp() { return machine_.Component<tk::PnpManager>(); }
  tk::Registry& Registry() { return machine_.Component<tk::Registry>(); }

  tk::DeviceDescription Description(std::u16string instance = u"ROOT\\FIXTURE\\0000") {
    tk::DeviceDescription description = fixture::Description(std::move(instance));
    // Only the address is stored, so bus_ has to be there as long as the device may still send it
    // requests. Devices made here share it, so its list mixes their arrivals.
    description.busDevice = &bus_;
    return description;
  }

  // The ASSERT leaves this helper, not the test, and an ASSERT inside the body likewise leaves
  // only the body; the test then goes on to its teardown.
  void InMachine(const std::function<void()>& body) { ASSERT_TRUE(tk::RanToCompletion(machine_.Run(body))); }
  // Tearing down here turns a leak into a test failure; left to the machine's destructor it would
  // abort the process.
  void ExpectCleanTearDown() { EXPECT_TRUE(tk::RanToCompletion(machine_.TearDown())); }

  tk::Machine machine_;
  RecordingBus bus_;
};

// Drops the statuses and keeps the order in which the node's requests were sent; a test that needs
// a status reads node.requests itself.
std::vector<UCHAR> Minors(const DeviceNode& node) {
  std::vector<UCHAR> minors;
  for (const auto& [minor, status] : node.requests)
    minors.push_back(minor);
  return minors;
}

TEST_F(PnpManagerTest, ALifeInTheOrdersThePlatformSendsRequests) {
  // Filled inside the run, because the records live in the driver and go with it when the last
  // device is removed; compared after the run.
  std::vector<fixture::Seen> seen;
  InMachine([&] {
    DeviceNode& node = Pnp().Plug(Description());
    // A second device keeps the driver loaded, so its records can be read at the end.
    DeviceNode& other = Pnp().Plug(Description(u"ROOT\\FIXTURE\\0001"));
    ASSERT_EQ(node.state, DeviceNodeState::Added) << node.loadError;
    EXPECT_EQ(Pnp().Start(node), STATUS_SUCCESS);
    DEVICE_CAPABILITIES capabilities = tk::PnpManager::FreshCapabilities();
    EXPECT_EQ(Pnp().QueryCapabilities(node, capabilities), STATUS_SUCCESS);
    EXPECT_EQ(Pnp().QueryStop(node), STATUS_SUCCESS);
    EXPECT_EQ(node.state, DeviceNodeState::StopPending);
    EXPECT_EQ(Pnp().CancelStop(node), STATUS_SUCCESS);
    EXPECT_EQ(node.state, DeviceNodeState::Started);
    // Rebalance is a whole stop and restart: query stop, stop, start. That start brings its own
    // capability and device state queries, as the first did.
    EXPECT_EQ(Pnp().Rebalance(node), STATUS_SUCCESS);
    EXPECT_EQ(Pnp().QueryRemove(node), STATUS_SUCCESS);
    EXPECT_EQ(node.state, DeviceNodeState::RemovePending);
    EXPECT_EQ(Pnp().CancelRemove(node), STATUS_SUCCESS);
    EXPECT_EQ(node.state, DeviceNodeState::Started);
    EXPECT_EQ(Pnp().QueryRemove(node), STATUS_SUCCESS);
    EXPECT_EQ(Pnp().Remove(node), STATUS_SUCCESS);
    EXPECT_EQ(node.state, DeviceNodeState::Removed);
    // The bus alone is asked for the capabilities as the device arrives; the whole stack after
    // each start has completed, with the device state query behind.
    EXPECT_EQ(Minors(node), (std::vector<UCHAR>{
                                IRP_MN_QUERY_CAPABILITIES, IRP_MN_START_DEVICE,
                                IRP_MN_QUERY_CAPABILITIES, IRP_MN_QUERY_PNP_DEVICE_STATE,
                                IRP_MN_QUERY_CAPABILITIES,
                                IRP_MN_QUERY_STOP_DEVICE, IRP_MN_CANCEL_STOP_DEVICE,
                                IRP_MN_QUERY_STOP_DEVICE, IRP_MN_STOP_DEVICE, IRP_MN_START_DEVICE,
                                IRP_MN_QUERY_CAPABILITIES, IRP_MN_QUERY_PNP_DEVICE_STATE,
                                IRP_MN_QUERY_REMOVE_DEVICE, IRP_MN_CANCEL_REMOVE_DEVICE,
                                IRP_MN_QUERY_REMOVE_DEVICE, IRP_MN_REMOVE_DEVICE}));
    // The device of `node` is gone by now, but `other` still holds the driver loaded. SeenRequests
    // has to come before the removal of `other`, which unloads the driver together with its
    // records.
    tk::LoadedDriver* driver = Pnp().FindDriver(fixture::kService);
    ASSERT_NE(driver, nullptr);
    seen = fixture::SeenRequests(*driver);
    EXPECT_EQ(Pnp().QueryRemove(other), STATUS_SUCCESS);
    EXPECT_EQ(Pnp().Remove(other), STATUS_SUCCESS);
    EXPECT_EQ(Pnp().FindDriver(fixture::kService), nullptr) << "unloaded with its last device";
  });
  // Every request but the one of the arrival, which came before the driver did.
  ASSERT_EQ(seen.size(), 15u);
  // The node was sent 16 requests, the first of them to the bus alone, which leaves 15. The driver
  // must see each with STATUS_NOT_SUPPORTED preset, the status it comes back with if nobody
  // handles it.
  for (const fixture::Seen& request : seen) {
    SCOPED_TRACE(static_cast<int>(request.minorFunction));
    EXPECT_EQ(request.statusOnArrival, STATUS_NOT_SUPPORTED);
    EXPECT_EQ(request.irql, PASSIVE_LEVEL);
  }
  // RecordingBus overrides nothing for the stop, remove and state queries or the cancels, so they
  // leave no entry. The first two entries are the arrivals of the two devices; the two "remove"
  // entries at the end are again one for each.
  EXPECT_EQ(bus_.What(), (std::vector<std::string>{"capabilities", "capabilities", "start",
                                                   "capabilities", "capabilities", "stop", "start",
                                                   "capabilities", "remove", "remove"}));
  for (const RecordingBus::Arrival& arrival : bus_.arrivals)
    EXPECT_EQ(arrival.kind, tk::ContextKind::System) << arrival.what;
  ExpectCleanTearDown();
}

TEST_F(PnpManagerTest, CapabilitiesComeFromTheDescriptionWithTheRequestersSizeAndVersion) {
  tk::DeviceDescription description = Description();
  description.capabilities.Size = 1; // not what the requester's structure says
  description.capabilities.Removable = 1;
  description.capabilities.DeviceState[PowerSystemSleeping3] = PowerDeviceD2;
  description.capabilities.SystemWake = PowerSystemSleeping3;
  InMachine([&] {
    DeviceNode& node = Pnp().Plug(description);
    ASSERT_EQ(Pnp().Start(node), STATUS_SUCCESS);
    // FreshCapabilities fills in the requester's own Size and Version. The answer must keep those
    // and take the rest from the description, so the Size of 1 set above may not appear.
    DEVICE_CAPABILITIES capabilities = tk::PnpManager::FreshCapabilities();
    ASSERT_EQ(Pnp().QueryCapabilities(node, capabilities), STATUS_SUCCESS);
    EXPECT_EQ(capabilities.Size, sizeof(DEVICE_CAPABILITIES));
    EXPECT_EQ(capabilities.Version, 1);
    EXPECT_EQ(capabilities.Removable, 1u);
    EXPECT_EQ(capabilities.DeviceState[PowerSystemSleeping3], PowerDeviceD2);
    EXPECT_EQ(capabilities.SystemWake, PowerSystemSleeping3);
    EXPECT_EQ(capabilities.D1Latency, 77u) << "the bus device's own part";
    EXPECT_EQ(node.capabilities.SystemWake, PowerSystemSleeping3);
    ASSERT_EQ(Pnp().SurpriseRemove(node), STATUS_SUCCESS);
  });
  ExpectCleanTearDown();
}

TEST_F(PnpManagerTest, ARefusedStopQueryIsCancelledAndTheDeviceStaysStarted) {
  // The faults have to be in the registry before Plug, which loads the driver.
  fixture::SetFaults(Registry(), fixture::kFailQueryStop);
  InMachine([&] {
    DeviceNode& node = Pnp().Plug(Description());
    ASSERT_EQ(Pnp().Start(node), STATUS_SUCCESS);
    // A veto is no error to the caller: Rebalance sends the cancel, leaves the device running and
    // still returns STATUS_SUCCESS.
    EXPECT_EQ(Pnp().Rebalance(node), STATUS_SUCCESS);
    EXPECT_EQ(node.state, DeviceNodeState::Started);
    // Four requests belong to the arrival and the start: the bus's capability query, the start,
    // the stack's capability query and the state query. Entries 4 and 5 are the refused query and
    // its cancel, and no stop follows.
    ASSERT_EQ(node.requests.size(), 6u);
    EXPECT_EQ(node.requests[4], std::make_pair(UCHAR{IRP_MN_QUERY_STOP_DEVICE}, STATUS_DEVICE_BUSY));
    EXPECT_EQ(node.requests[5].first, IRP_MN_CANCEL_STOP_DEVICE);
    ASSERT_EQ(Pnp().SurpriseRemove(node), STATUS_SUCCESS);
  });
  ExpectCleanTearDown();
}

// A lower filter under the driver, and a bus, that pend the PnP requests or not: every request
// still reaches the bus and comes back with its status, one the filter fails itself (a stop
// query it vetoes) never reaches the bus and is cancelled, and the filter leaves the stack with
// the driver at the removal.
TEST(PnpManagerLowerDrivers, AFilterCarriesEveryRequestDownAndItsVetoIsCancelled) {
  // The expected lists are the same for the three ways, since pending may change when a request
  // completes but not which requests are sent or in what order.
  for (tk::PnpPending pending : {tk::PnpPending::Never, tk::PnpPending::Always, tk::PnpPending::BySeed}) {
    SCOPED_TRACE(::testing::Message() << "pending " << static_cast<int>(pending));
    tk::Machine machine({.lowerPnp = {.bus = pending,
                                      .filter = tk::LowerFilterUse::Inserted,
                                      .filterPending = pending}});
    RecordingBus bus;
    tk::PnpManager& pnp = machine.Component<tk::PnpManager>();
    ASSERT_TRUE(tk::RanToCompletion(machine.Run([&] {
      tk::DeviceDescription description = fixture::Description();
      description.busDevice = &bus;
      DeviceNode& node = pnp.Plug(description);
      ASSERT_EQ(node.state, DeviceNodeState::Added) << node.loadError;
      // AttachedDevice leads one step up the stack: from the bus's device to the filter, and from
      // the filter to the fixture's own device.
      PDEVICE_OBJECT filter = node.physicalDevice->AttachedDevice;
      ASSERT_EQ(filter->DriverObject, pnp.Filter()->DriverObject());
      ASSERT_NE(filter->AttachedDevice, nullptr) << "the driver sits on the filter";
      EXPECT_EQ(pnp.Start(node), STATUS_SUCCESS);
      // FailNext holds for one request only. The first Rebalance meets the veto and ends with a
      // cancel; the second, with the same call, goes through stop and start.
      pnp.Filter()->FailNext(IRP_MN_QUERY_STOP_DEVICE, STATUS_DEVICE_BUSY);
      EXPECT_EQ(pnp.Rebalance(node), STATUS_SUCCESS);
      EXPECT_EQ(node.state, DeviceNodeState::Started);
      EXPECT_EQ(pnp.Rebalance(node), STATUS_SUCCESS);
      EXPECT_EQ(pnp.QueryRemove(node), STATUS_SUCCESS);
      EXPECT_EQ(pnp.Remove(node), STATUS_SUCCESS);
      EXPECT_EQ(node.state, DeviceNodeState::Removed);
      EXPECT_EQ(Minors(node), (std::vector<UCHAR>{
                                  IRP_MN_QUERY_CAPABILITIES, IRP_MN_START_DEVICE,
                                  IRP_MN_QUERY_CAPABILITIES, IRP_MN_QUERY_PNP_DEVICE_STATE,
                                  IRP_MN_QUERY_STOP_DEVICE, IRP_MN_CANCEL_STOP_DEVICE,
                                  IRP_MN_QUERY_STOP_DEVICE, IRP_MN_STOP_DEVICE, IRP_MN_START_DEVICE,
                                  IRP_MN_QUERY_CAPABILITIES, IRP_MN_QUERY_PNP_DEVICE_STATE,
                                  IRP_MN_QUERY_REMOVE_DEVICE, IRP_MN_REMOVE_DEVICE}));
      EXPECT_EQ(node.requests[4].second, STATUS_DEVICE_BUSY) << "the filter's veto";
    })));
    // Two rebalances, but one "stop" and one further "start": the vetoed rebalance left neither
    // here.
    EXPECT_EQ(bus.What(), (std::vector<std::string>{"capabilities", "start", "capabilities", "stop",
                                                    "start", "capabilities", "remove"}));
    EXPECT_TRUE(tk::RanToCompletion(machine.TearDown()));
  }
}

// A request no driver of the stack handles comes back with the status it was sent with.
TEST_F(PnpManagerTest, AnUnhandledRequestKeepsItsPresetStatus) {
  InMachine([&] {
    DeviceNode& node = Pnp().Plug(Description());
    ASSERT_EQ(Pnp().Start(node), STATUS_SUCCESS);
    // The callback fills in the stack location before the request goes out. Nobody in the stack
    // answers this query, so the preset status comes back unchanged.
    EXPECT_EQ(Pnp().Send(node, IRP_MN_QUERY_DEVICE_RELATIONS,
                         [](IO_STACK_LOCATION& location) {
                           location.Parameters.QueryDeviceRelations.Type = BusRelations;
                         }),
              STATUS_NOT_SUPPORTED);
    ASSERT_EQ(Pnp().SurpriseRemove(node), STATUS_SUCCESS);
  });
  ExpectCleanTearDown();
}

TEST_F(PnpManagerTest, AFailedStartIsFollowedByTheRemovalAlone) {
  bus_.startStatus = STATUS_INSUFFICIENT_RESOURCES;
  InMachine([&] {
    DeviceNode& node = Pnp().Plug(Description());
    EXPECT_EQ(Pnp().Start(node), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(node.state, DeviceNodeState::StartFailed);
    // Start only reports the failure; the device stays in StartFailed until the caller removes it.
    EXPECT_EQ(Pnp().Remove(node), STATUS_SUCCESS);
    EXPECT_EQ(node.state, DeviceNodeState::Removed);
  });
  ExpectCleanTearDown();
}

TEST_F(PnpManagerTest, SurpriseRemovalWithoutHandlesIsFollowedByTheRemovalAtOnce) {
  InMachine([&] {
    DeviceNode& node = Pnp().Plug(Description());
    ASSERT_EQ(Pnp().Start(node), STATUS_SUCCESS);
    // With no handle open nothing holds the removal back: it is sent before SurpriseRemove
    // returns, so the state and the unloaded driver can be checked without WaitUntilIdle.
    EXPECT_EQ(Pnp().SurpriseRemove(node), STATUS_SUCCESS);
    EXPECT_EQ(node.state, DeviceNodeState::Removed);
    EXPECT_EQ(Minors(node), (std::vector<UCHAR>{IRP_MN_QUERY_CAPABILITIES, IRP_MN_START_DEVICE,
                                                IRP_MN_QUERY_CAPABILITIES,
                                                IRP_MN_QUERY_PNP_DEVICE_STATE,
                                                IRP_MN_SURPRISE_REMOVAL, IRP_MN_REMOVE_DEVICE}));
    EXPECT_EQ(Pnp().FindDriver(fixture::kService), nullptr);
  });
  ExpectCleanTearDown();
}

TEST_F(PnpManagerTest, SurpriseRemovalWithAHandleOpenWaitsForItsClose) {
  InMachine([&] {
    tk::Application application(machine_);
    DeviceNode& node = Pnp().Plug(Description());
    ASSERT_EQ(Pnp().Start(node), STATUS_SUCCESS);
    std::vector<std::u16string> links = application.EnumerateInterfaces(fixture::kInterface);
    ASSERT_EQ(links.size(), 1u);
    tk::OpenResult open = application.Open(links[0]);
    ASSERT_EQ(open.status, STATUS_SUCCESS);
    // A reference through the object manager (a driver's work item holds one) is no handle:
    // the removal does not wait for it, but the driver stays loaded until it goes.
    PDEVICE_OBJECT held = IoGetAttachedDeviceReference(node.physicalDevice);
    EXPECT_EQ(Pnp().SurpriseRemove(node), STATUS_SUCCESS);
    EXPECT_EQ(node.state, DeviceNodeState::SurpriseRemoved);
    EXPECT_NE(node.physicalDevice->AttachedDevice, nullptr) << "the stack stays until the removal";
    // Calling HandlesClosed while the handle is still open must change nothing. WaitUntilIdle lets
    // any pending work finish first, so a removal sent too early would show in the state.
    Pnp().HandlesClosed();
    Pnp().WaitUntilIdle();
    EXPECT_EQ(node.state, DeviceNodeState::SurpriseRemoved) << "the handle is still open";
    EXPECT_EQ(application.Close(open.handle), STATUS_SUCCESS);
    Pnp().HandlesClosed();
    Pnp().WaitUntilIdle();
    EXPECT_EQ(node.state, DeviceNodeState::Removed);
    EXPECT_EQ(node.requests.back().first, IRP_MN_REMOVE_DEVICE);
    EXPECT_NE(Pnp().FindDriver(fixture::kService), nullptr) << "its deleted device is still held";
    // The last reference to the deleted device: dropping it frees the device, and only then can
    // the driver be unloaded, which WaitUntilIdle waits for.
    ObDereferenceObject(held);
    Pnp().WaitUntilIdle();
    EXPECT_EQ(Pnp().FindDriver(fixture::kService), nullptr);
  });
  ExpectCleanTearDown();
}

// The fixture leaves its interface enabled over a stop, so an application can try to open
// the device while the next start is on its way, and after a start that failed.
TEST_F(PnpManagerTest, NoOpenReachesADeviceWhoseStartHasNotCompleted) {
  InMachine([&] {
    tk::Application application(machine_);
    DeviceNode& node = Pnp().Plug(Description());
    ASSERT_EQ(Pnp().Start(node), STATUS_SUCCESS);
    std::vector<std::u16string> links = application.EnumerateInterfaces(fixture::kInterface);
    ASSERT_EQ(links.size(), 1u);
    ASSERT_EQ(Pnp().QueryStop(node), STATUS_SUCCESS);
    ASSERT_EQ(Pnp().Stop(node), STATUS_SUCCESS);
    // Starts as success, so a hook that never ran would fail the comparison with
    // STATUS_NO_SUCH_DEVICE.
    NTSTATUS duringStart = STATUS_SUCCESS;
    // The bus is the bottom of the stack, so the open is tried when the start request has reached
    // it but has not completed.
    bus_.duringStart = [&] { duringStart = application.Open(links[0]).status; };
    ASSERT_EQ(Pnp().Start(node), STATUS_SUCCESS);
    EXPECT_EQ(duringStart, STATUS_NO_SUCH_DEVICE);
    tk::OpenResult open = application.Open(links[0]);
    ASSERT_EQ(open.status, STATUS_SUCCESS) << "the start has completed";
    EXPECT_EQ(application.Close(open.handle), STATUS_SUCCESS);

    ASSERT_EQ(Pnp().QueryStop(node), STATUS_SUCCESS);
    ASSERT_EQ(Pnp().Stop(node), STATUS_SUCCESS);
    bus_.duringStart = nullptr;
    bus_.startStatus = STATUS_UNSUCCESSFUL;
    EXPECT_EQ(Pnp().Start(node), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(application.Open(links[0]).status, STATUS_NO_SUCH_DEVICE) << "a failed start";
    EXPECT_EQ(Pnp().Remove(node), STATUS_SUCCESS);
  });
  ExpectCleanTearDown();
}

TEST_F(PnpManagerTest, ADeviceReportedMissingIsTakenDownByWhatItHadReached) {
  InMachine([&] {
    DeviceNode& started = Pnp().Plug(Description(u"ROOT\\FIXTURE\\0000"));
    DeviceNode& added = Pnp().Plug(Description(u"ROOT\\FIXTURE\\0001"));
    ASSERT_EQ(Pnp().Start(started), STATUS_SUCCESS);
    // ReportMissing may return before the device is down, so both states are read only after
    // WaitUntilIdle.
    Pnp().ReportMissing(started);
    Pnp().ReportMissing(added);
    Pnp().WaitUntilIdle();
    EXPECT_EQ(started.state, DeviceNodeState::Removed);
    EXPECT_EQ(Minors(started), (std::vector<UCHAR>{IRP_MN_QUERY_CAPABILITIES, IRP_MN_START_DEVICE,
                                                   IRP_MN_QUERY_CAPABILITIES,
                                                   IRP_MN_QUERY_PNP_DEVICE_STATE,
                                                   IRP_MN_SURPRISE_REMOVAL, IRP_MN_REMOVE_DEVICE}));
    EXPECT_EQ(added.state, DeviceNodeState::Removed);
    // Never started, so no surprise removal: the removal alone follows the bus's capability query.
    EXPECT_EQ(Minors(added), (std::vector<UCHAR>{IRP_MN_QUERY_CAPABILITIES, IRP_MN_REMOVE_DEVICE}));
  });
  ExpectCleanTearDown();
}

// The fixture's removal (in its work-item build) queues a work item on its device object and
// deletes it; the routine then reads the deleted device's extension. The item's reference keeps
// the device object and the driver until it has run: an unload before would find the item in
// the driver's pool.
TEST_F(PnpManagerTest, AQueuedWorkItemKeepsItsDeletedDeviceAndItsDriverUntilItHasRun) {
  // The usual description, but with the fixture image whose removal queues the work item. Both
  // instances name the same service, so they share one load.
  auto workAfterRemove = [this](std::u16string instance) {
    tk::DeviceDescription description = Description(std::move(instance));
    description.image = TK_FIXTURE_WORK_AFTER_REMOVE_IMAGE;
    return description;
  };
  InMachine([&] {
    DeviceNode& first = Pnp().Plug(workAfterRemove(u"ROOT\\FIXTURE\\0000"));
    DeviceNode& second = Pnp().Plug(workAfterRemove(u"ROOT\\FIXTURE\\0001"));
    PDEVICE_OBJECT firstBus = first.physicalDevice;
    ASSERT_EQ(Pnp().Remove(first), STATUS_SUCCESS);
    tk::LoadedDriver* driver = Pnp().FindDriver(fixture::kService);
    ASSERT_NE(driver, nullptr) << "the second device keeps it loaded";
    // A function inside the driver's image, so it may be called only as long as the driver is
    // loaded; the second device sees to that.
    auto lowerSeen = fixture::Export<PDEVICE_OBJECT (*)()>(*driver, "FixtureLowerSeenAfterDelete");
    // In units of 100 ns, negative for relative: 10,000 units are 1 ms.
    LARGE_INTEGER tick{.QuadPart = -10'000};
    // Sleeping lets the worker that runs the item have its turn. Null means the routine has not
    // run yet; the limit of 100 turns, 100 ms of virtual time, turns an item that never runs into
    // a failed comparison instead of an endless loop.
    for (int turn = 0; turn < 100 && lowerSeen() == nullptr; ++turn)
      KeDelayExecutionThread(KernelMode, FALSE, &tick);
    EXPECT_EQ(lowerSeen(), firstBus) << "the routine read the deleted device's extension";

    ASSERT_EQ(Pnp().Remove(second), STATUS_SUCCESS);
    // This time the load itself is watched and not lowerSeen, which lies in the image about to go.
    // Each turn gives the item time to run and then lets the manager finish the unload it had to
    // put off.
    for (int turn = 0; turn < 100 && Pnp().FindDriver(fixture::kService) != nullptr; ++turn) {
      KeDelayExecutionThread(KernelMode, FALSE, &tick);
      Pnp().WaitUntilIdle();
    }
    EXPECT_EQ(Pnp().FindDriver(fixture::kService), nullptr) << "unloaded once the item had run";
  });
  ExpectCleanTearDown();
}

// Each rule fires at the step that breaks it; the correct fixture, above, fires none.
TEST_F(PnpManagerTest, TheVerifierCatchesTheFixtureBreakingEachRule) {
  // The code alone does not tell the rules apart: four cases share 0xC9 and differ in parameter1.
  struct Case {
    const char* what;
    std::uint32_t faults;
    std::uint32_t code;
    std::uintptr_t parameter1;
  };
  const Case cases[] = {
      {"AddDevice leaves the device initialising", fixture::kLeaveInitializing, 0xC9, 0x243},
      {"DO_POWER_PAGABLE not inherited", fixture::kDropPowerPagable, 0xC9, 0x23F},
      {"the removal leaves the device attached", fixture::kKeepOnRemove, 0xC9, 0x21D},
      {"the surprise removal detaches and deletes", fixture::kDeleteOnSurprise, 0xC9, 0x242},
      {"pool left behind at unload", fixture::kLeakAtUnload, 0xC4, 0x62},
      {"a registry query's string left behind at unload", fixture::kLeakQueryString, 0xC4, 0x62},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    tk::Machine machine;
    RecordingBus bus;
    fixture::SetFaults(machine.Component<tk::Registry>(), c.faults);
    tk::PnpManager& pnp = machine.Component<tk::PnpManager>();
    tk::RunResult result = machine.Run([&] {
      tk::DeviceDescription description = fixture::Description();
      description.busDevice = &bus;
      // The results of these calls are not checked, as the bug check may stop the run in Plug
      // already or only at the removal. The device is the only one, so its removal also unloads
      // the driver and reaches the two pool cases.
      DeviceNode& node = pnp.Plug(description);
      pnp.Start(node);
      pnp.SurpriseRemove(node);
    });
    EXPECT_TRUE(tk::BugCheckWas(result, c.code, c.parameter1));
  }
}

TEST_F(PnpManagerTest, ADeviceWithoutAWorkingDriverStaysOnTheBusWithoutOne) {
  struct Case {
    const char* what;
    std::string image;
    std::uint32_t faults;
    const char* error;
  };
  // The first two cases load the image and fail in the driver's own code; the other two are
  // refused before any of it runs.
  const Case cases[] = {
      {"DriverEntry fails", TK_FIXTURE_IMAGE, fixture::kFailEntry, "DriverEntry failed"},
      {"AddDevice fails", TK_FIXTURE_IMAGE, fixture::kFailAddDevice, "AddDevice failed"},
      {"the image imports from the C library", TK_FIXTURE_FOREIGN_IMPORT_IMAGE, 0, "puts"},
      {"there is no image", "/nonexistent/driver.so", 0, "cannot read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    tk::Machine machine;
    fixture::SetFaults(machine.Component<tk::Registry>(), c.faults);
    tk::PnpManager& pnp = machine.Component<tk::PnpManager>();
    ASSERT_TRUE(tk::RanToCompletion(machine.Run([&] {
      tk::DeviceDescription description = fixture::Description();
      description.image = c.image;
      DeviceNode& node = pnp.Plug(description);
      EXPECT_EQ(node.state, DeviceNodeState::NoDriver);
      EXPECT_NE(node.loadError.find(c.error), std::string::npos) << node.loadError;
      EXPECT_EQ(pnp.FindDriver(fixture::kService), nullptr);
      EXPECT_EQ(node.physicalDevice->AttachedDevice, nullptr);
      // The device is still on the bus without a driver, so it has to be reported missing; the
      // manager takes down a node with no stack as well.
      pnp.ReportMissing(node);
      pnp.WaitUntilIdle();
      EXPECT_EQ(node.state, DeviceNodeState::Removed);
    })));
    EXPECT_TRUE(tk::RanToCompletion(machine.TearDown()));
  }
}

TEST_F(PnpManagerTest, ADriverWithoutAnUnloadRoutineStaysLoaded) {
  fixture::SetFaults(Registry(), fixture::kNoUnload);
  InMachine([&] {
    DeviceNode& node = Pnp().Plug(Description());
    ASSERT_EQ(Pnp().Start(node), STATUS_SUCCESS);
    ASSERT_EQ(Pnp().SurpriseRemove(node), STATUS_SUCCESS);
    // With no unload routine the driver outlives its last device, and the teardown must not count
    // that as a leak.
    EXPECT_NE(Pnp().FindDriver(fixture::kService), nullptr);
  });
  ExpectCleanTearDown();
}

// What each kernel level sends where the levels differ: an unplug with a handle open, a failed
// start, and a disable. The device was plugged (the bus's capability query) and, but for the
// failed start, started (the start, the stack's capability query, the device state query).
TEST(PnpManagerKernelLevels, EachLevelSendsItsOwnSequences) {
  using Sequence = std::vector<UCHAR>;
  const Sequence arrived = {IRP_MN_QUERY_CAPABILITIES};
  const Sequence started = {IRP_MN_QUERY_CAPABILITIES, IRP_MN_START_DEVICE,
                           IRP_MN_QUERY_CAPABILITIES, IRP_MN_QUERY_PNP_DEVICE_STATE};
  // Takes both lists by value, so the shared prefix `started` or `arrived` stays as it is for the
  // next call.
  const auto then = [](Sequence before, Sequence after) {
    before.insert(before.end(), after.begin(), after.end());
    return before;
  };
  struct LevelCase {
    tk::KernelLevel level;
    Sequence unplugged;     // with a handle open, until the handle is closed
    Sequence failedStart;   // and the removal the caller sends
    Sequence disabled;
    Sequence disabledRefusingStops; // a driver that refuses every stop query
  };
  // Windows 98 and Me send a plain removal for a device that is gone, with no surprise removal
  // before; Windows 2000 and XP send both, as surpriseFirst has it.
  const Sequence removalAlone = then(started, {IRP_MN_REMOVE_DEVICE});
  const Sequence surpriseFirst = then(started, {IRP_MN_SURPRISE_REMOVAL, IRP_MN_REMOVE_DEVICE});
  // After a start that fails, Windows 98 and Me send a stop before the caller's removal; the later
  // two levels go straight to the removal.
  const Sequence stopAfterFailure =
      then(arrived, {IRP_MN_START_DEVICE, IRP_MN_STOP_DEVICE, IRP_MN_REMOVE_DEVICE});
  const Sequence removalAfterFailure = then(arrived, {IRP_MN_START_DEVICE, IRP_MN_REMOVE_DEVICE});
  const Sequence disabledByStop =
      then(started, {IRP_MN_QUERY_STOP_DEVICE, IRP_MN_STOP_DEVICE, IRP_MN_REMOVE_DEVICE});
  const Sequence disabledByRemoval =
      then(started, {IRP_MN_QUERY_REMOVE_DEVICE, IRP_MN_REMOVE_DEVICE});
  // A refused stop query ends the disable with a cancel and no removal. This applies only to
  // Windows 98 and Me: the later levels ask with a remove query, which kFailQueryStop does not
  // touch, so their last two columns are the same.
  const Sequence stopRefused = then(started, {IRP_MN_QUERY_STOP_DEVICE, IRP_MN_CANCEL_STOP_DEVICE});
  const LevelCase cases[] = {
      {tk::KernelLevel::Windows98, removalAlone, stopAfterFailure, disabledByStop, stopRefused},
      {tk::KernelLevel::WindowsMe, removalAlone, stopAfterFailure, disabledByStop, stopRefused},
      {tk::KernelLevel::Windows2000, surpriseFirst, removalAfterFailure, disabledByRemoval,
       disabledByRemoval},
      {tk::KernelLevel::WindowsXp, surpriseFirst, removalAfterFailure, disabledByRemoval,
       disabledByRemoval},
  };
  for (const LevelCase& level : cases) {
    SCOPED_TRACE(static_cast<int>(level.level));
    // A machine of the level with the fixture's device plugged in, its bus starting it with
    // `startStatus`.
    const auto run = [&](NTSTATUS startStatus,
                         const std::function<void(tk::Machine&, tk::PnpManager&, DeviceNode&)>& body,
                         std::uint32_t faults = 0) {
      tk::Machine machine({.kernelLevel = level.level});
      fixture::SetFaults(machine.Component<tk::Registry>(), faults);
      RecordingBus bus;
      bus.startStatus = startStatus;
      // An ASSERT that fails in here leaves `run`, not the test, so the next scenario is still
      // tried.
      ASSERT_TRUE(tk::RanToCompletion(machine.Run([&] {
        tk::DeviceDescription description = fixture::Description();
        description.busDevice = &bus;
        tk::PnpManager& pnp = machine.Component<tk::PnpManager>();
        body(machine, pnp, pnp.Plug(description));
      })));
      EXPECT_TRUE(tk::RanToCompletion(machine.TearDown()));
    };
    run(STATUS_SUCCESS, [&](tk::Machine& machine, tk::PnpManager& pnp, DeviceNode& node) {
      tk::Application application(machine);
      ASSERT_EQ(pnp.Start(node), STATUS_SUCCESS);
      tk::OpenResult open = application.Open(application.EnumerateInterfaces(fixture::kInterface).at(0));
      ASSERT_EQ(open.status, STATUS_SUCCESS);
      // Reported while the handle is open and followed by a wait, so whatever the level sends at
      // once has gone out; the second wait, after the close, lets a removal that was held back
      // follow. The list is compared only then.
      pnp.ReportMissing(node);
      pnp.WaitUntilIdle();
      EXPECT_EQ(application.Close(open.handle), STATUS_SUCCESS);
      pnp.WaitUntilIdle();
      EXPECT_EQ(Minors(node), level.unplugged);
      EXPECT_EQ(node.state, DeviceNodeState::Removed);
    });
    run(STATUS_INSUFFICIENT_RESOURCES, [&](tk::Machine&, tk::PnpManager& pnp, DeviceNode& node) {
      EXPECT_EQ(pnp.Start(node), STATUS_INSUFFICIENT_RESOURCES);
      EXPECT_EQ(pnp.Remove(node), STATUS_SUCCESS);
      EXPECT_EQ(Minors(node), level.failedStart);
    });
    run(STATUS_SUCCESS, [&](tk::Machine&, tk::PnpManager& pnp, DeviceNode& node) {
      ASSERT_EQ(pnp.Start(node), STATUS_SUCCESS);
      EXPECT_EQ(pnp.Disable(node), STATUS_SUCCESS);
      EXPECT_EQ(Minors(node), level.disabled);
      EXPECT_EQ(node.state, DeviceNodeState::Removed);
    });
    run(STATUS_SUCCESS, [&](tk::Machine&, tk::PnpManager& pnp, DeviceNode& node) {
      ASSERT_EQ(pnp.Start(node), STATUS_SUCCESS);
      // The two sides of the check below must agree at every level: on Windows 98 and Me the
      // refused stop query makes Disable fail and the node is not Removed; on Windows 2000 and XP
      // Disable succeeds and it is.
      const NTSTATUS disabled = pnp.Disable(node);
      EXPECT_EQ(Minors(node), level.disabledRefusingStops);
      // A refused disable leaves the device in service, until it leaves the bus.
      EXPECT_EQ(NT_SUCCESS(disabled), node.state == DeviceNodeState::Removed);
      // For a device the disable has already removed, the state must simply stay Removed; for one
      // still in service this brings the removal.
      pnp.ReportMissing(node);
      pnp.WaitUntilIdle();
      EXPECT_EQ(node.state, DeviceNodeState::Removed);
    }, fixture::kFailQueryStop);
  }
}

// The loader refuses an image that imports a routine the level does not export, before its
// entry runs; from Windows 2000 on the same image loads (and its AddDevice refuses the device).
TEST(PnpManagerKernelLevels, TheLoaderRefusesWhatTheLevelDoesNotExport) {
  struct ExportCase {
    tk::KernelLevel level;
    const char* loadError;
  };
  const ExportCase cases[] = {
      {tk::KernelLevel::Windows98,
       "the loader refuses the driver image: it imports IoAllocateWorkItem, IoFreeWorkItem, which "
       "Windows 98 does not export"},
      {tk::KernelLevel::WindowsMe,
       "the loader refuses the driver image: it imports IoAllocateWorkItem, IoFreeWorkItem, which "
       "Windows Me does not export"},
      {tk::KernelLevel::Windows2000, "AddDevice failed"},
      {tk::KernelLevel::WindowsXp, "AddDevice failed"},
  };
  for (const ExportCase& expected : cases) {
    SCOPED_TRACE(static_cast<int>(expected.level));
    tk::Machine machine({.kernelLevel = expected.level});
    tk::PnpManager& pnp = machine.Component<tk::PnpManager>();
    ASSERT_TRUE(tk::RanToCompletion(machine.Run([&] {
      tk::DeviceDescription description = fixture::Description();
      description.image = TK_FIXTURE_WORK_ITEM_IMAGE;
      DeviceNode& node = pnp.Plug(description);
      // The state is NoDriver on all four levels, so only the load error tells a refusal by the
      // loader from an AddDevice that failed after DriverEntry had run.
      EXPECT_EQ(node.state, DeviceNodeState::NoDriver);
      EXPECT_EQ(node.loadError, expected.loadError);
      pnp.ReportMissing(node);
      pnp.WaitUntilIdle();
    })));
    EXPECT_TRUE(tk::RanToCompletion(machine.TearDown()));
  }
}

} // namespace

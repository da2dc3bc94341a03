/*
 * Runs the life of a plugged device: arrival, driver loading and AddDevice, the start, stop,
 * disable and removal requests, and the unload of a driver no longer used. The work is done on one
 * thread fed by a first-in, first-out queue: calls that need a result go through OnPnpThread and
 * wait, notices such as ReportMissing only queue an action, and the methods ending in OnThread
 * must run there. A node's state decides which requests it may get next. Removed nodes stay in
 * nodes_, while drivers_ loses a driver at its unload.
 */
#include "platform/rtl/status_names.h"
#include "platform/pnp/pnp_manager.h"

#include <algorithm>
#include <cassert>
#include <utility>

#include "platform/ex/fault.h"
#include "platform/ex/pool.h"
#include "platform/io/io_manager.h"
#include "platform/io/io_rules.h"
#include "platform/ke/scheduler.h"
#include "platform/ke/trace.h"
#include "platform/machine/machine.h"
#include "platform/pnp/driver_image_cache.h"
#include "platform/pnp/kernel_level.h"
#include "platform/verifier/code_address.h"
#include "platform/verifier/verifier.h"

namespace tk {
namespace {

// For reports only: each UTF-16 unit outside ASCII becomes one '?', so a surrogate pair gives two.
// Lookups compare the UTF-16 service name instead, since two services can narrow to the same text.
std::string Narrow(std::u16string_view text) {
  std::string narrow;
  for (char16_t character : text)
    narrow.push_back(character < 0x80 ? static_cast<char>(character) : '?');
  return narrow;
}

[[maybe_unused]] bool IsOneOf(DeviceNodeState state, std::initializer_list<DeviceNodeState> states) {
  return std::find(states.begin(), states.end(), state) != states.end();
}

} // namespace

PnpManager::PnpManager(Machine& machine)
    : machine_(machine), bus_(std::make_unique<BusDriver>(machine)) {
  // filter_ stays null when the machine asks for no lower filter; PlugOnThread and DropFilter test
  // for that.
  if (machine.Config().lowerPnp.filter == LowerFilterUse::Inserted)
    filter_ = std::make_unique<LowerFilter>(machine);
  // Both observers only queue work, so a removal or an unload that follows from a closed handle or
  // a released device object runs later on the PnP thread, not inside the I/O manager's
  // notification.
  machine.Component<IoManager>().SetFileClosedObserver([this] { HandlesClosed(); });
  machine.Component<IoManager>().SetDeviceReleasedObserver([this] { DeviceReleased(); });
}

PnpManager::~PnpManager() {
  // The observers hold `this`, so they must be cleared before the PnP manager goes. The I/O
  // manager is looked up with a test for null because it need not exist any more at this point.
  if (IoManager* io = machine_.FindComponent<IoManager>())
    io->SetFileClosedObserver({});
  if (IoManager* io = machine_.FindComponent<IoManager>())
    io->SetDeviceReleasedObserver({});
}

std::u16string PnpManager::ServiceKeyPath(std::u16string_view service) {
  return u"\\REGISTRY\\Machine\\System\\CurrentControlSet\\Services\\" + std::u16string(service);
}

DEVICE_CAPABILITIES PnpManager::FreshCapabilities() {
  // Drivers fill in only the fields they know, so a query has to start from defined values. All
  // ones in Address and UINumber means that nobody supplied them; a zero there would read as a
  // real address or slot number.
  DEVICE_CAPABILITIES capabilities{};
  capabilities.Size = sizeof(DEVICE_CAPABILITIES);
  capabilities.Version = 1;
  capabilities.Address = 0xFFFFFFFF;
  capabilities.UINumber = 0xFFFFFFFF;
  return capabilities;
}

// ---- The PnP manager's thread ----------------------------------------------------------------

void PnpManager::Enqueue(std::shared_ptr<Work> work) {
  assert(queue_.size() < kMaxQueuedWork && "the PnP manager's work queue is full");
  // The thread is spawned with the first piece of work. The pointer kept here is also how
  // OnPnpThread recognises a call that already comes from that thread.
  if (thread_ == nullptr) {
    ContextOptions options;
    options.kind = ContextKind::System;
    options.name = "pnp";
    options.lifetime = ContextLifetime::Service;
    thread_ = &machine_.Scheduler().Spawn(std::move(options), [this] { ThreadMain(); });
  }
  queue_.push_back(std::move(work));
  workArrived_.WakeOne();
}

void PnpManager::ThreadMain() {
  for (;;) {
    while (queue_.empty())
      if (!workArrived_.WaitIdle("the PnP manager's thread waits for work"))
        return;
    // The thread's own reference keeps the work alive through WakeAll: once `done` is set, a
    // waiting caller may return and drop its reference. `done` is set before the wake because the
    // caller tests it again after each wait.
    std::shared_ptr<Work> work = std::move(queue_.front());
    queue_.pop_front();
    work->action();
    work->done = true;
    work->finished.WakeAll();
  }
}

void PnpManager::OnPnpThread(std::function<void()> action) {
  Context& caller = CurrentContext();
  assert(!caller.IsHost() && "PnP requests are made from a thread context of a run");
  // A call from the PnP thread itself, for instance from a driver routine that it is running, is
  // carried out at once. Queued, it would wait for a thread that is waiting for it.
  if (&caller == thread_) {
    action();
    return;
  }
  auto work = std::make_shared<Work>();
  work->action = std::move(action);
  Enqueue(work);
  while (!work->done)
    work->finished.Wait("waits for the PnP manager's thread");
}

void PnpManager::WaitUntilIdle() {
  // The empty action gets its turn after all work queued before it, so its end means that this
  // work is done. Work queued after it, also by those earlier actions, is not waited for, and on
  // the PnP thread itself the call returns without draining the queue.
  OnPnpThread([] {});
}

void PnpManager::Post(std::function<void()> action) {
  auto work = std::make_shared<Work>();
  work->action = std::move(action);
  Enqueue(std::move(work));
}

// ---- Arrival, loading and unloading ----------------------------------------------------------

DeviceNode& PnpManager::Plug(DeviceDescription description) {
  assert(nodes_.size() < kMaxDevices && "more devices plugged than the PnP manager keeps");
  auto node = std::make_unique<DeviceNode>();
  // Ids count from 1 in order of arrival. Nodes are not erased from nodes_, so an id is not given
  // twice, and as each node is allocated on its own, the reference returned to the caller survives
  // the growth of the vector.
  node->id = static_cast<std::uint32_t>(nodes_.size() + 1);
  node->description = std::move(description);
  DeviceNode& added = *node;
  nodes_.push_back(std::move(node));
  OnPnpThread([this, &added] { PlugOnThread(added); });
  return added;
}

void PnpManager::PlugOnThread(DeviceNode& node) {
  NTSTATUS status = STATUS_SUCCESS;
  node.physicalDevice = bus_->CreatePhysicalDevice(node.description, status);
  if (node.physicalDevice == nullptr) {
    node.loadError = "the bus driver could not create the physical device object";
    // Removed, although it never arrived: FindNode, the departure code and the teardown skip such
    // a node and so do not touch its null device pointer.
    node.state = DeviceNodeState::Removed;
    return;
  }
  TraceF("PnP manager: device %u arrives", node.id);
  // The bus's answer alone, before any driver sits above it: what the PnP manager learns of a
  // device as it enumerates it.
  DEVICE_CAPABILITIES capabilities = FreshCapabilities();
  if (NT_SUCCESS(SendCapabilityQuery(node, capabilities)))
    node.capabilities = capabilities;
  // A lower filter is loaded and added before the function driver, as one named in the
  // registry is.
  if (filter_ != nullptr && !filter_->AttachAbove(node.physicalDevice)) {
    // This and the later failures leave the node's state as it was before the plug, with the
    // physical device object still on the bus. An unplug or the teardown deletes that object.
    node.loadError = "the lower filter could not be added";
    return;
  }
  LoadedDriver* driver = LoadDriver(node);
  if (driver == nullptr) {
    DropFilter(node);
    return;
  }
  PDRIVER_ADD_DEVICE addDevice = driver->driverObject->DriverExtension->AddDevice;
  if (addDevice == nullptr) {
    node.loadError = "the driver installed no AddDevice routine";
    DropFilter(node);
    UnloadIfUnused(*driver);
    return;
  }
  // Counted before AddDevice runs and taken back if it fails: UnloadIfUnused goes by this count,
  // and a driver with no other device is unloaded again after a failed AddDevice.
  ++driver->devices;
  node.addDeviceStatus = addDevice(driver->driverObject, node.physicalDevice);
  TraceF("PnP manager: AddDevice for device %u: %s", node.id,
         NtStatusText(node.addDeviceStatus).c_str());
  if (!NT_SUCCESS(node.addDeviceStatus)) {
    --driver->devices;
    node.loadError = "AddDevice failed";
    DropFilter(node);
    UnloadIfUnused(*driver);
    return;
  }
  CheckAddDeviceResult(node.physicalDevice);
  // Set only after AddDevice has succeeded. RemoveOnThread relies on it: a node in the Added
  // state, or in one reached from there, has a driver until its removal.
  node.driver = driver;
  node.state = DeviceNodeState::Added;
}

void PnpManager::DropFilter(DeviceNode& node) {
  if (filter_ != nullptr)
    filter_->Detach(node.physicalDevice);
}

LoadedDriver* PnpManager::LoadDriver(DeviceNode& node) {
  // One image serves all devices of a service. While the service is loaded, a further device
  // shares its driver object and the image path in that device's description is not looked at.
  if (LoadedDriver* loaded = FindDriver(node.description.service))
    return loaded;
  std::string error;
  DriverImageCache* cache = machine_.Config().images;
  std::unique_ptr<DriverImage> image = cache != nullptr
                                           ? cache->Load(node.description.image, error)
                                           : DriverImage::Load(node.description.image, error);
  // For an image that did load, this also sets `error` to empty when nothing is refused, so the
  // one test below covers both a failed load and a refused import.
  if (image != nullptr)
    error = RefusedImports(*image);
  if (!error.empty()) {
    node.loadError = error;
    TraceF("PnP manager: %s", error.c_str());
    return nullptr;
  }
  auto driver = std::make_unique<LoadedDriver>();
  driver->service = node.description.service;
  driver->name = Narrow(node.description.service);
  driver->serviceKeyName = node.description.service;
  driver->driverObject = machine_.Component<IoManager>().CreateDriverObject(u"\\Driver\\" + driver->service);
  // The driver object is filled in before the entry runs, since DriverEntry may read these fields.
  // The image's range and entry are taken first because the move further down leaves `image` null.
  PDRIVER_OBJECT object = driver->driverObject;
  object->DriverStart = reinterpret_cast<PVOID>(image->Begin());
  object->DriverSize = static_cast<ULONG>(image->End() - image->Begin());
  object->DriverInit = image->Entry();
  auto nameBytes = static_cast<USHORT>(driver->serviceKeyName.size() * sizeof(WCHAR));
  // Points into the LoadedDriver's own string. The LoadedDriver sits on the heap and does not move
  // when its unique_ptr goes into drivers_, so the pointer holds for as long as the driver is
  // loaded; the string must not be changed meanwhile.
  object->DriverExtension->ServiceKeyName = {nameBytes, nameBytes, driver->serviceKeyName.data()};
  driver->image = std::move(image);
  // The path lives for the call only, as on the platform: a driver keeps its own copy.
  std::u16string path = ServiceKeyPath(driver->service);
  auto pathBytes = static_cast<USHORT>(path.size() * sizeof(WCHAR));
  // The length leaves out the terminating zero and the maximum length counts it: a path of 60
  // characters gives 120 and 122 bytes.
  UNICODE_STRING registryPath{pathBytes, static_cast<USHORT>(pathBytes + sizeof(WCHAR)), path.data()};
  NTSTATUS status = driver->image->Entry()(object, &registryPath);
  TraceF("PnP manager: DriverEntry of %s: %s", driver->name.c_str(), NtStatusText(status).c_str());
  if (!NT_SUCCESS(status)) {
    node.loadError = "DriverEntry failed";
    // The platform unloads a driver whose entry failed without calling its unload routine.
    CheckUnload(*driver);
    // The image is still loaded here, as `driver` owns it until the return. The checks and the
    // deletion of the driver object therefore come before the code goes away.
    machine_.Component<IoManager>().DeleteDriverObject(object);
    return nullptr;
  }
  drivers_.push_back(std::move(driver));
  return drivers_.back().get();
}

// The loader refuses an image that imports a routine the kernel level does not export, as the
// platform's loader does, before the image's entry runs.
std::string PnpManager::RefusedImports(const DriverImage& image) const {
  const KernelLevel level = machine_.Config().kernelLevel;
  std::vector<std::string> missing = NotExportedAt(level, image.ImportedRoutines());
  if (missing.empty())
    return {};
  // By name, whatever order the image's symbol table has them in.
  std::sort(missing.begin(), missing.end());
  std::string names;
  for (const std::string& routine : missing)
    names += (names.empty() ? "" : ", ") + routine;
  // With IoReuseIrp and IoFreeWorkItem imported on Windows 98 the sentence reads "... it imports
  // IoFreeWorkItem, IoReuseIrp, which Windows 98 does not export".
  return "the loader refuses the driver image: it imports " + names + ", which " +
         KernelLevelTitle(level) + " does not export";
}

void PnpManager::UnloadIfUnused(LoadedDriver& driver) {
  // A driver without an unload routine cannot be unloaded and stays, as on the platform; so
  // does one whose device objects are not all deleted. One whose deleted device objects are
  // still referenced (by a queued work item, say) is unloaded once the last reference goes.
  if (driver.devices != 0 || driver.driverObject->DeviceObject != nullptr ||
      driver.driverObject->DriverUnload == nullptr ||
      machine_.Component<IoManager>().Devices().AnyReferencedDeletedOf(driver.driverObject))
    return;
  // The order matters: the unload routine needs its code and its driver object, the checks need
  // the image's address range, and erasing the entry destroys the LoadedDriver that owns the
  // image. `driver` dangles after that, so callers must not use it once this method returns.
  driver.driverObject->DriverUnload(driver.driverObject);
  TraceF("PnP manager: %s unloaded", driver.name.c_str());
  CheckUnload(driver);
  machine_.Component<IoManager>().DeleteDriverObject(driver.driverObject);
  std::erase_if(drivers_, [&driver](const std::unique_ptr<LoadedDriver>& d) { return d.get() == &driver; });
}

void PnpManager::CheckUnload(const LoadedDriver& driver) {
  const DriverImage& image = *driver.image;
  machine_.Verifier().CheckUnload(image.Begin(), image.End(), driver.name.c_str());
  machine_.Pool().CheckUnload(image.Begin(), image.End(), driver.name.c_str());
  if (!image.ReturnsToCache())
    machine_.Faults().NameCallSitesIn(image.Begin(), image.End());
}

// ---- Requests --------------------------------------------------------------------------------

NTSTATUS PnpManager::SendOnThread(DeviceNode& node, UCHAR minorFunction,
                                  const std::function<void(IO_STACK_LOCATION&)>& prepare,
                                  ULONG_PTR* information) {
  IoManager& io = machine_.Component<IoManager>();
  PIRP irp = io.AllocateRequest(node.physicalDevice);
  // The next location is the one that the first driver called will see as its current one, so the
  // request is described there.
  PIO_STACK_LOCATION location = IoGetNextIrpStackLocation(irp);
  location->MajorFunction = IRP_MJ_PNP;
  location->MinorFunction = minorFunction;
  // Requests without parameters pass an empty function, and calling an empty std::function would
  // throw.
  if (prepare)
    prepare(*location);
  // A PnP request starts out as not supported: a driver that does not handle it passes it on with
  // the status untouched, so this value coming back means that no driver in the stack answered.
  irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
  irp->IoStatus.Information = 0;
  IO_STATUS_BLOCK result = io.SendAndWait(node.physicalDevice, irp);
  if (information != nullptr)
    *information = result.Information;
  TraceF("PnP manager: %s to device %u: %s", PnpMinorName(minorFunction), node.id,
         NtStatusText(result.Status).c_str());
  node.requests.emplace_back(minorFunction, result.Status);
  return result.Status;
}

NTSTATUS PnpManager::Send(DeviceNode& node, UCHAR minorFunction,
                          const std::function<void(IO_STACK_LOCATION&)>& prepare) {
  assert(node.physicalDevice != nullptr && node.state != DeviceNodeState::Removed &&
         "a request for a device that is gone");
  NTSTATUS status = STATUS_SUCCESS;
  // Capturing locals by reference is sound because OnPnpThread returns only when the action has
  // run. The other calls that wait for a status do the same.
  OnPnpThread([&] { status = SendOnThread(node, minorFunction, prepare); });
  return status;
}

// Once the start has completed, the whole stack is asked for the capabilities and for the
// device's state; a failed start is followed by a stop without a query on 98 and Me, and by the
// removal (the caller's to send) on 2000 and later.
NTSTATUS PnpManager::Start(DeviceNode& node) {
  assert(IsOneOf(node.state, {DeviceNodeState::Added, DeviceNodeState::Stopped}) &&
         "a start goes to a device just added or stopped");
  NTSTATUS status = STATUS_SUCCESS;
  OnPnpThread([&] { status = StartOnThread(node); });
  return status;
}

NTSTATUS PnpManager::StartOnThread(DeviceNode& node) {
  // No open reaches the device until its start has completed successfully.
  ULONG& flags = node.physicalDevice->DeviceObjectExtension->ExtensionFlags;
  flags |= DOE_START_PENDING;
  const NTSTATUS status = SendOnThread(node, IRP_MN_START_DEVICE, {});
  // After a failure DOE_START_PENDING stays set, so the device remains closed to opens. The state
  // stays StartFailed even when the stop is sent, which is what lets Remove accept the node
  // afterwards.
  if (!NT_SUCCESS(status)) {
    node.state = DeviceNodeState::StartFailed;
    if (AfterFailedStartAt(machine_.Config().kernelLevel) == AfterFailedStart::StopWithoutQuery)
      SendOnThread(node, IRP_MN_STOP_DEVICE, {});
    return status;
  }
  node.state = DeviceNodeState::Started;
  flags &= ~DOE_START_PENDING;
  // Asked again now that the function driver can add to the bus's answer. Neither this query nor
  // the next one changes the result: a start that succeeded is reported as such even if both fail,
  // and the node then keeps the values it had.
  DEVICE_CAPABILITIES capabilities = FreshCapabilities();
  if (NT_SUCCESS(SendCapabilityQuery(node, capabilities)))
    node.capabilities = capabilities;
  ULONG_PTR deviceState = 0;
  const NTSTATUS stateStatus = SendOnThread(node, IRP_MN_QUERY_PNP_DEVICE_STATE, {}, &deviceState);
  if (NT_SUCCESS(stateStatus))
    node.deviceState = deviceState;
  return status;
}

NTSTATUS PnpManager::SendCapabilityQuery(DeviceNode& node, DEVICE_CAPABILITIES& capabilities) {
  return SendOnThread(node, IRP_MN_QUERY_CAPABILITIES, [&capabilities](IO_STACK_LOCATION& location) {
    // The drivers write straight into the caller's structure, which must live until the request
    // has completed; SendOnThread waits for that. Callers copy it to the node only on success, as
    // a failed query may have left it half filled.
    location.Parameters.DeviceCapabilities.Capabilities = &capabilities;
  });
}

NTSTATUS PnpManager::QueryCapabilities(DeviceNode& node, DEVICE_CAPABILITIES& capabilities) {
  NTSTATUS status = STATUS_SUCCESS;
  OnPnpThread([&] { status = SendCapabilityQuery(node, capabilities); });
  if (NT_SUCCESS(status))
    node.capabilities = capabilities;
  return status;
}

NTSTATUS PnpManager::Disable(DeviceNode& node) {
  assert(node.state == DeviceNodeState::Started && "a disable goes to a started device");
  NTSTATUS status = STATUS_SUCCESS;
  OnPnpThread([&] { status = DisableOnThread(node); });
  return status;
}

NTSTATUS PnpManager::DisableOnThread(DeviceNode& node) {
  switch (DisableRequestsAt(machine_.Config().kernelLevel)) {
  case DisableRequests::QueryStopStopRemoval: {
    // A refused query is cancelled, since drivers above the one that failed it may have prepared
    // for the stop already. The state is still Started then, and the caller gets the query's
    // status; otherwise it gets the removal's.
    const NTSTATUS query = SendOnThread(node, IRP_MN_QUERY_STOP_DEVICE, {});
    if (!NT_SUCCESS(query)) {
      SendOnThread(node, IRP_MN_CANCEL_STOP_DEVICE, {});
      return query;
    }
    SendOnThread(node, IRP_MN_STOP_DEVICE, {});
    node.state = DeviceNodeState::Stopped;
    return RemoveOnThread(node);
  }
  case DisableRequests::QueryRemoveRemoval: {
    const NTSTATUS query = SendOnThread(node, IRP_MN_QUERY_REMOVE_DEVICE, {});
    if (!NT_SUCCESS(query)) {
      SendOnThread(node, IRP_MN_CANCEL_REMOVE_DEVICE, {});
      return query;
    }
    // beforeQuery is not recorded here, as the removal follows at once and nothing can cancel it.
    node.state = DeviceNodeState::RemovePending;
    return RemoveOnThread(node);
  }
  }
  return STATUS_UNSUCCESSFUL;
}

NTSTATUS PnpManager::QueryStop(DeviceNode& node) {
  assert(node.state == DeviceNodeState::Started && "a stop query goes to a started device");
  NTSTATUS status = Send(node, IRP_MN_QUERY_STOP_DEVICE);
  if (NT_SUCCESS(status)) {
    // Only a query that succeeded changes the state. beforeQuery holds what CancelStop has to
    // restore; after a failed query the state is still the old one and CancelStop leaves it alone.
    node.beforeQuery = node.state;
    node.state = DeviceNodeState::StopPending;
  }
  return status;
}

NTSTATUS PnpManager::Stop(DeviceNode& node) {
  assert(node.state == DeviceNodeState::StopPending && "a stop follows a stop query that succeeded");
  NTSTATUS status = Send(node, IRP_MN_STOP_DEVICE);
  // Stopped whatever the status says, because a stop is not a request that a driver may refuse.
  node.state = DeviceNodeState::Stopped;
  return status;
}

// A cancellation follows a query that succeeded or one that some driver failed; either way the
// device is back where it was before the query.
NTSTATUS PnpManager::CancelStop(DeviceNode& node) {
  assert(IsOneOf(node.state, {DeviceNodeState::StopPending, DeviceNodeState::Started}) &&
         "a stop cancellation follows a stop query");
  NTSTATUS status = Send(node, IRP_MN_CANCEL_STOP_DEVICE);
  if (node.state == DeviceNodeState::StopPending)
    node.state = node.beforeQuery;
  return status;
}

NTSTATUS PnpManager::QueryRemove(DeviceNode& node) {
  assert(IsOneOf(node.state, {DeviceNodeState::Added, DeviceNodeState::Started}) &&
         "a removal query goes to a device in service");
  NTSTATUS status = Send(node, IRP_MN_QUERY_REMOVE_DEVICE);
  if (NT_SUCCESS(status)) {
    // Either Added or Started: a device queried before its first start goes back to Added when the
    // query is cancelled, and so can still be started.
    node.beforeQuery = node.state;
    node.state = DeviceNodeState::RemovePending;
  }
  return status;
}

NTSTATUS PnpManager::CancelRemove(DeviceNode& node) {
  assert(IsOneOf(node.state, {DeviceNodeState::RemovePending, DeviceNodeState::Added,
                              DeviceNodeState::Started}) &&
         "a removal cancellation follows a removal query");
  NTSTATUS status = Send(node, IRP_MN_CANCEL_REMOVE_DEVICE);
  if (node.state == DeviceNodeState::RemovePending)
    node.state = node.beforeQuery;
  return status;
}

NTSTATUS PnpManager::Remove(DeviceNode& node) {
  assert(IsOneOf(node.state, {DeviceNodeState::RemovePending, DeviceNodeState::Added,
                              DeviceNodeState::StartFailed}) &&
         "a removal follows a removal query, or goes to a device that never started");
  NTSTATUS status = STATUS_SUCCESS;
  OnPnpThread([&] { status = RemoveOnThread(node); });
  return status;
}

NTSTATUS PnpManager::RemoveOnThread(DeviceNode& node) {
  // The snapshot comes first because the removal takes the stack apart, and CheckRemoval compares
  // against it. The filter leaves before that check, the count drops before UnloadIfUnused reads
  // it, and the bus's device object goes before the driver may be unloaded.
  DeviceStackSnapshot before = SnapshotDeviceStack(node.physicalDevice);
  NTSTATUS status = SendOnThread(node, IRP_MN_REMOVE_DEVICE, {});
  DropFilter(node);
  CheckRemoval(before, status);
  LoadedDriver& driver = *node.driver;
  node.driver = nullptr;
  --driver.devices;
  LeaveBus(node);
  UnloadIfUnused(driver);
  return status;
}

NTSTATUS PnpManager::SurpriseRemove(DeviceNode& node) {
  assert(IsOneOf(node.state, {DeviceNodeState::Started, DeviceNodeState::StopPending,
                              DeviceNodeState::Stopped, DeviceNodeState::RemovePending}) &&
         "a surprise removal goes to a device that was started");
  NTSTATUS status = STATUS_SUCCESS;
  OnPnpThread([&] { status = SurpriseRemoveOnThread(node); });
  return status;
}

NTSTATUS PnpManager::SurpriseRemoveOnThread(DeviceNode& node) {
  // Marked before anything is sent, so that a ReportMissing already queued for the same device
  // finds nothing left to do.
  node.missing = true;
  DeviceStackSnapshot before = SnapshotDeviceStack(node.physicalDevice);
  NTSTATUS status = SendOnThread(node, IRP_MN_SURPRISE_REMOVAL, {});
  CheckSurpriseRemoval(before, status);
  node.state = DeviceNodeState::SurpriseRemoved;
  // The state must be SurpriseRemoved by now, as that is what this call looks for. With no handle
  // open the removal follows at once; otherwise it stays owed until HandlesClosed. The status
  // returned is that of the surprise removal in both cases.
  ReleaseOwedRemovals();
  return status;
}

NTSTATUS PnpManager::Rebalance(DeviceNode& node) {
  NTSTATUS status = QueryStop(node);
  // When a driver refuses the stop, the device keeps running and the result is the cancellation's
  // status. Otherwise the result is that of the new start, which Start accepts from Stopped.
  if (!NT_SUCCESS(status))
    return CancelStop(node);
  Stop(node);
  return Start(node);
}

// ---- Departure -------------------------------------------------------------------------------

void PnpManager::ReportMissing(DeviceNode& node) {
  auto work = std::make_shared<Work>();
  // Does not wait, unlike SurpriseRemove. The reference stays good until the action runs because
  // nodes_ keeps its nodes.
  work->action = [this, &node] { TakeMissingDeviceDown(node); };
  Enqueue(std::move(work));
}

void PnpManager::TakeMissingDeviceDown(DeviceNode& node) {
  // Decided when the work runs, not when the loss was reported: a device reported twice, or
  // removed in the meantime, needs nothing more.
  if (node.missing || node.state == DeviceNodeState::Removed)
    return;
  switch (node.state) {
  case DeviceNodeState::NoDriver:
    node.missing = true;
    // With no driver there is nobody to send a removal to, and RemoveOnThread would need
    // node.driver; only the bus's device object has to go.
    LeaveBus(node);
    return;
  case DeviceNodeState::Added:
  case DeviceNodeState::StartFailed:
    // A device that never ran gets the removal alone.
    node.missing = true;
    RemoveOnThread(node);
    return;
  case DeviceNodeState::Started:
  case DeviceNodeState::StopPending:
  case DeviceNodeState::Stopped:
  case DeviceNodeState::RemovePending:
    if (UnplugRequestsAt(machine_.Config().kernelLevel) == UnplugRequests::RemovalAlone) {
      // Before Windows 2000 the removal comes at once, whatever handles are open.
      node.missing = true;
      RemoveOnThread(node);
      return;
    }
    SurpriseRemoveOnThread(node);
    return;
  case DeviceNodeState::SurpriseRemoved:
  case DeviceNodeState::Removed:
    return;
  }
}

void PnpManager::DeviceReleased() {
  auto work = std::make_shared<Work>();
  work->action = [this] {
    // The notice does not say whose device object was released, so each driver is tried. The loop
    // runs over a copy of the pointers because UnloadIfUnused erases from drivers_, which would
    // invalidate an iterator into it.
    std::vector<LoadedDriver*> drivers;
    for (const std::unique_ptr<LoadedDriver>& driver : drivers_)
      drivers.push_back(driver.get());
    for (LoadedDriver* driver : drivers)
      UnloadIfUnused(*driver);
  };
  Enqueue(std::move(work));
}

void PnpManager::HandlesClosed() {
  auto work = std::make_shared<Work>();
  work->action = [this] { ReleaseOwedRemovals(); };
  Enqueue(std::move(work));
}

void PnpManager::ReleaseOwedRemovals() {
  for (const std::unique_ptr<DeviceNode>& node : nodes_)
    if (node->state == DeviceNodeState::SurpriseRemoved && !StackHasOpenHandles(*node))
      RemoveOnThread(*node);
}

// Every file object opened on a device holds a reference on the device object it was opened
// on, which is the top of the stack at the time.
bool PnpManager::StackHasOpenHandles(const DeviceNode& node) const {
  // The whole stack is walked from the bottom up, not just its top: a handle opened before another
  // device was attached holds its reference further down.
  for (PDEVICE_OBJECT device = node.physicalDevice; device != nullptr; device = device->AttachedDevice)
    if (device->ReferenceCount > 0)
      return true;
  return false;
}

void PnpManager::LeaveBus(DeviceNode& node) {
  bus_->DeletePhysicalDevice(node.physicalDevice);
  // The pointer in the node is not cleared, so from here on the state alone tells that it is dead.
  // FindNode tests the state as well because a later device object may get the same address.
  node.state = DeviceNodeState::Removed;
}

// ---- Lookup and teardown ---------------------------------------------------------------------

DeviceNode* PnpManager::FindNode(const DEVICE_OBJECT* physicalDevice) {
  for (const std::unique_ptr<DeviceNode>& node : nodes_)
    if (node->physicalDevice == physicalDevice && node->state != DeviceNodeState::Removed)
      return node.get();
  return nullptr;
}

LoadedDriver* PnpManager::FindDriver(std::u16string_view service) {
  for (const std::unique_ptr<LoadedDriver>& driver : drivers_)
    if (driver->service == service)
      return driver.get();
  return nullptr;
}

std::string PnpManager::NameAddress(std::uintptr_t address) {
  for (const std::unique_ptr<LoadedDriver>& driver : drivers_) {
    // Tells whether an address is a driver object, the stored name of a driver or a place in an
    // image's code; an empty string means that it belongs to none of them.
    if (address == reinterpret_cast<std::uintptr_t>(driver->driverObject))
      return "driver object " + driver->name;
    if (address == reinterpret_cast<std::uintptr_t>(driver->name.c_str()))
      return "driver name " + driver->name;
    if (driver->image->Contains(address))
      return DescribeCodeAddress(address);
  }
  return {};
}

void PnpManager::CheckAtTeardown(Verifier&) {
  for (const std::unique_ptr<DeviceNode>& node : nodes_) {
    if (node->state == DeviceNodeState::Removed)
      continue;
    DropFilter(*node);
    // With a driver's device still attached above it, the bus's device object is left in place. No
    // removal is sent and no unload routine is called at this point.
    if (node->physicalDevice->AttachedDevice == nullptr)
      LeaveBus(*node);
  }
  IoManager& io = machine_.Component<IoManager>();
  for (const std::unique_ptr<LoadedDriver>& driver : drivers_)
    if (driver->devices == 0 && driver->driverObject->DeviceObject == nullptr)
      io.DeleteDriverObject(std::exchange(driver->driverObject, nullptr));
}

} // namespace tk

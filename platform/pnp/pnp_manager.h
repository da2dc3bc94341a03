// The PnP manager: brings devices into service and out of it the way the platform's PnP manager
// does. A device appears on the platform's bus (Plug): the bus driver creates its physical device
// object, the function driver's image is loaded if it is not yet (DriverEntry with the service's
// registry path), and AddDevice builds the stack, checked by the verifier's AddDevice rules.
// Then the requests come in the orders the platform sends them, each on the PnP manager's own
// system thread at PASSIVE_LEVEL, one at a time, with IoStatus.Status preset to
// STATUS_NOT_SUPPORTED, and each call returns the request's final status:
//
//   tk::PnpManager& pnp = machine.Component<tk::PnpManager>();
//   machine.Run([&] {
//     tk::DeviceNode& node = pnp.Plug({.image = TK_DRIVER_IMAGE});
//     EXPECT_EQ(pnp.Start(node), STATUS_SUCCESS);
//     DEVICE_CAPABILITIES caps = tk::PnpManager::FreshCapabilities();
//     EXPECT_EQ(pnp.QueryCapabilities(node, caps), STATUS_SUCCESS);
//     EXPECT_EQ(pnp.QueryRemove(node), STATUS_SUCCESS);
//     EXPECT_EQ(pnp.Remove(node), STATUS_SUCCESS);      // the driver unloads with its last device
//   });
//
// The calls wait, so they are made from a thread context of a run. Each asserts that the
// platform would send its request in the device's present state (no stop without a stop query
// that succeeded, no removal of a started device without a removal query, ...).
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/ke/wait_queue.h"
#include "platform/machine/machine_component.h"
#include "platform/pnp/bus_driver.h"
#include "platform/pnp/device_description.h"
#include "platform/pnp/device_node.h"
#include "platform/pnp/loaded_driver.h"
#include "platform/pnp/lower_filter.h"

namespace tk {

class Context;
class Machine;

class PnpManager final : public MachineComponent {
 public:
  static constexpr const char* kComponentName = "pnp";
  // Bounds on the PnP manager's bookkeeping: devices ever plugged, work waiting for its thread.
  static constexpr std::size_t kMaxDevices = 1024;
  static constexpr std::size_t kMaxQueuedWork = 1024;

  explicit PnpManager(Machine& machine);
  ~PnpManager() override;

  PnpManager(const PnpManager&) = delete;
  PnpManager& operator=(const PnpManager&) = delete;

  // Deletes the physical device objects that no driver is attached to and the driver objects
  // of drivers left without devices, which the platform owns.
  void CheckAtTeardown(Verifier& verifier) override;
  // Driver objects by their service, and code and data of the loaded images by symbol.
  std::string NameAddress(std::uintptr_t address) override;

  // The service key of a driver: "\REGISTRY\Machine\System\CurrentControlSet\Services\<name>",
  // the registry path DriverEntry receives.
  static std::u16string ServiceKeyPath(std::u16string_view service);
  // What the PnP manager sends with IRP_MN_QUERY_CAPABILITIES: Size and Version of this
  // structure, Address and UINumber unknown (all ones), everything else zero.
  static DEVICE_CAPABILITIES FreshCapabilities();

  BusDriver& Bus() { return *bus_; }
  // The lower filter under every function driver, when the machine's LowerPnpConfig asks for
  // one; else null.
  LowerFilter* Filter() { return filter_.get(); }

  // A device appears on the bus: its physical device object, the driver image loaded for its
  // service if it is not, and AddDevice. The node says how far it got.
  DeviceNode& Plug(DeviceDescription description);

  // The start; once it has completed, the capability query and the device state query to the
  // whole stack, as the platform sends them. After a failed start, 98 and Me send a stop
  // without a query; the removal that follows is the caller's to send.
  NTSTATUS Start(DeviceNode& node);
  // What a user's disable sends: on 98 and Me a stop query, the stop and the removal; on 2000
  // and later a removal query and the removal. A refused query is cancelled and the device
  // stays started. Returns the query's status, or the removal's.
  NTSTATUS Disable(DeviceNode& node);
  // `capabilities` goes down as the request's structure and holds the answer afterwards.
  NTSTATUS QueryCapabilities(DeviceNode& node, DEVICE_CAPABILITIES& capabilities);
  NTSTATUS QueryStop(DeviceNode& node);
  NTSTATUS Stop(DeviceNode& node);
  NTSTATUS CancelStop(DeviceNode& node);
  NTSTATUS QueryRemove(DeviceNode& node);
  NTSTATUS CancelRemove(DeviceNode& node);
  // The removal; the driver is unloaded when this was its last device.
  NTSTATUS Remove(DeviceNode& node);
  // The device is gone: the surprise removal, and the removal once no handle is open on the
  // device's stack (before this returns when none is). Returns the surprise removal's status.
  NTSTATUS SurpriseRemove(DeviceNode& node);
  // What a rebalance does: a stop query, then the stop and a start, or the stop's cancellation
  // when the query failed. Returns the status of the last request sent.
  NTSTATUS Rebalance(DeviceNode& node);
  // Any other PnP request, prepared by `prepare` (the minor code is set already).
  NTSTATUS Send(DeviceNode& node, UCHAR minorFunction,
                const std::function<void(IO_STACK_LOCATION&)>& prepare = {});

  // The bus says the device has left it, from any context at up to DISPATCH_LEVEL: the PnP
  // manager's thread takes the device down later (a surprise removal for a device that was
  // started, the removal for one that was not). Does not wait.
  void ReportMissing(DeviceNode& node);
  // A handle on some device's stack was closed: a removal owed after a surprise removal goes
  // ahead once its stack has none left. Does not wait.
  void HandlesClosed();
  // The last reference on a deleted device object went: a driver whose unload waited for it
  // is unloaded. Does not wait.
  void DeviceReleased();
  // Waits until the PnP manager's thread has done everything asked of it so far.
  void WaitUntilIdle();
  // Runs `action` on the PnP manager's thread after the work queued before it, without
  // waiting: the power manager's system transitions, which hold the thread while the system
  // sleeps, so that devices that come and go meanwhile are dealt with after the wake.
  void Post(std::function<void()> action);

  // Every device the PnP manager has known, in the order they were plugged.
  const std::vector<std::unique_ptr<DeviceNode>>& Nodes() const { return nodes_; }

  DeviceNode* FindNode(const DEVICE_OBJECT* physicalDevice);
  // The loaded driver of a service, or null when it is not loaded.
  LoadedDriver* FindDriver(std::u16string_view service);

 private:
  struct Work {
    std::function<void()> action;
    bool done = false;
    WaitQueue finished;
  };

  // Runs `action` on the PnP manager's thread and waits until it is done; at once when called
  // on that thread.
  void OnPnpThread(std::function<void()> action);
  void Enqueue(std::shared_ptr<Work> work);
  void ThreadMain();

  void PlugOnThread(DeviceNode& node);
  // The node's stack, back to its physical device object alone, when no driver joined it.
  void DropFilter(DeviceNode& node);
  LoadedDriver* LoadDriver(DeviceNode& node);
  void UnloadIfUnused(LoadedDriver& driver);
  // What the kernel checks as a driver's image goes: nothing of the machine may still point
  // into its code (see Verifier::CheckUnload, Pool::CheckUnload); the call sites of its fault
  // sites are named while the code they name is still there.
  void CheckUnload(const LoadedDriver& driver);

  // Sends one PnP request to the top of the node's stack and waits for its final status.
  NTSTATUS SendOnThread(DeviceNode& node, UCHAR minorFunction,
                        const std::function<void(IO_STACK_LOCATION&)>& prepare,
                        ULONG_PTR* information = nullptr);
  NTSTATUS SendCapabilityQuery(DeviceNode& node, DEVICE_CAPABILITIES& capabilities);
  NTSTATUS StartOnThread(DeviceNode& node);
  NTSTATUS DisableOnThread(DeviceNode& node);
  std::string RefusedImports(const DriverImage& image) const;
  NTSTATUS RemoveOnThread(DeviceNode& node);
  NTSTATUS SurpriseRemoveOnThread(DeviceNode& node);
  void TakeMissingDeviceDown(DeviceNode& node);
  void ReleaseOwedRemovals();
  bool StackHasOpenHandles(const DeviceNode& node) const;
  void LeaveBus(DeviceNode& node);

  Machine& machine_;
  std::unique_ptr<BusDriver> bus_;
  std::unique_ptr<LowerFilter> filter_;
  std::vector<std::unique_ptr<DeviceNode>> nodes_;
  std::vector<std::unique_ptr<LoadedDriver>> drivers_;
  std::deque<std::shared_ptr<Work>> queue_;
  WaitQueue workArrived_;
  Context* thread_ = nullptr;
};

} // namespace tk

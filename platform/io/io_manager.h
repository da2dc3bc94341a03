#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ex/lookaside.h"
#include "platform/io/cancel_lock.h"
#include "platform/io/device_interface_table.h"
#include "platform/io/device_table.h"
#include "platform/io/file_object_table.h"
#include "platform/io/irp_table.h"
#include "platform/io/mdl_table.h"
#include "platform/ke/random.h"
#include "platform/machine/machine_component.h"
#include "wdm/wdm.h"
#include "wdm/io.h"

namespace tk {

class Machine;

// Whether the caller's event of a request from IoBuildDeviceIoControlRequest is signalled when
// the request completed without pending (IoCallDriver did not return STATUS_PENDING). The
// platform promises the signal only for a request that pended, so a caller must not wait
// otherwise; by default the seed decides, request by request.
enum class ImmediateCompletionEvent : std::uint8_t { Signalled, NotSignalled, Seeded };

// The I/O manager of one machine: driver and device objects, requests and their completion,
// MDLs, device interfaces. The driver reaches it through the Io*, Iof* and Mm* services; other
// platform components (the PnP manager, the bus drivers, the power manager) through this class:
//
//   tk::IoManager& io = machine.Component<tk::IoManager>();
//   PDRIVER_OBJECT bus = io.CreateDriverObject(u"\\Driver\\PlatformBus");
//   PDEVICE_OBJECT pdo;  IoCreateDevice(bus, ..., &pdo);  io.SetInstancePath(pdo, u"USB\\...");
//   PIRP irp = io.AllocateRequest(pdo);                    // sized for the whole stack
//   IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_PNP; ...
//   irp->IoStatus.Status = STATUS_NOT_SUPPORTED;           // as the verifier demands
//   IO_STATUS_BLOCK result = io.SendAndWait(pdo, irp);      // to the top of pdo's stack
class IoManager : public MachineComponent {
public:
  static constexpr const char* kComponentName = "io";

  explicit IoManager(Machine& machine);
  ~IoManager() override;

  IoManager(const IoManager&) = delete;
  IoManager& operator=(const IoManager&) = delete;

  // Leaked requests, MDLs, device objects, lost mappings and interface names nobody freed.
  void CheckAtTeardown(Verifier& verifier) override;
  // Requests, MDLs and device objects by their numbers.
  std::string NameAddress(std::uintptr_t address) override;

  Machine& OwnerMachine() { return machine_; }
  IrpTable& Irps() { return irps_; }
  DeviceTable& Devices() { return devices_; }
  MdlTable& Mdls() { return mdls_; }
  FileObjectTable& Files() { return files_; }
  DeviceInterfaceTable& Interfaces() { return interfaces_; }
  CancelLock& Cancel() { return cancelLock_; }
  // Where the state an application holds of each of its requests is allocated: shared, as the
  // application may hold a request's state after the machine has gone.
  const std::shared_ptr<Lookaside>& CallerStates() { return callerStates_; }

  // A driver object of the platform's own or for a driver image being loaded: every
  // MajorFunction entry fails its request with STATUS_INVALID_DEVICE_REQUEST until the driver
  // installs its own; DriverExtension->DriverObject points back. `name` is "\Driver\<name>".
  PDRIVER_OBJECT CreateDriverObject(std::u16string_view name);
  // After the driver unloaded; its device objects must all be deleted.
  void DeleteDriverObject(PDRIVER_OBJECT driver);

  // Makes a device object that a bus driver created a physical device object with this
  // instance path, from which its device interfaces are named (DO_BUS_ENUMERATED_DEVICE set).
  void SetInstancePath(PDEVICE_OBJECT physicalDevice, std::u16string path);

  // A request for the stack that `device` belongs to, with a location for every driver from
  // its top down, owned by the I/O manager: the caller fills IoGetNextIrpStackLocation and
  // sends it with one of the two calls below, never frees it.
  PIRP AllocateRequest(PDEVICE_OBJECT device);
  // Sends the request to the top of `device`'s stack. `completed` runs once with the final
  // status block when its completion passed the top location, on whatever context completed
  // it, at up to DISPATCH_LEVEL; the request is freed after it. Returns IofCallDriver's status,
  // or for an IRP_MJ_POWER request PoCallDriver's (the power manager's serialisation).
  NTSTATUS Send(PDEVICE_OBJECT device, PIRP irp,
                std::function<void(const IO_STATUS_BLOCK&)> completed);
  // Sends and waits (on a thread or system context at PASSIVE_LEVEL) until the request is
  // complete; returns its final status block.
  IO_STATUS_BLOCK SendAndWait(PDEVICE_OBJECT device, PIRP irp);

  // What the I/O manager does when a request of its own completed past its top location.
  void FinishOwnRequest(IrpRecord& record, PIRP irp);

  // Drops an object manager's reference on a device object. The last hold on a deleted one
  // releases it and tells the device-released observer: the PnP manager, which unloads a driver
  // only once none of its device objects is held any more.
  void DereferenceObject(DeviceRecord& device);
  // A dispatch routine on the device object has returned; the last one on a deleted device
  // object releases it as the last reference does.
  void EndDispatch(DeviceRecord& device);
  // The kernel objects in a deleted device object's extension die (an armed timer there is a
  // fault of its own): at its deletion, or once the last dispatch running on it returns.
  void ReleaseExtensionObjects(DeviceRecord& device);
  void SetDeviceReleasedObserver(std::function<void()> observer) {
    deviceReleased_ = std::move(observer);
  }

  ImmediateCompletionEvent& ImmediateEvent() { return immediateEvent_; }
  // The choice ImmediateEvent leaves to the seed, for one request.
  bool SignalsImmediateCompletion();

  // Who hears that a file object went (its IRP_MJ_CLOSE done): the PnP manager, whose removal
  // after a surprise removal waits for a device's last handle. Runs on the closing context.
  void SetFileClosedObserver(std::function<void()> observer) { fileClosed_ = std::move(observer); }
  void NotifyFileClosed() {
    if (fileClosed_)
      fileClosed_();
  }

private:
  struct DriverBlock;

  Machine& machine_;
  IrpTable irps_;
  DeviceTable devices_;
  MdlTable mdls_;
  FileObjectTable files_;
  DeviceInterfaceTable interfaces_;
  CancelLock cancelLock_;
  std::shared_ptr<Lookaside> callerStates_ = std::make_shared<Lookaside>();
  std::vector<std::unique_ptr<DriverBlock>> drivers_;
  std::function<void()> fileClosed_;
  std::function<void()> deviceReleased_;
  ImmediateCompletionEvent immediateEvent_ = ImmediateCompletionEvent::Seeded;
  Random random_;
};

// The I/O manager of the current machine, created on first use.
IoManager& CurrentIoManager();

} // namespace tk

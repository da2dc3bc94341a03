/*
 * Ties one machine's I/O tables together: it makes driver objects, sends the platform's own
 * requests and reports when a deleted device object is let go. A platform request goes from
 * AllocateRequest to Send, which gives it an owner holding the caller's callback; FinishOwnRequest
 * later has that owner free the request and run the callback. SendAndWait adds a callback that
 * wakes the waiting context. Holds on a device object end in DereferenceObject or EndDispatch, and
 * the last one on a deleted object calls the observer. Teardown reports what the tables still
 * hold.
 */
#include "platform/io/io_manager.h"

#include <cassert>
#include <cstring>
#include <new>

#include "platform/ex/pool.h"
#include "platform/io/io_rules.h"
#include "platform/ke/wait_queue.h"
#include "platform/machine/machine.h"
#include "platform/po/power_manager.h"
#include "platform/verifier/address_name.h"
#include "platform/verifier/bugcheck.h"
#include "platform/verifier/verifier.h"

namespace tk {
namespace {

constexpr CSHORT kIoTypeDriver = 4;
// Mixed into the machine's seed so that the I/O manager's choices do not repeat the scheduler's.
constexpr std::uint64_t kChoiceSalt = 0x10A1'1C0B'E5EE'D000ull;

// Every request kind ends up here until the driver installs a routine of its own.
NTSTATUS NTAPI InvalidDeviceRequest(PDEVICE_OBJECT device, PIRP irp) {
  (void)device;
  // The status goes into the packet before completion, after which the packet may be gone; the
  // return below therefore repeats the constant instead of reading it back.
  irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
  irp->IoStatus.Information = 0;
  IofCompleteRequest(irp, IO_NO_INCREMENT);
  return STATUS_INVALID_DEVICE_REQUEST;
}

// A platform component's request: its callback learns the final status block.
class PlatformRequestOwner : public RequestOwner {
public:
  explicit PlatformRequestOwner(std::function<void(const IO_STATUS_BLOCK&)> completed)
      : completed_(std::move(completed)) {}

  void Finish(IrpRecord& record, PIRP irp) override {
    // Copied first because the packet is freed before the callback runs; the callback must not
    // touch the request.
    IO_STATUS_BLOCK status = irp->IoStatus;
    CurrentIoManager().Irps().Free(record);
    completed_(status);
  }

private:
  std::function<void(const IO_STATUS_BLOCK&)> completed_;
};

} // namespace

// The driver object points into the extension and the name, so all three share one heap block and
// one lifetime.
struct IoManager::DriverBlock {
  DRIVER_OBJECT object{};
  DRIVER_EXTENSION extension{};
  std::u16string name;
};

IoManager::IoManager(Machine& machine)
    : machine_(machine), random_(machine.Config().seed ^ kChoiceSalt) {}

// Defined here because destroying drivers_ needs the complete DriverBlock, which the header only
// declares.
IoManager::~IoManager() = default;

PDRIVER_OBJECT IoManager::CreateDriverObject(std::u16string_view name) {
  auto block = std::make_unique<DriverBlock>();
  block->name = name;
  PDRIVER_OBJECT driver = &block->object;
  driver->Type = kIoTypeDriver;
  driver->Size = sizeof(DRIVER_OBJECT);
  driver->DriverExtension = &block->extension;
  block->extension.DriverObject = driver;
  // Points at the name inside the block, which stays put when the owning pointer moves into
  // drivers_. The length is in bytes.
  driver->DriverName.Buffer = reinterpret_cast<PWSTR>(block->name.data());
  driver->DriverName.Length = static_cast<USHORT>(block->name.size() * sizeof(WCHAR));
  driver->DriverName.MaximumLength = driver->DriverName.Length;
  // With every slot filled, a request of a kind the driver does not handle is completed with an
  // error instead of calling through null.
  for (PDRIVER_DISPATCH& routine : driver->MajorFunction)
    routine = InvalidDeviceRequest;
  drivers_.push_back(std::move(block));
  return driver;
}

void IoManager::DeleteDriverObject(PDRIVER_OBJECT driver) {
  assert(driver->DeviceObject == nullptr && "a driver object goes only after its device objects");
  for (auto it = drivers_.begin(); it != drivers_.end(); ++it) {
    if (&(*it)->object == driver) {
      // Frees the extension and name along with the driver object, and invalidates the iterator,
      // so the loop has to end here.
      drivers_.erase(it);
      return;
    }
  }
  assert(false && "not a driver object of this machine");
}

void IoManager::SetInstancePath(PDEVICE_OBJECT physicalDevice, std::u16string path) {
  DeviceRecord* record = devices_.Find(physicalDevice);
  assert(record != nullptr && !record->deleted && "instance path for an unknown device object");
  assert(!path.empty() && "a physical device object needs an instance path");
  // Interface links already registered keep the path they were built from; a new path affects
  // later registrations only.
  record->instancePath = std::move(path);
  // The PnP manager marks the devices it learnt of from a bus this way.
  physicalDevice->Flags |= DO_BUS_ENUMERATED_DEVICE;
}

PIRP IoManager::AllocateRequest(PDEVICE_OBJECT device) {
  // The number of locations is fixed by the top device's StackSize now, whereas Send looks up the
  // top again, so the stack must not grow between the two calls.
  PDEVICE_OBJECT top = TopOfStack(device);
  IrpRecord& record = irps_.Allocate(top->StackSize, IrpOrigin::Platform);
  record.irp->RequestorMode = KernelMode;
  return record.irp;
}

NTSTATUS IoManager::Send(PDEVICE_OBJECT device, PIRP irp,
                         std::function<void(const IO_STATUS_BLOCK&)> completed) {
  IrpRecord* record = irps_.Find(irp);
  assert(record != nullptr && record->origin == IrpOrigin::Platform &&
         record->phase == IrpPhase::Idle && "Send takes a fresh request from AllocateRequest");
  // Set before the call below, since the request may complete, and need its owner, before that
  // call returns.
  record->owner = irps_.MakeOwner<PlatformRequestOwner>(std::move(completed));
  // The device object is held from here until the call returns, as an application's request
  // holds it: a removal that deletes it meanwhile (the call is a point where another context
  // can run) leaves it, and its driver, for the call to reach.
  PDEVICE_OBJECT top = TopOfStack(device);
  DeviceRecord& target = *devices_.Find(top);
  ++target.dispatching;
  // Power requests go through the power manager's serialisation, as PoCallDriver sends them.
  const NTSTATUS status = IoGetNextIrpStackLocation(irp)->MajorFunction == IRP_MJ_POWER
                              ? machine_.Component<PowerManager>().CallDriver(top, irp)
                              : IofCallDriver(top, irp);
  // The request may already be freed, so only target and status are used from here on. The record
  // is still valid because the device table keeps deleted objects, and this call may be the one
  // that releases the object.
  EndDispatch(target);
  return status;
}

IO_STATUS_BLOCK IoManager::SendAndWait(PDEVICE_OBJECT device, PIRP irp) {
  // On the waiting context's stack, as a driver keeps the event of a request it waits for on
  // its own: the frame lasts until the completion has come. (A run that stops abandons the
  // waiting context with its stack still mapped, and nothing runs the completion after it.)
  struct Outcome {
    bool done = false;
    IO_STATUS_BLOCK status{};
    WaitQueue waiters;
  } outcome;
  // Send's return value is not needed: the callback delivers the final status whether the request
  // completes inside the call or later.
  Send(device, irp, [&outcome](const IO_STATUS_BLOCK& status) {
    // The status is stored before done is set, because the waiter returns it as soon as it sees
    // done.
    outcome.status = status;
    outcome.done = true;
    outcome.waiters.WakeAll();
  });
  // If the request completed inside Send, done is already true and nothing waits. After a wake-up
  // the flag is checked again.
  while (!outcome.done)
    outcome.waiters.Wait("a platform request to complete");
  return outcome.status;
}

void IoManager::FinishOwnRequest(IrpRecord& record, PIRP irp) {
  assert(record.owner != nullptr && "an I/O manager request without an owner");
  // The owner outlives the record it frees.
  Recycled<RequestOwner> owner = std::move(record.owner);
  // Finish may free the record, so neither record nor irp may be used after it.
  owner->Finish(record, irp);
}

std::string IoManager::NameAddress(std::uintptr_t address) {
  // Live requests are searched before freed ones, so an address now inside a live packet is not
  // reported as freed. A request matches over its whole packet, an MDL only at its start.
  for (const IrpRecord* record : irps_.Live()) {
    const auto begin = reinterpret_cast<std::uintptr_t>(record->irp);
    if (address >= begin && address < begin + record->packetSize)
      return AddressName("irp #" + std::to_string(record->id), address - begin);
  }
  if (std::uint32_t freed = irps_.FreedAt(reinterpret_cast<const IRP*>(address)))
    return "freed irp #" + std::to_string(freed);
  for (const auto& [mdl, record] : mdls_.Live()) {
    if (address == reinterpret_cast<std::uintptr_t>(mdl))
      return "mdl #" + std::to_string(record.id);
  }
  return devices_.NameAddress(address);
}

void IoManager::DereferenceObject(DeviceRecord& device) {
  devices_.DereferenceObject(device);
  // The table has already poisoned the extension by now, which leaves only the observer to tell.
  // Dropping a reference on a device that is not deleted tells nobody.
  if (device.Released() && deviceReleased_)
    deviceReleased_();
}

void IoManager::ReleaseExtensionObjects(DeviceRecord& device) {
  if (device.device->DeviceExtension != nullptr)
    machine_.Verifier().Objects().ReleaseRange(device.device->DeviceExtension, device.extensionSize);
}

void IoManager::EndDispatch(DeviceRecord& device) {
  assert(device.dispatching > 0 && "a dispatch ends that never began");
  --device.dispatching;
  // The kernel objects go with the last dispatch even if references remain, while poisoning waits
  // for those too. With one dispatch and one object reference left on a deleted device, this call
  // releases the kernel objects and returns below; the later DereferenceObject poisons the
  // extension and calls the observer.
  if (device.deleted && device.dispatching == 0)
    ReleaseExtensionObjects(device);
  if (!device.Released())
    return;
  devices_.ReleaseExtension(device);
  if (deviceReleased_)
    deviceReleased_();
}

bool IoManager::SignalsImmediateCompletion() {
  switch (immediateEvent_) {
  case ImmediateCompletionEvent::Signalled:
    return true;
  case ImmediateCompletionEvent::NotSignalled:
    return false;
  case ImmediateCompletionEvent::Seeded:
    // Draws 0 or 1 for each request. The fixed choices draw nothing and so do not advance the
    // random sequence.
    return random_.Below(2) == 0;
  }
  assert(false && "an immediate completion's event is one of three choices");
  return false;
}

void IoManager::CheckAtTeardown(Verifier& verifier) {
  (void)verifier;
  for (const HandedOutName& name : interfaces_.HandedOut()) {
    const PoolBlock* block = machine_.Pool().FindBlock(name.buffer);
    // No block means the name was freed; another serial means the address now belongs to a later
    // block. A name recorded with serial 7 is no leak if the block found there has serial 9.
    if (block == nullptr || block->serial != name.poolSerial)
      continue;
    // Each character is narrowed to one byte for the message, so those outside ASCII do not
    // survive.
    std::string link(name.symbolicLink.begin(), name.symbolicLink.end());
    IoViolation(io_violation::kLeakedInterfaceName, reinterpret_cast<std::uintptr_t>(name.buffer), 0,
                0, "the symbolic link name %s from IoRegisterDeviceInterface was never freed",
                link.c_str());
  }
  std::vector<const IrpRecord*> requests = irps_.Live();
  // Each of the checks from here on raises at most one violation, carrying the count and, where
  // there is one, the first object as a starting point.
  if (!requests.empty()) {
    const IrpRecord& first = *requests.front();
    IoViolation(io_violation::kLeakedRequest, requests.size(),
                reinterpret_cast<std::uintptr_t>(first.irp), first.id,
                "%zu request(s) left at teardown, the first #%u (%s) at location %d",
                requests.size(), first.id, IrpOriginName(first.origin),
                first.irp->CurrentLocation);
  }
  auto mdls = mdls_.Live();
  if (!mdls.empty()) {
    IoViolation(io_violation::kLeakedMdl, mdls.size(),
                reinterpret_cast<std::uintptr_t>(mdls.front().first), mdls.front().second.id,
                "%zu MDL(s) left at teardown, the first MDL #%u", mdls.size(),
                mdls.front().second.id);
  }
  // Only a count of lost mappings is available, so there is no address or number to pass.
  if (mdls_.LostMappings() != 0) {
    IoViolation(io_violation::kLeakedMapping, mdls_.LostMappings(), 0, 0,
                "%llu system mapping(s) of partial MDLs were lost: the MDL was rebuilt while "
                "still mapped", static_cast<unsigned long long>(mdls_.LostMappings()));
  }
  // A device object that was deleted but is still referenced does not appear in this list.
  std::vector<const DeviceRecord*> devices = devices_.Undeleted();
  if (!devices.empty()) {
    IoViolation(io_violation::kLeakedDevice, devices.size(),
                reinterpret_cast<std::uintptr_t>(devices.front()->device), devices.front()->id,
                "%zu device object(s) never deleted, the first device #%u", devices.size(),
                devices.front()->id);
  }
}

IoManager& CurrentIoManager() { return CurrentMachine().Component<IoManager>(); }

} // namespace tk

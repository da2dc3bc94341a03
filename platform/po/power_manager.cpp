/*
 * Serialises power requests per device object: one set or query request of each kind, system or
 * device, holds the slot there, and later ones queue in arrival order. CallDriver takes the slot
 * or queues the request; Dispatch notes which device receives which stack location and makes the
 * call. StartNext, called while the driver's own location is current, frees the slot through
 * Release, which leaves the next waiter to the power manager's context. LocationPassed follows the
 * completion and drops the record at the top location. Letting a request go too early or holding
 * it too long ends in a bug check.
 */
#include "platform/po/power_manager.h"

#include <cassert>
#include <map>
#include <string>

#include "platform/machine/machine.h"
#include "platform/io/io_manager.h"
#include "platform/io/irp_ownership.h"
#include "platform/ke/scheduler.h"
#include "platform/ke/trace.h"
#include "platform/po/power_rules.h"
#include "platform/verifier/bugcheck.h"

namespace tk {

// The power manager's record of one power request it has seen pass PoCallDriver.
struct PowerManager::Request {
  // Tells a live record from a stale one: Find compares it with the id the I/O manager has for the
  // same address.
  std::uint32_t id = 0; // the I/O manager's request id
  PIRP irp = nullptr;
  UCHAR minor = 0;
  // True for set and query requests. The others are tracked too, but take no slot, start no
  // watchdog and owe no PoStartNextPowerIrp.
  bool serialised = false;
  PowerSlot slot = PowerSlot::Device;
  // The device object it was first sent to, the top of its stack.
  PDEVICE_OBJECT target = nullptr;
  // By stack location: the device object whose dispatch routine received it there, and
  // whether that driver has called PoStartNextPowerIrp for it.
  std::vector<PDEVICE_OBJECT> owners;
  std::vector<bool> started;
  // The device object at which it waits for the slot, if it does.
  PDEVICE_OBJECT queuedAt = nullptr;
  // Set once, at the first dispatch or wait, and not renewed at lower devices, so one limit covers
  // the request's whole way through the stack.
  std::optional<Clock::EventId> watchdog;
  // "power request #7 (IRP_MN_SET_POWER, device D2)", for reports.
  std::string what;
};

namespace {

// Gives 0 for a device object the I/O manager has no record of, so that a report can still be
// written.
std::uint32_t DeviceId(const DEVICE_OBJECT* device) {
  DeviceRecord* record = CurrentIoManager().Devices().Find(device);
  return record != nullptr ? record->id : 0;
}

PDEVICE_OBJECT BottomOfStack(PDEVICE_OBJECT device) {
  while (device->DeviceObjectExtension->AttachedTo != nullptr)
    device = device->DeviceObjectExtension->AttachedTo;
  return device;
}

std::string Describe(const IO_STACK_LOCATION* first, std::uint32_t id) {
  std::string text = "power request #" + std::to_string(id) + " (" +
                     PowerMinorName(first->MinorFunction);
  // Only these two minors carry a type and state in Parameters.Power; for others the union holds
  // something else, so their text ends after the minor's name.
  if (first->MinorFunction == IRP_MN_SET_POWER || first->MinorFunction == IRP_MN_QUERY_POWER) {
    if (first->Parameters.Power.Type == SystemPowerState)
      text += std::string(", system ") + SystemPowerStateName(first->Parameters.Power.State.SystemState);
    else
      text += std::string(", device ") + DevicePowerStateName(first->Parameters.Power.State.DeviceState);
  }
  return text + ")";
}

} // namespace

PowerManager::PowerManager(Machine& machine) : machine_(machine) {
  ContextOptions options;
  options.kind = ContextKind::System;
  options.name = "power manager";
  options.lifetime = ContextLifetime::Service;
  context_ = &machine_.Scheduler().Spawn(std::move(options), [this] { ContextMain(); });
}

PowerManager::~PowerManager() {
  // The scheduled callbacks capture this object, so those still outstanding must not outlive it.
  for (auto& [irp, request] : requests_) {
    if (request->watchdog)
      machine_.Clock().Cancel(*request->watchdog);
  }
}

PowerManager::Request* PowerManager::Find(const IRP* irp) {
  auto found = requests_.find(irp);
  if (found == requests_.end())
    return nullptr;
  // A request that never completed and was freed left its record behind; its address may
  // now be another request's.
  IrpRecord* record = CurrentIoManager().Irps().Find(irp);
  // An equal address is not enough: if request #7 was freed and #12 now lives there, the record
  // still says 7. It is dropped with its watchdog, and Track then builds a new one for #12.
  if (record == nullptr || record->id != found->second->id) {
    Forget(irp);
    return nullptr;
  }
  return found->second.get();
}

// The record is a heap object owned by the map, so the reference survives later insertions, until
// Forget erases it.
PowerManager::Request& PowerManager::Track(PIRP irp) {
  if (Request* known = Find(irp))
    return *known;
  IrpRecord& record = RequireLiveRequest(CurrentIoManager().Irps(), irp, "PoCallDriver");
  auto request = std::make_unique<Request>();
  request->id = record.id;
  request->irp = irp;
  // The request has not been handed down yet, so its power parameters are in the next location,
  // not in the current one.
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  request->minor = next->MinorFunction;
  request->serialised =
      request->minor == IRP_MN_SET_POWER || request->minor == IRP_MN_QUERY_POWER;
  // For a request that is not serialised this may read unrelated union data, which does no harm:
  // the slot is used for serialised ones only.
  request->slot = next->Parameters.Power.Type == SystemPowerState ? PowerSlot::System
                                                                   : PowerSlot::Device;
  request->what = Describe(next, record.id);
  // Stack locations count from 1 and index these vectors directly. With a StackCount of 3 there
  // are 5 entries, 0 to 4, of which 1 to 3 are used.
  request->owners.assign(static_cast<std::size_t>(irp->StackCount) + 2, nullptr);
  request->started.assign(static_cast<std::size_t>(irp->StackCount) + 2, false);
  Request& added = *request;
  requests_.emplace(irp, std::move(request));
  return added;
}

void PowerManager::Forget(const IRP* irp) {
  auto found = requests_.find(irp);
  if (found == requests_.end())
    return;
  if (found->second->watchdog)
    machine_.Clock().Cancel(*found->second->watchdog);
  requests_.erase(found);
}

NTSTATUS PowerManager::CallDriver(PDEVICE_OBJECT device, PIRP irp) {
  Request& request = Track(irp);
  if (!request.serialised)
    return Dispatch(request, device, irp, CallCheck::Full);
  Slots& slots = slots_[device];
  auto slot = static_cast<std::size_t>(request.slot);
  if (slots.active[slot] == nullptr || slots.active[slot] == &request) {
    // Taken before the call, because the driver may call PoStartNextPowerIrp inside it and Release
    // ignores a request that is not the holder. Release may also erase this Slots entry, so
    // `slots` must not be used after Dispatch.
    slots.active[slot] = &request;
    return Dispatch(request, device, irp, CallCheck::Full);
  }

  // The slot is taken: the request waits for its holder's PoStartNextPowerIrp. A driver
  // passed it here and sees STATUS_PENDING, so its location goes on marked pending.
  assert(slots.waiting[slot].size() < kMaxQueued && "too many power requests wait at one device");
  IoManager& io = CurrentIoManager();
  IrpRecord& record = RequireLiveRequest(io.Irps(), irp, "PoCallDriver");
  CallCheck check = CallCheck::Full;
  if (record.phase != IrpPhase::Idle) {
    DisposeOfRequest(io.Irps(), record, "PoCallDriver");
    record.phase = IrpPhase::Owned;
    IoGetNextIrpStackLocation(irp)->Control |= SL_PENDING_RETURNED;
    check = CallCheck::MarkedByPowerManager;
  }
  request.queuedAt = device;
  if (!request.watchdog)
    StartWatchdog(request);
  // The check is kept with the entry because the real call is made later, from the power manager's
  // context, when the caller has long had its STATUS_PENDING.
  slots.waiting[slot].push_back({&request, device, check, Route::Dispatch});
  TraceF("%s waits at device #%u behind request #%u", request.what.c_str(),
         DeviceId(device), slots.active[slot]->id);
  return STATUS_PENDING;
}

NTSTATUS PowerManager::Dispatch(Request& request, PDEVICE_OBJECT device, PIRP irp,
                                CallCheck check) {
  request.queuedAt = nullptr;
  if (request.target == nullptr)
    request.target = device;
  // The call moves the request down one location, so this is the one `device` will receive. With
  // StackCount 3 the first call finds CurrentLocation 4 and targets 3; a driver that skips its
  // location puts CurrentLocation back to 4, and the next device gets 3 again.
  int target = irp->CurrentLocation - 1;
  if (target >= 1 && target <= irp->StackCount) {
    auto location = static_cast<std::size_t>(target);
    // The location is handed to another driver: the one that had it skipped it, and let the
    // request go with that.
    PDEVICE_OBJECT previous = request.owners[location];
    if (previous != nullptr && previous != device && request.serialised && !request.started[location])
      LetGoWithoutStartNext(request, previous, "passed it on with its location skipped");
    request.owners[location] = device;
    // The new owner owes its own PoStartNextPowerIrp, whatever the previous one did at this
    // location.
    request.started[location] = false;
  }
  if (request.serialised && !request.watchdog)
    StartWatchdog(request);
  TraceF("%s to device #%u", request.what.c_str(), DeviceId(device));
  // The request may be complete and gone when this returns.
  return CallDriverCore(device, irp, "PoCallDriver", check);
}

void PowerManager::StartNext(PIRP irp) {
  Request* request = Find(irp);
  if (request == nullptr || !request->serialised)
    return;
  // The caller is identified by the current location, not by an argument. Once the driver has
  // skipped its location or passed the request on, this index no longer leads to its device.
  int location = irp->CurrentLocation;
  PDEVICE_OBJECT device = location >= 1 && location <= irp->StackCount
                              ? request->owners[static_cast<std::size_t>(location)]
                              : nullptr;
  if (device == nullptr) {
    IrpTable& irps = CurrentIoManager().Irps();
    // The I/O manager's record exists here, since Find has just matched the request against it.
    const Activation* caller = irps.Innermost(*irps.Find(irp));
    PDEVICE_OBJECT callerDevice = caller != nullptr ? caller->device : nullptr;
    // This must not return: the location may be outside the range that indexes `started` below.
    BugCheckF(bugcheck::kDriverPowerStateFailure, power_failure::kStartNextWithoutLocation, reinterpret_cast<std::uintptr_t>(irp),
                 reinterpret_cast<std::uintptr_t>(callerDevice), 0,
                 "device #%u called PoStartNextPowerIrp for %s at location %d, which no driver "
                 "holds: it is called while the driver's own location is current, before the "
                 "request is completed, skipped or passed on",
                 DeviceId(callerDevice), request->what.c_str(), location);
  }
  auto index = static_cast<std::size_t>(location);
  if (request->started[index]) {
    BugCheckF(bugcheck::kDriverPowerStateFailure, power_failure::kStartNextTwice, reinterpret_cast<std::uintptr_t>(irp),
                 reinterpret_cast<std::uintptr_t>(device), 0,
                 "device #%u called PoStartNextPowerIrp twice for %s", DeviceId(device),
                 request->what.c_str());
  }
  request->started[index] = true;
  TraceF("device #%u starts the next power request after #%u", DeviceId(device), request->id);
  Release(*request, device);
}

void PowerManager::Release(Request& request, PDEVICE_OBJECT device) {
  auto found = slots_.find(device);
  if (found == slots_.end())
    return;
  auto slot = static_cast<std::size_t>(request.slot);
  Slots& slots = found->second;
  if (slots.active[slot] != &request)
    return;
  slots.active[slot] = nullptr;
  if (slots.waiting[slot].empty()) {
    // The entry goes only when both slots and both queues are empty, so a system request still
    // active or waiting keeps it while the device slot is freed.
    if (slots.active[0] == nullptr && slots.active[1] == nullptr && slots.waiting[0].empty() &&
        slots.waiting[1].empty())
      slots_.erase(found);
    return;
  }
  Waiting next = slots.waiting[slot].front();
  slots.waiting[slot].pop_front();
  // The next request becomes the holder now, before it is sent, so that one arriving in between
  // queues behind it instead of overtaking it. With #5 active and #6 and #7 waiting, #6 becomes
  // active and #7 stays queued.
  slots.active[slot] = next.request;
  // Sending it directly would run the next dispatch nested inside the driver's
  // PoStartNextPowerIrp, at whatever IRQL the driver called it.
  Defer(next);
}

void PowerManager::SendRequested(PDEVICE_OBJECT top, PIRP irp) {
  // A request for a pageable stack reaches its drivers at PASSIVE_LEVEL.
  bool pageable = (top->Flags & DO_POWER_PAGABLE) != 0;
  if (!pageable || CurrentContext().CurrentIrql() == kPassiveLevel) {
    CallDriver(top, irp);
    return;
  }
  // Only the sending is put off. No slot is held yet, so the entry takes the Serialise route and
  // competes for one when the context gets to it.
  Defer({&Track(irp), top, CallCheck::Full, Route::Serialise});
}

void PowerManager::Defer(Waiting waiting) {
  assert(dispatches_.size() < kMaxQueued && "the power manager's context has fallen far behind");
  dispatches_.push_back(waiting);
  work_.WakeOne();
}

// Sends the deferred requests one at a time in the order they were queued, and ends when WaitIdle
// returns false.
void PowerManager::ContextMain() {
  for (;;) {
    while (dispatches_.empty()) {
      if (!work_.WaitIdle("power manager: waiting for power requests to send"))
        return;
    }
    Waiting next = dispatches_.front();
    dispatches_.pop_front();
    // A device object without DO_POWER_PAGABLE may be sent its power requests at
    // DISPATCH_LEVEL, and the platform does so.
    Context& self = CurrentContext();
    self.SetIrql((next.device->Flags & DO_POWER_PAGABLE) != 0 ? kPassiveLevel : kDispatchLevel);
    // A Serialise entry still has to win its slot in CallDriver. A Dispatch entry was already made
    // the holder by Release and goes straight to the driver.
    if (next.route == Route::Serialise)
      CallDriver(next.device, next.request->irp);
    else
      Dispatch(*next.request, next.device, next.request->irp, next.check);
    self.SetIrql(kPassiveLevel);
  }
}

void PowerManager::LocationPassed(PIRP irp, CHAR location) {
  Request* request = Find(irp);
  if (request == nullptr)
    return;
  if (location >= 1 && location <= irp->StackCount) {
    auto index = static_cast<std::size_t>(location);
    PDEVICE_OBJECT owner = request->owners[index];
    // The debt is checked as the completion passes the location, the last moment at which the
    // driver could still have named it as current.
    if (owner != nullptr && request->serialised && !request->started[index])
      LetGoWithoutStartNext(*request, owner, "completed it, or saw it complete, past its location");
    request->owners[index] = nullptr;
  }
  // Completion climbs towards StackCount, the first driver's location; past it no driver has a
  // claim on the request, and its address may be reused.
  if (location == irp->StackCount)
    Forget(irp);
}

// `how` finishes the report's sentence after "it", so callers pass a past-tense phrase.
void PowerManager::LetGoWithoutStartNext(const Request& request, PDEVICE_OBJECT device,
                                         const char* how) {
  BugCheckF(bugcheck::kDriverPowerStateFailure, power_failure::kLetGoWithoutStartNext,
               reinterpret_cast<std::uintptr_t>(request.target),
               reinterpret_cast<std::uintptr_t>(device),
               reinterpret_cast<std::uintptr_t>(device->DriverObject),
               "device #%u let %s go without calling PoStartNextPowerIrp for it: it %s",
               DeviceId(device), request.what.c_str(), how);
}

void PowerManager::StartWatchdog(Request& request) {
  Clock& clock = machine_.Clock();
  const IRP* irp = request.irp;
  // The callback carries the request's address and looks the record up when it fires; Forget
  // cancels the event, which is why HeldTooLong can rely on finding it.
  request.watchdog = clock.Schedule(clock.Now() + holdLimit_, "power request held too long",
                                    [this, irp] { HeldTooLong(irp); });
}

void PowerManager::HeldTooLong(const IRP* irp) {
  Request& request = *requests_.at(irp);
  // The event has fired, so its id must not be cancelled later.
  request.watchdog.reset();
  std::string where;
  PDEVICE_OBJECT holder = request.target;
  if (request.queuedAt != nullptr) {
    holder = request.queuedAt;
    const Slots& slots = slots_.at(holder);
    // Not null for a waiting request: one queues only behind a holder, and Release fills the slot
    // again at once while others wait.
    const Request* active = slots.active[static_cast<std::size_t>(request.slot)];
    where = "it waits at device #" + std::to_string(DeviceId(holder)) + " behind request #" +
            std::to_string(active->id) + ", for which device #" +
            std::to_string(DeviceId(holder)) + " has not called PoStartNextPowerIrp";
  } else {
    int location = irp->CurrentLocation;
    if (location >= 1 && location <= irp->StackCount &&
        request.owners[static_cast<std::size_t>(location)] != nullptr)
      holder = request.owners[static_cast<std::size_t>(location)];
    where = "device #" + std::to_string(DeviceId(holder)) + " holds it";
    // In the order of the device objects' ids, not of their addresses, so that the report
    // is the same in every run.
    auto slot = static_cast<std::size_t>(request.slot);
    // One request can hold the slot at several devices of its stack, so the waiters are gathered
    // from each of them.
    std::map<std::uint32_t, std::string> behind;
    for (const auto& [device, slots] : slots_) {
      if (slots.active[slot] != &request)
        continue;
      for (const Waiting& waiting : slots.waiting[slot])
        behind[DeviceId(device)] += "; request #" + std::to_string(waiting.request->id) +
                                    " waits behind it at device #" + std::to_string(DeviceId(device));
    }
    for (const auto& [id, text] : behind)
      where += text;
  }
  BugCheckF(bugcheck::kDriverPowerStateFailure, power_failure::kHeldTooLong,
               reinterpret_cast<std::uintptr_t>(BottomOfStack(request.target)),
               reinterpret_cast<std::uintptr_t>(holder), reinterpret_cast<std::uintptr_t>(irp),
               "%s not complete %lld ms after it was sent: %s", request.what.c_str(),
               static_cast<long long>(holdLimit_ / 10'000), where.c_str());
}

// A request that Release has promoted counts as active here even before the context has sent it.
PIRP PowerManager::ActiveRequest(const DEVICE_OBJECT* device, PowerSlot slot) const {
  auto found = slots_.find(device);
  if (found == slots_.end())
    return nullptr;
  const Request* active = found->second.active[static_cast<std::size_t>(slot)];
  return active != nullptr ? active->irp : nullptr;
}

// Counts the waiters only, without the holder; a device with no entry has none.
std::size_t PowerManager::QueuedRequests(const DEVICE_OBJECT* device, PowerSlot slot) const {
  auto found = slots_.find(device);
  return found == slots_.end() ? 0 : found->second.waiting[static_cast<std::size_t>(slot)].size();
}

} // namespace tk

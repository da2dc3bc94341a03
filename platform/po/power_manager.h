// The power manager's requests: PoRequestPowerIrp, PoCallDriver and PoStartNextPowerIrp with
// the serialisation of the XP-era platform, and the verifier's eye on every power request.
//
// Serialisation. Per device object, one system and one device set-power or query-power request
// is active at a time: PoCallDriver of a further one to the same device object queues it and
// returns STATUS_PENDING; it goes on (on the power manager's own context, at PASSIVE_LEVEL, or
// at DISPATCH_LEVEL for a device object without DO_POWER_PAGABLE) once the driver of that
// device object calls PoStartNextPowerIrp for the active one. Wait-wake and the other minor
// codes are not serialised, and PoStartNextPowerIrp for them changes nothing.
//
// What it checks, each a DRIVER_POWER_STATE_FAILURE (0x9F, see power_rules.h) naming the
// request and the device object:
//   - a power request handed on with IofCallDriver;
//   - a set-power or query-power request that a driver lets go (completes, passes on with its
//     location skipped, or sees completed past its location) without PoStartNextPowerIrp, or
//     for which it calls PoStartNextPowerIrp twice or without a location of its own;
//   - a set-power or query-power request still not complete after HoldLimit() of virtual time
//     from its first dispatch; a request queued behind it is named, so that a missing
//     PoStartNextPowerIrp shows as such rather than as a bare deadlock.
// A power request completed twice is the I/O manager's MULTIPLE_IRP_COMPLETE_REQUESTS (0x44).
//
// Platform components send power requests of their own (the system transitions) the way they
// send any request, with IoManager::Send or SendAndWait, which hand an IRP_MJ_POWER request to
// this class instead of IofCallDriver:
//
//   tk::IoManager& io = machine.Component<tk::IoManager>();
//   PIRP irp = io.AllocateRequest(pdo);
//   ... IoGetNextIrpStackLocation(irp): IRP_MJ_POWER, IRP_MN_QUERY_POWER, Power.Type/State ...
//   irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
//   IO_STATUS_BLOCK result = io.SendAndWait(pdo, irp);     // to the top of pdo's stack
//
// Tests read the serialisation through ActiveRequest and QueuedRequests.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "platform/machine/machine_component.h"
#include "platform/io/call_driver.h"
#include "platform/ke/clock.h"
#include "platform/ke/wait_queue.h"
#include "wdm/wdm.h"
#include "wdm/io.h"

namespace tk {

class Context;
class Machine;
struct IrpRecord;

// Which of a device object's two serialised slots a request takes.
enum class PowerSlot : std::uint8_t { System, Device };

class PowerManager final : public MachineComponent {
 public:
  static constexpr const char* kComponentName = "po";
  // The platform lets a driver hold a set-power or query-power request this long (100 ns
  // units) before it bug checks: ten minutes, as a sleep that hangs is reported on the
  // platform, and far beyond any legitimate power transition of a device.
  static constexpr std::int64_t kDefaultHoldLimit = 600LL * 10'000'000;
  // Requests waiting at one device object, and dispatches waiting for the power manager's
  // context.
  static constexpr std::size_t kMaxQueued = 1024;

  explicit PowerManager(Machine& machine);
  ~PowerManager() override;

  PowerManager(const PowerManager&) = delete;
  PowerManager& operator=(const PowerManager&) = delete;

  std::int64_t HoldLimit() const { return holdLimit_; }
  void SetHoldLimit(std::int64_t limit) { holdLimit_ = limit; }

  // PoCallDriver after its entry checks.
  NTSTATUS CallDriver(PDEVICE_OBJECT device, PIRP irp);
  // PoStartNextPowerIrp after its entry checks.
  void StartNext(PIRP irp);
  // PoRequestPowerIrp's send of a new request to the top of the stack: at once when the
  // caller's IRQL suits the top device object, else from the power manager's context.
  void SendRequested(PDEVICE_OBJECT top, PIRP irp);

  // The I/O manager's completion walk passed `location` of a power request.
  void LocationPassed(PIRP irp, CHAR location);

  // The request holding the slot at `device`, or null; and how many wait behind it.
  PIRP ActiveRequest(const DEVICE_OBJECT* device, PowerSlot slot) const;
  std::size_t QueuedRequests(const DEVICE_OBJECT* device, PowerSlot slot) const;

 private:
  struct Request;
  // What the power manager's context does with a request it sends: dispatch it to a device
  // object whose slot it was given, or take it through the serialisation first.
  enum class Route : std::uint8_t { Dispatch, Serialise };
  struct Waiting {
    Request* request;
    PDEVICE_OBJECT device;
    CallCheck check;
    Route route;
  };
  struct Slots {
    Request* active[2] = {};
    std::deque<Waiting> waiting[2];
  };

  Request& Track(PIRP irp);
  Request* Find(const IRP* irp);
  NTSTATUS Dispatch(Request& request, PDEVICE_OBJECT device, PIRP irp, CallCheck check);
  void Release(Request& request, PDEVICE_OBJECT device);
  void Defer(Waiting waiting);
  void ContextMain();
  void StartWatchdog(Request& request);
  [[noreturn]] void HeldTooLong(const IRP* irp);
  [[noreturn]] void LetGoWithoutStartNext(const Request& request, PDEVICE_OBJECT device,
                                          const char* how);
  void Forget(const IRP* irp);

  Machine& machine_;
  std::int64_t holdLimit_ = kDefaultHoldLimit;
  std::unordered_map<const IRP*, std::unique_ptr<Request>> requests_;
  std::unordered_map<const DEVICE_OBJECT*, Slots> slots_;
  std::deque<Waiting> dispatches_;
  WaitQueue work_;
  Context* context_ = nullptr;
};

} // namespace tk

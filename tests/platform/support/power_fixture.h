#pragma once

// A small stack for the power manager's tests: the platform bus driver's physical device object
// at the bottom (its own power answers, or those of a BusDevice the test gives) and fixture
// device objects above it, each handling power requests the way a test sets in its extension:
// correctly, or breaking one of the platform's power rules. Build it inside a run and Destroy
// it before the run ends.
//
//   tk::test::PowerStack stack(2);
//   stack.Layer(1).action = tk::test::PowerAction::Hold;
//   tk::test::PowerOutcome first, second;
//   stack.SendSystem(IRP_MN_SET_POWER, PowerSystemSleeping3, first);
//   stack.SendSystem(IRP_MN_SET_POWER, PowerSystemWorking, second);   // waits behind the first
//   stack.Release(1);                                                  // PoStartNextPowerIrp, pass on
//   stack.Destroy();

#include <cstdint>

#include "platform/ke/wait_queue.h"
#include "platform/pnp/bus_device.h"
#include "wdm/wdm.h"
#include "wdm/io.h"

namespace tk::test {

// What a fixture device does with a power request of any minor code.
enum class PowerAction : std::uint8_t {
  PassOn,            // PoStartNextPowerIrp, skip its location, PoCallDriver
  PassWithRoutine,   // copy its location, a completion routine that calls PoStartNextPowerIrp
  Hold,              // marks it pending and keeps it; Release starts the next and passes it on
  Complete,          // PoStartNextPowerIrp, completes it with `status`
  // Faults:
  PassWithoutStartNext,     // skips and passes on without PoStartNextPowerIrp
  RoutineWithoutStartNext,  // PassWithRoutine whose routine forgets PoStartNextPowerIrp
  CompleteWithoutStartNext, // completes it without PoStartNextPowerIrp
  PassWithIofCallDriver,    // PoStartNextPowerIrp, skip, IofCallDriver
  StartNextTwice,           // PoStartNextPowerIrp twice, then on as PassOn
  StartNextAfterSkip,       // skips its location, then PoStartNextPowerIrp, then PoCallDriver
  CompleteTwice,            // PoStartNextPowerIrp, completes it, completes it again
};

// When a fixture device reports a device set-power with PoSetPowerState.
enum class PowerReport : std::uint8_t {
  None,
  BeforePassing, // in dispatch, before the request goes down (as the platform asks for a power-down)
  InRoutine,     // in the completion routine of PassWithRoutine, after the bus has set the state
};

// The extension of every fixture device object. No heap memory, so that a run stopped by a bug
// check leaves nothing behind.
struct PowerDevice {
  static constexpr int kCapacity = 8;

  PDEVICE_OBJECT self = nullptr;
  PDEVICE_OBJECT lower = nullptr;
  PowerAction action = PowerAction::PassOn;
  PowerReport report = PowerReport::None;
  NTSTATUS status = STATUS_SUCCESS;
  // Where a requester asked PoRequestPowerIrp to store the request's address; the dispatch
  // routine notes whether it was stored by the time the request arrived.
  PIRP* requestedIrp = nullptr;

  PIRP held[kCapacity] = {};
  int heldCount = 0;
  // Arrivals, in order.
  int arrivals = 0;
  UCHAR minors[kCapacity] = {};
  int orderOfArrival[kCapacity] = {};
  KIRQL irqlOnArrival = 0;
  NTSTATUS statusOnArrival = 0;
  CCHAR stackCountOnArrival = 0;
  bool requestedIrpStored = false;
  int routineOrder = 0; // when its completion routine last ran, over the whole stack
};

// What a request the test sent ended with.
struct PowerOutcome {
  bool done = false;
  int calls = 0;
  IO_STATUS_BLOCK status{};
  int order = 0; // when it ended, over the whole stack
  KIRQL irql = 0;
  std::int64_t time = 0; // the virtual time at its end
  WaitQueue waiters;

  // Blocks the calling thread until the request has ended.
  void Wait() {
    while (!done)
      waiters.Wait("a fixture's power request to end");
  }
  void End(const IO_STATUS_BLOCK& final);
};

class PowerStack {
 public:
  // `layers` fixture device objects above a physical device object of the platform's bus,
  // whose power answers are `bus`'s (the bus driver's own when null). A pageable stack has
  // DO_POWER_PAGABLE on every device object.
  explicit PowerStack(int layers, BusDevice* bus = nullptr, bool pageable = true);
  ~PowerStack();

  PowerStack(const PowerStack&) = delete;
  PowerStack& operator=(const PowerStack&) = delete;

  PDEVICE_OBJECT PhysicalDevice() { return pdo_; }
  PDEVICE_OBJECT Top();
  PDEVICE_OBJECT Device(int layer) { return devices_[layer]; }
  PowerDevice& Layer(int layer);
  static PowerDevice& Of(PDEVICE_OBJECT device);

  // A system power request of the platform's own, sent to the top as the power manager sends it.
  NTSTATUS SendSystem(UCHAR minor, SYSTEM_POWER_STATE state, PowerOutcome& outcome);
  // A device power request or wait-wake through PoRequestPowerIrp on the physical device
  // object; returns what PoRequestPowerIrp returned.
  NTSTATUS RequestDevice(UCHAR minor, POWER_STATE state, PowerOutcome& outcome, PIRP* irp = nullptr);

  // Takes the oldest request layer `layer` holds: PoStartNextPowerIrp, copies its location to
  // the next, PoCallDriver.
  void Release(int layer);

  void Destroy();

 private:
  PDRIVER_OBJECT driver_ = nullptr;
  PDEVICE_OBJECT pdo_ = nullptr;
  PDEVICE_OBJECT devices_[PowerDevice::kCapacity] = {};
  int layers_ = 0;
  bool destroyed_ = false;
};

// The next position in the order of events over the whole stack.
int NextPowerOrder();

// PoRequestPowerIrp for `device`'s stack, whose completion function ends `outcome`.
NTSTATUS RequestPower(PDEVICE_OBJECT device, UCHAR minor, POWER_STATE state, PowerOutcome& outcome,
                      PIRP* irp = nullptr);

} // namespace tk::test

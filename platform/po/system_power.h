// The system's power transitions, as the platform's power manager performs them, and the
// scenario calls that tests and the session runner make them with:
//
//   tk::SystemPower& system = machine.Component<tk::SystemPower>();
//   machine.Run([&] {
//     ... devices plugged and started ...
//     NTSTATUS status = system.Sleep(PowerSystemSleeping3);  // queries, then sets; waits
//     ... asleep: a device with wait-wake armed may signal remote wakeup, which wakes it ...
//     system.Wake();                                         // sets S0 unless a device did; waits
//   });
//
// Sleep(S), S1 to S4: an IRP_MN_QUERY_POWER for S goes to the top of every device stack, one at
// a time, the leaves of the device tree first; if one fails, every stack queried so far gets an
// IRP_MN_SET_POWER for the state the system is in (S0) and Sleep returns the failure. Otherwise
// an IRP_MN_SET_POWER for S goes to every stack, leaves first, and the system is in S. Wake: an
// IRP_MN_SET_POWER for S0 to every stack, the root first. Shutdown(), S5, is a set alone: a
// driver cannot refuse a shutdown, and nothing wakes the machine after it.
//
// The transitions run on the PnP manager's thread, which they hold while the system sleeps, so
// that devices that come or go meanwhile are taken care of after the wake. Every request is the
// power manager's own (PowerManager's serialisation and checks apply); a stack whose request
// never completes stops the run with DRIVER_POWER_STATE_FAILURE.
//
// Which sleep states a machine offers depends on its kernel level (Offers).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/ke/wait_queue.h"
#include "platform/machine/machine_component.h"
#include "platform/machine/machine_config.h"
#include "wdm/wdm.h"

namespace tk {

class Machine;
struct DeviceNode;

class SystemPower final : public MachineComponent {
 public:
  static constexpr const char* kComponentName = "po.system";

  explicit SystemPower(Machine& machine);

  // The sleep states a kernel level offers (S1 to S4), and whether it offers shutdown (S5):
  // Windows 98 only standby (S1) and shutdown; Me adds S3 and hibernation (S4); 2000 and XP
  // offer S1 to S4.
  static bool Offers(KernelLevel level, SYSTEM_POWER_STATE state);

  SYSTEM_POWER_STATE State() const { return state_; }

  // From a thread context of a run; `state` one the machine's level offers.
  NTSTATUS Sleep(SYSTEM_POWER_STATE state);
  void Wake();
  void Shutdown();
  // Waits until the system is working again, after a wake some device asked for.
  void WaitAwake();
  // A device's wake event: a sleeping system wakes (on the PnP manager's thread, later). Any
  // context, at up to DISPATCH_LEVEL; nothing happens when the system does not sleep.
  void WakeFromDevice();

  // One transition's requests, in the order they were sent: (device node id, minor, state).
  struct Sent {
    std::uint32_t node;
    UCHAR minor;
    SYSTEM_POWER_STATE state;
    NTSTATUS status;
  };
  const std::vector<Sent>& SentRequests() const { return sent_; }

 private:
  // The stacks a transition goes to, leaves first.
  std::vector<DeviceNode*> LeavesFirst() const;
  NTSTATUS SendTo(DeviceNode& node, UCHAR minor, SYSTEM_POWER_STATE state);
  void SleepOnThread(SYSTEM_POWER_STATE state);
  void WakeOnThread();
  // The system is in `state` from now on.
  void Enter(SYSTEM_POWER_STATE state);

  Machine& machine_;
  SYSTEM_POWER_STATE state_ = PowerSystemWorking;
  bool transitionDone_ = false;
  NTSTATUS transitionStatus_ = STATUS_SUCCESS;
  bool wakeRequested_ = false;
  WaitQueue transitionEnded_;
  WaitQueue wakeArrived_;
  std::vector<Sent> sent_;
};

} // namespace tk

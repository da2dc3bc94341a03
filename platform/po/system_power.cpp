/*
 * Carries the system between S0 and the sleep or shutdown states by sending system power IRPs to
 * each device stack in turn. Callers post the work to the PnP manager's thread and block on
 * `transitionEnded_`, looping on a flag or on `state_` because one queue announces the end of
 * sleeps, wakes and shutdowns alike. That thread computes the device order, sends the requests one
 * by one and records each in `sent_`. After a successful sleep it parks on `wakeArrived_` inside
 * the same posted call, and the wake then runs from there.
 */
#include "platform/po/system_power.h"

#include <algorithm>
#include <cassert>
#include <map>

#include "platform/io/io_manager.h"
#include "platform/ke/timeline.h"
#include "platform/ke/trace.h"
#include "platform/machine/machine.h"
#include "platform/pnp/pnp_manager.h"
#include "platform/po/power_rules.h"

namespace tk {
namespace {

// The result fills ShutdownType in the requests: S1 to S3 share one action, and a state that is no
// transition target gives PowerActionNone.
POWER_ACTION ActionFor(SYSTEM_POWER_STATE state) {
  switch (state) {
  case PowerSystemSleeping1:
  case PowerSystemSleeping2:
  case PowerSystemSleeping3:
    return PowerActionSleep;
  case PowerSystemHibernate:
    return PowerActionHibernate;
  case PowerSystemShutdown:
    return PowerActionShutdownOff;
  case PowerSystemUnspecified:
  case PowerSystemWorking:
  case PowerSystemMaximum:
    break;
  }
  return PowerActionNone;
}

bool HasStack(const DeviceNode& node) {
  return node.physicalDevice != nullptr && node.state != DeviceNodeState::Removed;
}

} // namespace

SystemPower::SystemPower(Machine& machine) : machine_(machine) {
  // Made first, the PnP manager goes after the transitions that hold its thread.
  machine_.Component<PnpManager>();
}

bool SystemPower::Offers(KernelLevel level, SYSTEM_POWER_STATE state) {
  const bool nt = level == KernelLevel::Windows2000 || level == KernelLevel::WindowsXp;
  switch (state) {
  case PowerSystemSleeping1:
  case PowerSystemShutdown:
    return true;
  case PowerSystemSleeping2:
    return nt;
  case PowerSystemSleeping3:
  case PowerSystemHibernate:
    return nt || level == KernelLevel::WindowsMe;
  case PowerSystemUnspecified:
  case PowerSystemWorking:
  case PowerSystemMaximum:
    break;
  }
  return false;
}

// Groups the devices by parent id, then walks the groups with an explicit stack. The maps are
// ordered, so siblings come out by ascending id: with 2 and 3 below 1, the result is 2, 3, 1.
std::vector<DeviceNode*> SystemPower::LeavesFirst() const {
  const auto& nodes = machine_.Component<PnpManager>().Nodes();
  std::map<std::uint32_t, std::vector<DeviceNode*>> children;
  std::map<std::uint32_t, DeviceNode*> byId;
  for (const auto& node : nodes) {
    if (HasStack(*node))
      byId[node->id] = node.get();
  }
  for (const auto& [id, node] : byId) {
    // A device whose parent is gone hangs from the root.
    std::uint32_t parent = node->description.parentNode;
    children[byId.count(parent) != 0 ? parent : 0].push_back(node);
  }
  std::vector<DeviceNode*> order;
  // Depth first, each device after its children; bounded by the devices there are.
  std::vector<std::pair<DeviceNode*, bool>> pending;
  // Pushed in reverse because the stack pops the last one first.
  for (auto it = children[0].rbegin(); it != children[0].rend(); ++it)
    pending.emplace_back(*it, false);
  while (!pending.empty()) {
    assert(order.size() <= byId.size() && "the device tree has a loop");
    auto [node, expanded] = pending.back();
    pending.pop_back();
    if (expanded) {
      order.push_back(node);
      continue;
    }
    // The node goes back beneath its children, marked expanded, so it is popped again once they
    // are all in `order`.
    pending.emplace_back(node, true);
    const std::vector<DeviceNode*>& below = children[node->id];
    for (auto it = below.rbegin(); it != below.rend(); ++it)
      pending.emplace_back(*it, false);
  }
  return order;
}

NTSTATUS SystemPower::SendTo(DeviceNode& node, UCHAR minor, SYSTEM_POWER_STATE state) {
  IoManager& io = machine_.Component<IoManager>();
  PIRP irp = io.AllocateRequest(node.physicalDevice);
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = IRP_MJ_POWER;
  next->MinorFunction = minor;
  next->Parameters.Power.Type = SystemPowerState;
  next->Parameters.Power.State.SystemState = state;
  // A request for S0 names the action being undone, taken from the state still in force: waking
  // from S4 gives PowerActionHibernate, while the S0 set after a refused query gives
  // PowerActionNone.
  next->Parameters.Power.ShutdownType = ActionFor(state == PowerSystemWorking ? state_ : state);
  // A query that completes with this status unchanged counts as a refusal in SleepOnThread.
  irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
  TraceF("power manager: %s for %s to device node %u", PowerMinorName(minor),
         SystemPowerStateName(state), node.id);
  NTSTATUS status = io.SendAndWait(node.physicalDevice, irp).Status;
  sent_.push_back({node.id, minor, state, status});
  return status;
}

void SystemPower::Enter(SYSTEM_POWER_STATE state) {
  state_ = state;
  if (Timeline* timeline = RecordingTimeline())
    timeline->PowerChanged(TimelinePowerKind::System, 0, state);
}

NTSTATUS SystemPower::Sleep(SYSTEM_POWER_STATE state) {
  assert(state >= PowerSystemSleeping1 && state <= PowerSystemHibernate && "Sleep takes S1 to S4");
  assert(Offers(machine_.Config().kernelLevel, state) && "a sleep state the kernel level offers");
  assert(state_ == PowerSystemWorking && "the system sleeps from S0");
  // Reset before the post; a true left by the previous transition would end the wait below at
  // once.
  transitionDone_ = false;
  machine_.Component<PnpManager>().Post([this, state] { SleepOnThread(state); });
  while (!transitionDone_)
    transitionEnded_.Wait("the system to sleep");
  return transitionStatus_;
}

void SystemPower::SleepOnThread(SYSTEM_POWER_STATE state) {
  sent_.clear();
  wakeRequested_ = false;
  std::vector<DeviceNode*> stacks = LeavesFirst();
  for (std::size_t queried = 0; queried < stacks.size(); ++queried) {
    NTSTATUS status = SendTo(*stacks[queried], IRP_MN_QUERY_POWER, state);
    if (NT_SUCCESS(status))
      continue;
    // Refused: the stacks asked so far are told the system stays where it is.
    TraceF("power manager: device node %u refuses %s", stacks[queried]->id,
           SystemPowerStateName(state));
    // The bound includes the stack that refused: if the second of three fails, the first two get
    // the set and the third hears nothing.
    for (std::size_t told = 0; told <= queried; ++told)
      SendTo(*stacks[told], IRP_MN_SET_POWER, state_);
    transitionStatus_ = status;
    transitionDone_ = true;
    transitionEnded_.WakeAll();
    return;
  }
  // Entered before the sets go out, so a device that signals a wake during them is heard; its flag
  // stays up until the loop below tests it.
  Enter(state);
  for (DeviceNode* node : stacks)
    SendTo(*node, IRP_MN_SET_POWER, state);
  transitionStatus_ = STATUS_SUCCESS;
  transitionDone_ = true;
  transitionEnded_.WakeAll();
  // Asleep: the thread stays here until a wake, so PnP work waits for it.
  while (!wakeRequested_) {
    // On false the posted call ends with `state_` still the sleep state and no S0 requests sent.
    if (!wakeArrived_.WaitIdle("the system sleeps"))
      return;
  }
  WakeOnThread();
}

void SystemPower::WakeOnThread() {
  std::vector<DeviceNode*> stacks = LeavesFirst();
  std::reverse(stacks.begin(), stacks.end());
  for (DeviceNode* node : stacks)
    SendTo(*node, IRP_MN_SET_POWER, PowerSystemWorking);
  // Follows the sends because SendTo reads the old state for ShutdownType, and WaitAwake must not
  // return before the stacks have answered. Clearing the flag comes later still, so WakeFromDevice
  // ignores repeated signals throughout.
  Enter(PowerSystemWorking);
  wakeRequested_ = false;
  transitionEnded_.WakeAll();
}

void SystemPower::Wake() {
  assert(state_ != PowerSystemWorking && state_ != PowerSystemShutdown && "Wake after a Sleep");
  // Does nothing if a device has already asked for the wake; the call then just waits for that one
  // to finish.
  WakeFromDevice();
  WaitAwake();
}

void SystemPower::WaitAwake() {
  while (state_ != PowerSystemWorking)
    transitionEnded_.Wait("the system to wake");
}

void SystemPower::WakeFromDevice() {
  if (state_ == PowerSystemWorking || state_ == PowerSystemShutdown || wakeRequested_)
    return;
  TraceF("power manager: the system wakes from %s", SystemPowerStateName(state_));
  wakeRequested_ = true;
  wakeArrived_.WakeOne();
}

void SystemPower::Shutdown() {
  assert(state_ == PowerSystemWorking && "the system shuts down from S0");
  transitionDone_ = false;
  machine_.Component<PnpManager>().Post([this] {
    sent_.clear();
    // With the state already S5, WakeFromDevice ignores signals raised while the sets go out.
    // Their statuses are recorded but change nothing.
    Enter(PowerSystemShutdown);
    for (DeviceNode* node : LeavesFirst())
      SendTo(*node, IRP_MN_SET_POWER, PowerSystemShutdown);
    transitionDone_ = true;
    transitionEnded_.WakeAll();
  });
  while (!transitionDone_)
    transitionEnded_.Wait("the system to shut down");
}

} // namespace tk

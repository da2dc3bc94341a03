/*
 * Takes an idle device through suspend and resume on the session's thread and logs what the hub,
 * the port and the power state show. SuspendSteps polls in virtual time and gives each wait a
 * limit, so a step that doesn't come is logged as a difference instead of holding up the run. The
 * steps build on each other: a failed one ends the sequence early, and ComesBack has a meaning
 * only after GoesToSleep has succeeded.
 */
#include "tools/session_suspend.h"

#include <cstdio>
#include <functional>

#include "platform/io/device_table.h"
#include "platform/ke/clock.h"
#include "platform/ke/services.h"
#include "platform/ke/virtual_time.h"
#include "platform/machine/machine.h"
#include "platform/po/power_state.h"
#include "wdm/wdm.h"

namespace tk::session {
namespace {

// Looks every millisecond of virtual time until `done` holds or `limit` has passed.
bool WaitUntil(Machine& machine, std::int64_t limit, const std::function<bool()>& done) {
  const std::int64_t until = machine.Clock().Now() + limit;
  // The condition is tested before the deadline, so one that comes true during the last sleep
  // still counts.
  while (!done()) {
    if (machine.Clock().Now() >= until)
      return false;
    LARGE_INTEGER interval;
    // A negative interval is relative to now; a positive one would be an absolute system time.
    interval.QuadPart = -kMillisecond;
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
  }
  return true;
}

// "5.001 s", "30.0 ms".
std::string Duration(std::int64_t time) {
  char text[32];
  if (time >= kSecond)
    std::snprintf(text, sizeof text, "%.3f s", static_cast<double>(time) / kSecond);
  else
    std::snprintf(text, sizeof text, "%.1f ms", static_cast<double>(time) / kMillisecond);
  return text;
}

class SuspendSteps {
 public:
  SuspendSteps(Machine& machine, SessionLog& log, usb::HubPort& port)
      : machine_(machine), log_(log), port_(port) {}

  // The driver's check runs 5 seconds after its timer was armed; the device went idle at most
  // one period before that.
  bool GoesToSleep() {
    const std::int64_t idleFrom = machine_.Clock().Now();
    // Read before the wait for the idle request: the callback may already have run when that wait
    // ends, and a count taken then would miss it.
    const std::uint32_t callbacks = port_.IdleCallbacks();
    const bool sent = WaitUntil(machine_, 6 * kSecond, [this] { return port_.IdleRequestHeld(); });
    const std::int64_t idle = machine_.Clock().Now() - idleFrom;
    // The wait lasts up to 6 s but the step passes only up to 5.010 s, so a request after 5.3 s is
    // logged with its time and still differs. The 10 ms leave room for the polling.
    if (!log_.Fact("the idle check hands the hub an idle request",
                   sent ? "after " + Duration(idle) + " with no handle open" : "none in 6 s",
                   sent && idle <= 5 * kSecond + 10 * kMillisecond,
                   "one at most 5 s after the last handle closed"))
      return false;
    const bool called =
        WaitUntil(machine_, kSecond, [this, callbacks] { return port_.IdleCallbacks() > callbacks; });
    if (!log_.Fact("the hub calls the idle callback", called ? "the device may be suspended" : "no call",
                   called, "a call"))
      return false;
    const bool suspended = WaitUntil(machine_, kSecond, [this] { return port_.Suspended(); });
    return log_.Fact("the callback powers the device down", State(),
                     suspended && Reported() != PowerDeviceD0, "device out of D0, port suspended");
  }

  // Whatever brought it back, the device reaches D0 in the hub's resume time and the idle
  // request has ended.
  bool ComesBack(const std::string& request, std::int64_t from) {
    const bool back = WaitUntil(machine_, kSecond, [this] {
      return !port_.Suspended() && Reported() == PowerDeviceD0 && !port_.IdleRequestHeld();
    });
    const std::string result =
        back ? State() + " after " + Duration(machine_.Clock().Now() - from) + ", idle request ended"
             : State();
    return log_.Fact(request, result, back, "device D0, port resumed, idle request ended");
  }

 private:
  DEVICE_POWER_STATE Reported() const {
    return machine_.Component<PowerStates>().DeviceState(TopOfStack(port_.PhysicalDevice()));
  }

  // "device D2, port suspended, remote wakeup enabled".
  std::string State() const {
    // PowerDeviceD0 is 1 in the WDM enumeration, so a state of 3 prints as D2.
    std::string text = "device D" + std::to_string(Reported() - PowerDeviceD0);
    text += port_.Suspended() ? ", port suspended" : ", port running";
    if (port_.Suspended() && port_.RemoteWakeupEnabled())
      text += ", remote wakeup enabled";
    return text;
  }

  Machine& machine_;
  SessionLog& log_;
  usb::HubPort& port_;
};

} // namespace

bool ShowSelectiveSuspend(Machine& machine, SessionLog& log, usb::HubPort& port, Application& app,
                          const std::u16string& link, usb::RemoteWakeup wake) {
  SuspendSteps steps(machine, log, port);
  if (!steps.GoesToSleep())
    return false;
  // Taken before the signal or the open, so the logged time includes what the create itself waits
  // for.
  const std::int64_t from = machine.Clock().Now();
  if (wake == usb::RemoteWakeup::Declared) {
    port.Device().SignalRemoteWakeup();
    return steps.ComesBack("the suspended device signals remote wakeup", from);
  }
  OpenResult opened = app.Open(link);
  if (!log.Request("open the device while it sleeps", {STATUS_SUCCESS, std::nullopt},
                   {opened.status, std::nullopt}))
    return false;
  // Kept rather than returned at once, so the handle is closed even when the device did not come
  // back.
  const bool back = steps.ComesBack("the create brings the device back", from);
  log.Request("close the device", {STATUS_SUCCESS, std::nullopt}, {app.Close(opened.handle), std::nullopt});
  return back;
}

} // namespace tk::session

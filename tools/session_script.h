// One whole device session, as an application and the platform around it would run it: boot a
// machine at a kernel level, load the driver, plug in the default loopback device, list its
// interface, open the device and each pipe, fetch and decode the configuration descriptor,
// write and read back data of the sizes that matter, reset a pipe and the device, close, unplug
// the device with a read in flight, and let the removal and the unload run. Every step states
// what the driver must answer and the log marks each answer that differs; the machine's leak
// checks close the session. The session runner prints the result; the scenario tests run it
// over kernels, speeds and seeds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/ke/run_result.h"
#include "platform/machine/machine_config.h"
#include "platform/usb/default_device.h"
#include "tools/session_faults.h"
#include "tools/trace_filter.h"
#include "tools/session_log.h"

namespace tk {
class DriverImageCache;
class FiberStackCache;
class Machine;
}

namespace tk::session {

struct SessionOptions {
  std::uint64_t seed = 1;
  KernelLevel kernel = KernelLevel::WindowsXp;
  usb::Speed speed = usb::Speed::High;
  // Declared: the device declares remote wakeup, and the sleep ends with its wake signal.
  usb::RemoteWakeup remoteWakeup = usb::RemoteWakeup::NotDeclared;
  // Appends the kernel's trace of the whole run to the output: the lines of these topics.
  bool trace = false;
  TraceTopics traceTopics = TraceTopics().set();
  // Sets the driver's setting before the device is plugged in, and shows the idle device
  // suspended and brought back (on Windows XP; the session says so on other levels).
  bool selectiveSuspend = false;
  // Where the bus's transfers of the run go as a pcap file; none when empty.
  std::string pcap;
  // Where the run's report goes as one HTML page; none when empty.
  std::string report;
  // Where the run's timeline goes as a trace-event JSON file; none when empty.
  std::string timeline;
  // The driver image the PnP manager loads, and where from: a cache of mapped copies lets
  // sessions one after another in one process load it once (none: a fresh copy each time).
  std::string driverImage;
  DriverImageCache* images = nullptr;
  // Where the machine keeps its ended contexts' stacks: sessions one after another sharing a
  // cache map them once (none: each machine maps its own).
  FiberStackCache* stacks = nullptr;
  // Changes the device before it is plugged in (scripted answers): a device that misbehaves
  // shows which steps notice it.
  std::function<void(usb::DefaultDevice&)> prepareDevice;
  // Faults planted from the command line (see session_faults.h).
  std::vector<PlantedFault> faults;
  // Changes the machine before the session runs on it (a context of a test's own that breaks a
  // rule, an event at a chosen preemption point): a fault planted around the driver shows how
  // the run reports it, an event how the driver copes.
  std::function<void(Machine&)> prepareMachine;
  // How the lower drivers answer the device's PnP requests: at once, as the platform's bus
  // usually does, or pended (and through a lower filter) as the seed chooses.
  LowerPnpConfig lowerPnp{};
  // Looks at the machine once the session's run has ended, before its teardown.
  std::function<void(Machine&)> inspectMachine;
};

struct SessionResult {
  // Everything the session printed, ending with the summary (and the trace when asked for).
  std::string output;
  std::size_t steps = 0;
  std::size_t differing = 0;
  // Each step as it was logged.
  std::vector<Step> record;
  // How the session's run ended, and the machine's checks at teardown.
  RunResult run;
  RunResult teardown;
  // The preemption points the session's run went through, teardown not included.
  std::uint64_t preemptionPoints = 0;

  bool Passed() const { return differing == 0 && run.Completed() && teardown.Completed(); }
};

SessionResult RunSession(const SessionOptions& options);

// "Windows XP", for the session's heading.
const char* KernelLevelName(KernelLevel level);

} // namespace tk::session

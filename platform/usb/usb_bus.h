// The machine's USB bus: a host controller with a root hub whose ports the tests plug device
// models into. Each port's device gets a physical device object on the platform's bus driver,
// which hands the requests at the bottom of its stack to the port (HubPort). The hub has a
// PASSIVE_LEVEL context of its own for the work a real hub does in its threads: the idle
// callbacks, and the cancellations it completes later rather than inside IoCancelIrp.
//
//   tk::usb::UsbBus& usb = machine.Component<tk::usb::UsbBus>();
//   machine.Run([&] {
//     tk::usb::HubPort& port = usb.Plug(tk::usb::MakeDefaultDevice().device, TK_DRIVER_IMAGE);
//     ...                                   // port.Node() is the PnP manager's device node
//     port.Unplug();                        // pending requests fail, the PnP manager is told
//   });
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/ke/random.h"
#include "platform/ke/virtual_time.h"
#include "platform/ke/wait_queue.h"
#include "platform/machine/machine_component.h"
#include "platform/usb/host_controller.h"
#include "platform/usb/usb_capture.h"
#include "platform/usb/usb_device.h"

namespace tk {
class Context;
class Machine;
} // namespace tk

namespace tk::usb {

class HubPort;

// Where a request the hub answers completes: inside IofCallDriver, in the caller's context, or
// later, from the host controller's DPC at DISPATCH_LEVEL. The choice never makes the bus
// faster: a request completes inside the call only when the bus needs no time for it (see
// HostController); otherwise it pends until its frames have moved it.
enum class CompletionContext : std::uint8_t { Caller, HostControllerDpc, Seeded };
// Where a cancelled request completes: inside IoCancelIrp, in the cancel routine, or later, on
// the hub's context.
enum class CancelCompletion : std::uint8_t { InsideIoCancelIrp, HubContext, Seeded };

// Whether an abort completes after every transfer it ends or before them: the platform
// documents no order, so a driver must not count on the transfers having completed when its
// abort has.
enum class AbortOrder : std::uint8_t { TransfersFirst, AbortFirst, Seeded };

// The verifier's parameter for a request the hub still holds when the machine is torn down.
inline constexpr std::uintptr_t kRequestHeldAtTeardown = 0xF200;

struct UsbBusConfig {
  CompletionContext completion = CompletionContext::Seeded;
  CancelCompletion cancel = CancelCompletion::Seeded;
  AbortOrder abortOrder = AbortOrder::Seeded;
  // From the idle notification's arrival to the hub's call of its callback.
  std::int64_t idleCallbackDelay = kMillisecond;
  // Reset signalling and the recovery after it, before a port reset completes.
  std::int64_t portResetDuration = 20 * kMillisecond;
  // A resume: the hub's resume signalling on the port (at least 20 ms), then the device's
  // recovery time (10 ms) before anything may reach it.
  std::int64_t resumeSignalling = 20 * kMillisecond;
  std::int64_t resumeRecovery = 10 * kMillisecond;
  // Under the address sanitizer, the bytes of a descriptor read's buffer that the device did
  // not fill are poisoned, so that a driver reading bytes it never received faults at the read.
  bool poisonUnfilledDescriptorBytes = true;
};

class UsbBus final : public MachineComponent {
 public:
  static constexpr const char* kComponentName = "usb";
  // The root hub's ports; a device plugged beyond them is refused.
  static constexpr std::size_t kMaxPorts = 127;
  // Work the hub's context has not got to yet.
  static constexpr std::size_t kMaxHubWork = 4096;

  explicit UsbBus(Machine& machine);
  ~UsbBus() override;
  UsbBus(const UsbBus&) = delete;
  UsbBus& operator=(const UsbBus&) = delete;

  // Requests the hub still holds, and physical device objects no PnP node owns.
  void CheckAtTeardown(Verifier& verifier) override;

  UsbBusConfig& Config() { return config_; }
  HostController& Controller() { return controller_; }
  // The transfers of the run as an analyser above the hub sees them, once enabled.
  UsbCapture& Capture() { return capture_; }
  Machine& OwnerMachine() { return machine_; }

  // Plugs the device into a free port and lets the PnP manager bring it up with the driver
  // image: the physical device object, the driver's load and AddDevice. From a thread context
  // of a run, as the PnP manager's calls are.
  HubPort& Plug(std::unique_ptr<UsbDevice> device, std::string image);
  // Plugs the device in with a physical device object and no function driver: a test then
  // talks to the bottom of the stack itself, as a fixture driver would.
  HubPort& Attach(std::unique_ptr<UsbDevice> device);
  // Plugs the device of an unplugged port in again, into a new port, as a device that comes
  // back is a new arrival.
  HubPort& Replug(HubPort& port, std::string image);
  const std::vector<std::unique_ptr<HubPort>>& Ports() const { return ports_; }

  // The choices the configuration leaves to the seed.
  bool CompleteInCaller();
  bool CompleteCancelInside();
  bool AbortCompletesFirst();

  // Runs `work` on the hub's own context at PASSIVE_LEVEL, after the work queued before it.
  void RunOnHub(std::function<void()> work);
  std::uint32_t NextRequestId() { return ++requestIds_; }

 private:
  HubPort& NewPort(std::unique_ptr<UsbDevice> device);
  void HubMain();

  Machine& machine_;
  UsbBusConfig config_;
  HostController controller_;
  UsbCapture capture_;
  Random random_;
  std::vector<std::unique_ptr<HubPort>> ports_;
  std::deque<std::function<void()>> hubWork_;
  WaitQueue hubIdle_;
  Context* hubContext_ = nullptr;
  std::uint32_t requestIds_ = 0;
};

} // namespace tk::usb

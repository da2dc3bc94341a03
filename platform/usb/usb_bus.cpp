/*
 * Runs a root hub: it owns the ports, has physical device objects made for their devices, and
 * routes requests the controller has finished back to the port they came from. Work for the hub's
 * own context goes through a queue that RunOnHub fills and HubMain empties in order. Three
 * configuration settings decide where completions and cancels run and which side of an abort
 * completes first; their seeded variants share one random generator, so each draw affects the
 * later ones.
 */
#include "platform/usb/usb_bus.h"

#include <cassert>
#include <cstdio>

#include "platform/io/io_manager.h"
#include "platform/ke/scheduler.h"
#include "platform/ke/trace.h"
#include "platform/machine/machine.h"
#include "platform/pnp/pnp_manager.h"
#include "platform/usb/hub_port.h"
#include "platform/verifier/bugcheck.h"

namespace tk::usb {
namespace {

// Mixed into the machine's seed so that the bus's choices do not repeat the scheduler's.
constexpr std::uint64_t kChoiceSalt = 0x05B0'0BA5'E5EE'D000ull;

// Pads to four digits, so 0x1A3 becomes "01A3"; the digits are plain ASCII, so each char widens
// directly to a char16_t.
std::u16string Hex4(unsigned value) {
  char text[8];
  std::snprintf(text, sizeof text, "%04X", value & 0xFFFF);
  return std::u16string(text, text + 4);
}

// "USB\VID_7A3C&PID_0101\<port>", as the hub names a device without a serial number.
std::u16string InstancePath(const UsbDevice& device, std::uint32_t port) {
  const Bytes& descriptor = device.DeviceDescriptor();
  unsigned vendor = 0;
  unsigned product = 0;
  // A descriptor too short to hold the ids leaves both at 0, and the path then reads
  // VID_0000&PID_0000.
  if (descriptor.size() >= sizeof(USB_DEVICE_DESCRIPTOR)) {
    // The ids are stored low byte first: bytes 3C 7A give 0x7A3C.
    vendor = descriptor[8] | descriptor[9] << 8;
    product = descriptor[10] | descriptor[11] << 8;
  }
  std::string instance = std::to_string(port);
  return u"USB\\VID_" + Hex4(vendor) + u"&PID_" + Hex4(product) + u"\\5&2B1C8E0&0&" +
         std::u16string(instance.begin(), instance.end());
}

} // namespace

UsbBus::UsbBus(Machine& machine)
    : machine_(machine), controller_(machine.Clock(), machine.Dpcs()), random_(machine.Config().seed ^ kChoiceSalt) {
  // The PnP manager holds the physical device objects whose bus parts are this bus's ports:
  // made first, it goes after them.
  machine_.Component<PnpManager>();
  controller_.SetFinishedHandler([](BusRequest& request) { request.port->CompleteFinished(request); });
  ContextOptions options;
  options.kind = ContextKind::Hub;
  options.name = "usb hub";
  options.lifetime = ContextLifetime::Service;
  hubContext_ = &machine_.Scheduler().Spawn(std::move(options), [this] { HubMain(); });
}

UsbBus::~UsbBus() {
  for (auto& port : ports_)
    port->DropAll();
}

void UsbBus::CheckAtTeardown(Verifier&) {
  for (auto& port : ports_) {
    if (port->PendingRequests() == 0)
      continue;
    BugCheckF(bugcheck::kDriverVerifierDetectedViolation, kRequestHeldAtTeardown, port->Number(),
              port->PendingRequests(), 0,
              "the USB hub still holds %zu request(s) of port %u at teardown: a driver left them "
              "pending and never cancelled them",
              port->PendingRequests(), port->Number());
  }
  PnpManager& pnp = machine_.Component<PnpManager>();
  for (auto& port : ports_) {
    // A port from Attach has a physical device but no node, so its device object is deleted here;
    // one with a node is left to the PnP manager.
    if (port->PhysicalDevice() && !port->Node())
      pnp.Bus().DeletePhysicalDevice(port->PhysicalDevice());
  }
}

HubPort& UsbBus::NewPort(std::unique_ptr<UsbDevice> device) {
  assert(device && "a port takes a device");
  assert(ports_.size() < kMaxPorts && "the root hub has no free port");
  // Taken before the push, so numbering starts at 1 and port n sits at index n - 1.
  const auto number = static_cast<std::uint32_t>(ports_.size() + 1);
  ports_.push_back(std::make_unique<HubPort>(*this, number, std::move(device)));
  return *ports_.back();
}

// The port has to exist before the PnP manager is called, because the description points at it and
// the path contains its number. The port learns its physical device and node only after the
// manager's Plug has returned.
HubPort& UsbBus::Plug(std::unique_ptr<UsbDevice> device, std::string image) {
  HubPort& port = NewPort(std::move(device));
  DeviceDescription description;
  description.instancePath = InstancePath(port.Device(), port.Number());
  description.image = std::move(image);
  description.busDevice = &port;
  DeviceNode& node = machine_.Component<PnpManager>().Plug(std::move(description));
  port.SetPhysicalDevice(node.physicalDevice, &node);
  return port;
}

// Creates the physical device directly on the PnP manager's bus, with no driver image and no
// device node; the null node is what CheckAtTeardown later looks for.
HubPort& UsbBus::Attach(std::unique_ptr<UsbDevice> device) {
  HubPort& port = NewPort(std::move(device));
  DeviceDescription description;
  description.instancePath = InstancePath(port.Device(), port.Number());
  description.busDevice = &port;
  NTSTATUS status = STATUS_SUCCESS;
  PDEVICE_OBJECT physicalDevice =
      machine_.Component<PnpManager>().Bus().CreatePhysicalDevice(description, status);
  assert(physicalDevice && "the platform's bus creates the physical device object");
  port.SetPhysicalDevice(physicalDevice, nullptr);
  return port;
}

// The device moves to a new port with the next free number, so its instance path changes. The old
// port stays in the list and still counts towards kMaxPorts.
HubPort& UsbBus::Replug(HubPort& port, std::string image) {
  return Plug(port.TakeDevice(), std::move(image));
}

bool UsbBus::CompleteInCaller() {
  switch (config_.completion) {
  case CompletionContext::Caller:
    return true;
  case CompletionContext::HostControllerDpc:
    return false;
  case CompletionContext::Seeded:
    // Drawn anew on each call, so a caller that needs one consistent answer for a request must
    // keep the result.
    return random_.Below(2) == 0;
  }
  assert(false && "a completion context is one of three");
  return false;
}

bool UsbBus::CompleteCancelInside() {
  switch (config_.cancel) {
  case CancelCompletion::InsideIoCancelIrp:
    return true;
  case CancelCompletion::HubContext:
    return false;
  case CancelCompletion::Seeded:
    return random_.Below(2) == 0;
  }
  assert(false && "a cancel completion is one of three");
  return false;
}

bool UsbBus::AbortCompletesFirst() {
  switch (config_.abortOrder) {
  case AbortOrder::TransfersFirst:
    return false;
  case AbortOrder::AbortFirst:
    return true;
  case AbortOrder::Seeded:
    return random_.Below(2) == 0;
  }
  assert(false && "an abort order is one of three");
  return false;
}

void UsbBus::RunOnHub(std::function<void()> work) {
  assert(hubWork_.size() < kMaxHubWork && "the hub's context has fallen far behind");
  hubWork_.push_back(std::move(work));
  // Woken after the push, so the hub's context finds the work when it checks the queue again.
  hubIdle_.WakeOne();
}

void UsbBus::HubMain() {
  for (;;) {
    // The queue is checked again after each wait, so front() is never reached on an empty queue; a
    // wait that returns false ends the hub's context.
    while (hubWork_.empty()) {
      if (!hubIdle_.WaitIdle("usb hub: waiting for work"))
        return;
    }
    // Taken off the queue before it runs, so work that calls RunOnHub itself simply adds an item
    // to be run after those already waiting.
    std::function<void()> work = std::move(hubWork_.front());
    hubWork_.pop_front();
    work();
  }
}

} // namespace tk::usb

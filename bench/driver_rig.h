// What the driver benchmarks stand on: a quiet machine (no trace, no seeded preemption) with the
// driver loaded for some number of devices, each device started and its bulk IN pipe opened by
// an application, and taken down again, with the machine's leak checks, when the rig goes.
//
// Each device is the default device with a bulk IN endpoint that always has data, so that a
// read never waits for a write: what a benchmark measures is the read alone. The data comes in
// full packets, or in messages of a given length that end in a short packet, for reads whose
// size is no multiple of the packet size. Every stage takes the frames its packets need on the
// bus, whichever context its completion comes in; the benchmarks time the host's work for it.
//
// Header-only: each benchmark program is one source file.
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/io/application.h"
#include "platform/machine/machine.h"
#include "platform/pnp/pnp_manager.h"
#include "platform/usb/default_device.h"
#include "platform/usb/endpoint_behavior.h"
#include "platform/usb/hub_port.h"
#include "platform/usb/usb_bus.h"
#include "public.h"

namespace rig {

// The high-speed bus's limit: 13 packets of 512 bytes per 125 us microframe.
inline constexpr double kHighSpeedBytesPerSecond = 53'248'000.0;

inline tk::MachineConfig QuietMachine() {
  tk::MachineConfig config;
  config.trace = false;
  config.policy = tk::SchedulingPolicy::RunUntilBlocked;
  return config;
}

// A bulk IN endpoint that always has data: each packet is filled as a controller's DMA fills
// it, at memory speed, so that the bus's own work stays small beside the stack's. With a
// message length, every message of that many bytes ends in a short packet (a zero-length one
// when the length is a multiple of the packet size).
class FillSource final : public tk::usb::EndpointBehavior {
public:
  explicit FillSource(std::size_t messageLength) : messageLength_(messageLength) {}

  tk::usb::Handshake SendPacket(std::span<std::uint8_t> packet, std::size_t& length) override {
    length = packet.size();
    if (messageLength_ != 0)
      length = std::min(length, messageLength_ - messageSent_);
    std::memset(packet.data(), 0xA5, length);
    if (messageLength_ == 0)
      return tk::usb::Handshake::Ack;
    messageSent_ += length;
    if (length < packet.size())
      messageSent_ = 0;
    return tk::usb::Handshake::Ack;
  }

private:
  std::size_t messageLength_;
  std::size_t messageSent_ = 0;
};

// The default device, its bulk IN endpoint a FillSource in messages of `messageLength` bytes
// (0: full packets only).
inline std::unique_ptr<tk::usb::UsbDevice> MakeSourceDevice(std::size_t messageLength = 0) {
  tk::usb::DefaultDevice model = tk::usb::MakeDefaultDevice();
  tk::usb::UsbDevice& device = *model.device;
  device.Attach(tk::usb::DefaultDevice::kBulkIn, device.Own<FillSource>(messageLength));
  return std::move(model.device);
}

// A buffer that starts a page, so that a request's page geometry is the same in every run.
struct FreeBuffer {
  void operator()(std::uint8_t* memory) const { std::free(memory); }
};
using Buffer = std::unique_ptr<std::uint8_t[], FreeBuffer>;

inline Buffer PageAligned(std::size_t size) {
  constexpr std::size_t kPage = 4096;
  return Buffer(
      static_cast<std::uint8_t*>(std::aligned_alloc(kPage, (size + kPage - 1) / kPage * kPage)));
}

// A benchmark's failure: the machine's report, and the process ends, since a figure measured
// on a broken run means nothing.
[[noreturn]] inline void Fail(const char* what, const tk::RunResult& result) {
  std::fprintf(stderr, "benchmark rig: %s\n%s\n", what, result.Describe().c_str());
  std::abort();
}

class DriverRig {
public:
  DriverRig(std::size_t devices, tk::usb::CompletionContext completion,
            std::size_t messageLength = 0)
      : machine_(QuietMachine()), app_(machine_) {
    machine_.Component<tk::usb::UsbBus>().Config().completion = completion;
    Run("bring-up", [&] { BringUp(devices, messageLength); });
  }

  // Rigs that live side by side go in the reverse order of their making, as machines do.
  ~DriverRig() {
    Run("take-down", [&] { TakeDown(); });
    tk::MachineScope scope(machine_);
    tk::RunResult teardown = machine_.TearDown();
    if (!teardown.Completed())
      Fail("teardown", teardown);
  }

  DriverRig(const DriverRig&) = delete;
  DriverRig& operator=(const DriverRig&) = delete;

  tk::Machine& Machine() { return machine_; }
  tk::Application& App() { return app_; }
  std::size_t Devices() const { return pipes_.size(); }
  tk::Handle Pipe(std::size_t device) const { return pipes_[device]; }

  // Runs `body` on the machine's thread; the benchmark ends the process if the run breaks.
  // Several rigs may live side by side, so the rig's machine is made the current one first.
  template <class Body> void Run(const char* what, Body&& body) {
    tk::MachineScope scope(machine_);
    tk::RunResult result = machine_.Run(std::forward<Body>(body));
    if (!result.Completed())
      Fail(what, result);
  }

private:
  void BringUp(std::size_t devices, std::size_t messageLength) {
    tk::usb::UsbBus& bus = machine_.Component<tk::usb::UsbBus>();
    tk::PnpManager& pnp = machine_.Component<tk::PnpManager>();
    for (std::size_t i = 0; i < devices; ++i) {
      tk::DeviceNode* node = bus.Plug(MakeSourceDevice(messageLength), TK_DRIVER_IMAGE).Node();
      if (node == nullptr || node->state != tk::DeviceNodeState::Added ||
          pnp.Start(*node) != STATUS_SUCCESS)
        Bail("a device did not start");
      nodes_.push_back(node);
    }
    for (const std::u16string& link : app_.EnumerateInterfaces(DEVICE_INTERFACE_GUID)) {
      tk::OpenResult opened = app_.Open(link + u"\\PIPE00");
      if (opened.status != STATUS_SUCCESS)
        Bail("a pipe did not open");
      pipes_.push_back(opened.handle);
    }
    if (pipes_.size() != devices)
      Bail("not every device offers its interface");
  }

  void TakeDown() {
    for (tk::Handle pipe : pipes_)
      app_.Close(pipe);
    tk::PnpManager& pnp = machine_.Component<tk::PnpManager>();
    for (tk::DeviceNode* node : nodes_) {
      if (pnp.QueryRemove(*node) != STATUS_SUCCESS || pnp.Remove(*node) != STATUS_SUCCESS)
        Bail("a device did not go");
    }
  }

  [[noreturn]] static void Bail(const char* what) {
    std::fprintf(stderr, "benchmark rig: %s\n", what);
    std::abort();
  }

  tk::Machine machine_;
  tk::Application app_;
  std::vector<tk::DeviceNode*> nodes_;
  std::vector<tk::Handle> pipes_;
};

} // namespace rig

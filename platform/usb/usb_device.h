// A device model: what sits on the far side of a hub port. It answers the standard control
// requests from its descriptors, owns the behaviours of its endpoints, keeps each endpoint's
// halt feature as a USB function does, and carries the scripts of scripted answers. Tests build
// one, program it, and plug it into the bus; the bus owns it from then on.
#pragma once

#include <array>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "platform/usb/descriptor_builder.h"
#include "platform/usb/endpoint_behavior.h"
#include "platform/usb/power_capabilities.h"
#include "platform/usb/request_script.h"

namespace tk::usb {

enum class Speed { Full, High };

class UsbDevice {
 public:
  // Endpoint address 0 is the default control pipe; its script answers control requests.
  static constexpr std::uint8_t kControlEndpoint = 0;

  UsbDevice(Speed speed, Bytes deviceDescriptor);
  UsbDevice(const UsbDevice&) = delete;
  UsbDevice& operator=(const UsbDevice&) = delete;

  Speed speed() const { return speed_; }

  // Descriptors. A configuration's answers are per read: read k of index i returns answer
  // min(k, last), so a device can send a header that differs between two reads.
  UsbDevice& AddConfiguration(Bytes descriptor);
  UsbDevice& SetConfigurationAnswers(std::size_t index, std::vector<Bytes> answers);
  UsbDevice& SetString(std::uint8_t index, Bytes descriptor);
  std::size_t ConfigurationCount() const { return configurations_.size(); }
  const Bytes& DeviceDescriptor() const { return deviceDescriptor_; }

  // Endpoint behaviours: models the device owns, attached by endpoint address.
  template <class T, class... Args>
  T& Own(Args&&... args) {
    auto model = std::make_unique<Holder<T>>(std::forward<Args>(args)...);
    T& object = model->object;
    owned_.push_back(std::move(model));
    return object;
  }
  UsbDevice& Attach(std::uint8_t endpointAddress, EndpointBehavior& behavior);
  EndpointBehavior* Endpoint(std::uint8_t endpointAddress) const { return endpoints_[endpointAddress]; }

  RequestScript& Script(std::uint8_t endpointAddress) { return scripts_[endpointAddress]; }

  PowerCapabilities& capabilities() { return capabilities_; }
  const PowerCapabilities& capabilities() const { return capabilities_; }

  // Standard requests, as the function answers them on the default pipe. An empty answer is a
  // request stall.
  std::optional<Bytes> GetDescriptor(std::uint8_t type, std::uint8_t index);
  bool SetConfiguration(std::uint8_t value);
  std::uint8_t configurationValue() const { return configurationValue_; }
  // Halt feature of one endpoint: set by a functional stall, cleared by the host.
  bool Halted(std::uint8_t endpointAddress) const { return halted_[endpointAddress]; }
  void SetHalt(std::uint8_t endpointAddress);
  void ClearHalt(std::uint8_t endpointAddress);
  // A bus reset: the function forgets its configuration, halts and transfer state.
  void BusReset();

  // Remote wakeup: the device asks the host to resume it. What the host makes of it belongs to
  // the power side of the bus; the handler is how the bus hears it.
  void SetRemoteWakeupHandler(std::function<void()> handler) {
    remoteWakeupHandler_ = std::move(handler);
  }
  void SignalRemoteWakeup();
  std::size_t RemoteWakeupsSignalled() const { return remoteWakeups_; }

  // The endpoint readiness signal, routed to the bus when the device is plugged in.
  void SetReadyHandler(std::function<void(std::uint8_t endpointAddress)> handler);

 private:
  struct OwnedModel {
    virtual ~OwnedModel() = default;
  };
  template <class T>
  struct Holder final : OwnedModel {
    template <class... Args>
    explicit Holder(Args&&... args) : object(std::forward<Args>(args)...) {}
    T object;
  };
  struct Configuration {
    std::vector<Bytes> answers;
    std::size_t reads = 0;
  };

  Speed speed_;
  Bytes deviceDescriptor_;
  std::vector<Configuration> configurations_;
  std::map<std::uint8_t, Bytes> strings_;
  std::vector<std::unique_ptr<OwnedModel>> owned_;
  // By endpoint address, all 256 of them, since the controller asks for the behaviour and the
  // halt of an endpoint for every packet it moves: a look-up is one load.
  std::array<EndpointBehavior*, 256> endpoints_{};
  std::map<std::uint8_t, RequestScript> scripts_;
  std::array<bool, 256> halted_{};
  PowerCapabilities capabilities_ = PowerCapabilities::Ordinary();
  std::uint8_t configurationValue_ = 0;
  std::function<void()> remoteWakeupHandler_;
  std::function<void(std::uint8_t)> readyHandler_;
  std::size_t remoteWakeups_ = 0;
};

} // namespace tk::usb

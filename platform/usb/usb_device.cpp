/*
 * Answers standard requests from stored descriptors, and keeps the configuration value and a halt
 * flag per endpoint address. Behaviours are reached through a table indexed by the same address,
 * which halt clearing and bus resets use to reset them. The ready handler and the behaviours may
 * be installed in either order, as each side connects to what is already there.
 */
#include "platform/usb/usb_device.h"

#include <cassert>

#include "wdm/wdm.h"

namespace tk::usb {

UsbDevice::UsbDevice(Speed speed, Bytes deviceDescriptor)
    : speed_(speed), deviceDescriptor_(std::move(deviceDescriptor)) {}

UsbDevice& UsbDevice::AddConfiguration(Bytes descriptor) {
  configurations_.push_back({{std::move(descriptor)}, 0});
  return *this;
}

UsbDevice& UsbDevice::SetConfigurationAnswers(std::size_t index, std::vector<Bytes> answers) {
  assert(!answers.empty() && "a configuration answers at least one way");
  // Indexes skipped here get an entry with no answers: reading one stalls, and SetConfiguration
  // passes over it.
  if (index >= configurations_.size())
    configurations_.resize(index + 1);
  configurations_[index] = {std::move(answers), 0};
  return *this;
}

UsbDevice& UsbDevice::SetString(std::uint8_t index, Bytes descriptor) {
  strings_[index] = std::move(descriptor);
  return *this;
}

UsbDevice& UsbDevice::Attach(std::uint8_t endpointAddress, EndpointBehavior& behavior) {
  assert((endpointAddress & 0x0F) != 0 && "endpoint 0 is the default pipe, answered by the device");
  endpoints_[endpointAddress] = &behavior;
  // Without a handler yet, SetReadyHandler connects this behaviour later.
  if (readyHandler_)
    behavior.SetReadyHandler([this, endpointAddress] { readyHandler_(endpointAddress); });
  return *this;
}

std::optional<Bytes> UsbDevice::GetDescriptor(std::uint8_t type, std::uint8_t index) {
  switch (type) {
  case USB_DEVICE_DESCRIPTOR_TYPE:
    return deviceDescriptor_;
  case USB_CONFIGURATION_DESCRIPTOR_TYPE: {
    if (index >= configurations_.size() || configurations_[index].answers.empty())
      return std::nullopt;
    Configuration& configuration = configurations_[index];
    // With two answers, reads 0, 1 and 2 return answers 0, 1 and 1; size() - 1 relies on the empty
    // check above.
    const std::size_t read = std::min(configuration.reads, configuration.answers.size() - 1);
    configuration.reads++;
    return configuration.answers[read];
  }
  case USB_STRING_DESCRIPTOR_TYPE: {
    auto found = strings_.find(index);
    if (found == strings_.end())
      return std::nullopt;
    return found->second;
  }
  }
  return std::nullopt;
}

bool UsbDevice::SetConfiguration(std::uint8_t value) {
  if (value == 0) {
    configurationValue_ = 0;
    return true;
  }
  // The configuration a device really has is the one it settles on: its last answer.
  for (const Configuration& configuration : configurations_) {
    if (configuration.answers.empty())
      continue;
    const Bytes& bytes = configuration.answers.back();
    // The size check must come first, as a scripted answer may be too short to hold
    // bConfigurationValue.
    if (bytes.size() >= sizeof(USB_CONFIGURATION_DESCRIPTOR) &&
        bytes[offsetof(USB_CONFIGURATION_DESCRIPTOR, bConfigurationValue)] == value) {
      configurationValue_ = value;
      // Selecting the value already in force clears the halts as well.
      halted_.fill(false);
      return true;
    }
  }
  return false;
}

void UsbDevice::SetHalt(std::uint8_t endpointAddress) { halted_[endpointAddress] = true; }

void UsbDevice::ClearHalt(std::uint8_t endpointAddress) {
  halted_[endpointAddress] = false;
  // An address with no behaviour attached only loses its flag.
  if (EndpointBehavior* behavior = Endpoint(endpointAddress))
    behavior->Reset();
}

// The descriptor read counts survive a reset, so a sequence of scripted answers carries on from
// where it was.
void UsbDevice::BusReset() {
  configurationValue_ = 0;
  halted_.fill(false);
  for (EndpointBehavior* behavior : endpoints_) {
    if (behavior)
      behavior->Reset();
  }
}

void UsbDevice::SignalRemoteWakeup() {
  // Counted even when no handler listens.
  remoteWakeups_++;
  if (remoteWakeupHandler_)
    remoteWakeupHandler_();
}

void UsbDevice::SetReadyHandler(std::function<void(std::uint8_t)> handler) {
  readyHandler_ = std::move(handler);
  for (std::size_t address = 0; address < endpoints_.size(); ++address) {
    EndpointBehavior* behavior = endpoints_[address];
    if (!behavior)
      continue;
    const auto endpointAddress = static_cast<std::uint8_t>(address);
    // The lambda looks up readyHandler_ when it fires, so it must not outlive a cleared handler:
    // an empty one is therefore taken off every behaviour.
    if (readyHandler_)
      behavior->SetReadyHandler([this, endpointAddress] { readyHandler_(endpointAddress); });
    else
      behavior->SetReadyHandler(nullptr);
  }
}

} // namespace tk::usb

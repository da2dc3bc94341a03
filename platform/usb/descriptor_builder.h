// Builds the descriptors a device model answers with: the device descriptor and configuration
// descriptor sets with interfaces, alternate settings, endpoints and class-specific descriptors.
// The counts and lengths a well-formed set needs are computed; a hostile device overrides any of
// them or splices in raw bytes, since the bus must hand the driver exactly what the device sent.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tk::usb {

using Bytes = std::vector<std::uint8_t>;

// The fields of a device descriptor, with the values of an ordinary high-speed vendor device.
struct DeviceDescriptorFields {
  std::uint16_t usbVersion = 0x0200;
  std::uint8_t deviceClass = 0xFF;
  std::uint8_t deviceSubClass = 0x00;
  std::uint8_t deviceProtocol = 0x00;
  std::uint8_t maxPacketSize0 = 64;
  std::uint16_t vendorId = 0x7A3C;
  std::uint16_t productId = 0x0101;
  std::uint16_t deviceVersion = 0x0100;
  std::uint8_t manufacturerString = 0;
  std::uint8_t productString = 0;
  std::uint8_t serialNumberString = 0;
  std::uint8_t numConfigurations = 1;
};

Bytes BuildDeviceDescriptor(const DeviceDescriptorFields& fields);

enum class EndpointType : std::uint8_t { Control = 0, Isochronous = 1, Bulk = 2, Interrupt = 3 };

// bmAttributes bits of a configuration: D7 is reserved and must be set; D6 self-powered; D5
// remote wakeup.
inline constexpr std::uint8_t kConfigurationReserved = 0x80;
inline constexpr std::uint8_t kConfigurationSelfPowered = 0x40;
inline constexpr std::uint8_t kConfigurationRemoteWakeup = 0x20;

// A configuration descriptor set, appended to in the order the device sends it. Endpoints and
// class-specific descriptors belong to the interface added last.
class DescriptorBuilder {
 public:
  explicit DescriptorBuilder(std::uint8_t configurationValue = 1,
                             std::uint8_t attributes = kConfigurationReserved,
                             std::uint8_t maxPower = 50);

  DescriptorBuilder& Interface(std::uint8_t number, std::uint8_t alternateSetting = 0,
                               std::uint8_t interfaceClass = 0xFF, std::uint8_t subClass = 0,
                               std::uint8_t protocol = 0);
  DescriptorBuilder& Endpoint(std::uint8_t address, EndpointType type, std::uint16_t maxPacketSize,
                              std::uint8_t interval = 0);
  // A descriptor of any type: its bLength and bDescriptorType are prepended to the body.
  DescriptorBuilder& ClassSpecific(std::uint8_t descriptorType, std::span<const std::uint8_t> body);
  // Bytes appended exactly as given, for descriptors no well-behaved device sends.
  DescriptorBuilder& Raw(std::span<const std::uint8_t> bytes);

  // Overrides of the computed header fields.
  DescriptorBuilder& TotalLength(std::uint16_t totalLength);
  DescriptorBuilder& NumInterfaces(std::uint8_t numInterfaces);
  // Overrides bNumEndpoints of the interface added last.
  DescriptorBuilder& NumEndpoints(std::uint8_t numEndpoints);

  Bytes Build() const;

 private:
  struct InterfaceRecord {
    std::size_t offset;
    std::uint8_t number;
    std::uint8_t endpoints;
    std::optional<std::uint8_t> endpointsOverride;
  };

  std::uint8_t configurationValue_;
  std::uint8_t attributes_;
  std::uint8_t maxPower_;
  Bytes body_;
  std::vector<InterfaceRecord> interfaces_;
  std::optional<std::uint16_t> totalLength_;
  std::optional<std::uint8_t> numInterfaces_;
};

} // namespace tk::usb

/*
 * Serializes USB descriptors into byte vectors. The builder's calls append to one body in wire
 * order and note where each interface starts; Build then puts the configuration header in front
 * and fills in the lengths and counts, which are known only at the end. Overrides are kept apart
 * from the computed values and win over them in Build, so a set can be made to contradict its own
 * contents.
 */
#include "platform/usb/descriptor_builder.h"

#include <cassert>
#include <set>

#include "wdm/wdm.h"

namespace tk::usb {
namespace {

// USB sends words low byte first: 0x0110 becomes 10 01.
void PutWord(Bytes& bytes, std::uint16_t value) {
  bytes.push_back(static_cast<std::uint8_t>(value & 0xFF));
  bytes.push_back(static_cast<std::uint8_t>(value >> 8));
}

} // namespace

Bytes BuildDeviceDescriptor(const DeviceDescriptorFields& fields) {
  Bytes bytes;
  // The pushes follow the descriptor's wire order, so moving one shifts each field after it. The
  // assert catches a wrong total size, not a wrong order.
  bytes.push_back(sizeof(USB_DEVICE_DESCRIPTOR));
  bytes.push_back(USB_DEVICE_DESCRIPTOR_TYPE);
  PutWord(bytes, fields.usbVersion);
  bytes.push_back(fields.deviceClass);
  bytes.push_back(fields.deviceSubClass);
  bytes.push_back(fields.deviceProtocol);
  bytes.push_back(fields.maxPacketSize0);
  PutWord(bytes, fields.vendorId);
  PutWord(bytes, fields.productId);
  PutWord(bytes, fields.deviceVersion);
  bytes.push_back(fields.manufacturerString);
  bytes.push_back(fields.productString);
  bytes.push_back(fields.serialNumberString);
  bytes.push_back(fields.numConfigurations);
  assert(bytes.size() == sizeof(USB_DEVICE_DESCRIPTOR) && "a device descriptor is 18 bytes");
  return bytes;
}

DescriptorBuilder::DescriptorBuilder(std::uint8_t configurationValue, std::uint8_t attributes,
                                     std::uint8_t maxPower)
    : configurationValue_(configurationValue), attributes_(attributes), maxPower_(maxPower) {}

DescriptorBuilder& DescriptorBuilder::Interface(std::uint8_t number, std::uint8_t alternateSetting,
                                                std::uint8_t interfaceClass,
                                                std::uint8_t subClass, std::uint8_t protocol) {
  // The offset is the interface's place in the finished set, so it includes the 9-byte header that
  // Build puts in front: the first interface of an empty body gets 9. It must be taken before the
  // pushes below.
  interfaces_.push_back({body_.size() + sizeof(USB_CONFIGURATION_DESCRIPTOR), number, 0, {}});
  body_.push_back(sizeof(USB_INTERFACE_DESCRIPTOR));
  body_.push_back(USB_INTERFACE_DESCRIPTOR_TYPE);
  body_.push_back(number);
  body_.push_back(alternateSetting);
  body_.push_back(0); // bNumEndpoints, counted at Build.
  body_.push_back(interfaceClass);
  body_.push_back(subClass);
  body_.push_back(protocol);
  body_.push_back(0); // iInterface
  return *this;
}

DescriptorBuilder& DescriptorBuilder::Endpoint(std::uint8_t address, EndpointType type,
                                               std::uint16_t maxPacketSize,
                                               std::uint8_t interval) {
  assert(!interfaces_.empty() && "an endpoint belongs to an interface: add one first");
  // Only endpoints added here are counted. One spliced in through Raw or ClassSpecific leaves
  // bNumEndpoints alone unless NumEndpoints sets it.
  interfaces_.back().endpoints++;
  body_.push_back(sizeof(USB_ENDPOINT_DESCRIPTOR));
  body_.push_back(USB_ENDPOINT_DESCRIPTOR_TYPE);
  body_.push_back(address);
  body_.push_back(static_cast<std::uint8_t>(type));
  PutWord(body_, maxPacketSize);
  body_.push_back(interval);
  return *this;
}

DescriptorBuilder& DescriptorBuilder::ClassSpecific(std::uint8_t descriptorType,
                                                    std::span<const std::uint8_t> body) {
  // The two extra bytes are bLength and bDescriptorType, so a body holds at most 253 bytes.
  assert(body.size() + 2 <= 0xFF && "a descriptor's bLength is one byte");
  body_.push_back(static_cast<std::uint8_t>(body.size() + 2));
  body_.push_back(descriptorType);
  body_.insert(body_.end(), body.begin(), body.end());
  return *this;
}

DescriptorBuilder& DescriptorBuilder::Raw(std::span<const std::uint8_t> bytes) {
  body_.insert(body_.end(), bytes.begin(), bytes.end());
  return *this;
}

DescriptorBuilder& DescriptorBuilder::TotalLength(std::uint16_t totalLength) {
  // Changes only the number reported in the header; Build still returns the whole body.
  totalLength_ = totalLength;
  return *this;
}

DescriptorBuilder& DescriptorBuilder::NumInterfaces(std::uint8_t numInterfaces) {
  numInterfaces_ = numInterfaces;
  return *this;
}

DescriptorBuilder& DescriptorBuilder::NumEndpoints(std::uint8_t numEndpoints) {
  assert(!interfaces_.empty() && "bNumEndpoints belongs to an interface: add one first");
  // Applies to the last interface so far, so it has to be called before the next Interface.
  interfaces_.back().endpointsOverride = numEndpoints;
  return *this;
}

Bytes DescriptorBuilder::Build() const {
  const std::size_t total = sizeof(USB_CONFIGURATION_DESCRIPTOR) + body_.size();
  assert(total <= 0xFFFF && "wTotalLength is 16 bits");
  // bNumInterfaces counts interfaces, not alternate settings.
  std::set<std::uint8_t> numbers;
  // Interface 0 with alternate settings 0 and 1 leaves two records but one number in the set, so
  // it counts once.
  for (const InterfaceRecord& record : interfaces_)
    numbers.insert(record.number);

  Bytes bytes;
  bytes.reserve(total);
  bytes.push_back(sizeof(USB_CONFIGURATION_DESCRIPTOR));
  bytes.push_back(USB_CONFIGURATION_DESCRIPTOR_TYPE);
  // One interface with three endpoints gives 9 + 9 + 3 * 7 = 39, unless TotalLength was called.
  PutWord(bytes, totalLength_.value_or(static_cast<std::uint16_t>(total)));
  bytes.push_back(numInterfaces_.value_or(static_cast<std::uint8_t>(numbers.size())));
  bytes.push_back(configurationValue_);
  bytes.push_back(0); // iConfiguration
  bytes.push_back(attributes_);
  bytes.push_back(maxPower_);
  bytes.insert(bytes.end(), body_.begin(), body_.end());
  // bNumEndpoints is byte 4 of an interface descriptor, so for the first interface at offset 9
  // this writes byte 13. The patch goes into the copy, leaving the builder unchanged, so more can
  // be added and Build called again.
  for (const InterfaceRecord& record : interfaces_)
    bytes[record.offset + 4] = record.endpointsOverride.value_or(record.endpoints);
  return bytes;
}

} // namespace tk::usb

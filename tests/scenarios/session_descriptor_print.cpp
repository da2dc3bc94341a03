// The session's decoded descriptors: what each line says of the fields a USB engineer reads,
// the speed-dependent polling periods, and bytes that are no descriptors.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/usb/descriptor_builder.h"
#include "tools/descriptors/descriptor_print.h"

namespace {

using descriptors::DescribeConfiguration;
using descriptors::DescribeDevice;
using descriptors::DescribeString;
using tk::usb::Bytes;
using tk::usb::BuildDeviceDescriptor;
using tk::usb::DescriptorBuilder;
using tk::usb::DeviceDescriptorFields;
using tk::usb::EndpointType;
using descriptors::Speed;

// Compares the text made from configuration, device and string descriptors with the exact wording
// expected, spaces and punctuation included. Each test walks a table whose rows pair descriptor
// bytes with their text, so a change of wording in the printer has to be made here too.
// Configuration and device bytes come mostly from the builders, some then cut short, while string
// descriptors are written out byte by byte. Malformed input sits in the same tables as good input,
// since it too must give a line of text.
struct Case {
  const char* what;
  Bytes bytes;
  // The bytes do not say at which speed the device runs, yet the polling period depends on it:
  // interval 4 on a high-speed interrupt endpoint is 2^3 microframes of 125 us, so 1 ms, while 10
  // at full speed is 10 ms.
  Speed speed;
  // Compared as a whole vector, so a missing, extra or reordered line fails the case as surely as
  // a wrong word.
  std::vector<std::string> lines;
};

// Takes its own copy and leaves the length fields inside untouched, so the result claims more than
// it holds. Cutting 25 bytes to 22 keeps the 9-byte configuration and the 9-byte interface, and
// leaves 4 of the endpoint's 7 bytes at offset 18. A length above the current size would pad with
// zeros instead of cutting.
Bytes Truncated(Bytes bytes, std::size_t length) {
  bytes.resize(length);
  return bytes;
}

// The totals can be checked by adding up descriptor lengths: 9 for the configuration, 9 for an
// interface and 7 for an endpoint, so three endpoints give 9 + 9 + 21 = 39. Power is stored in
// units of 2 mA, so 50 prints as 100 mA. Packet size 0x1400 holds 1024 in its low 11 bits and 2
// additional transactions in the two bits above, hence "1024 x 3".
TEST(SessionDescriptorPrint, DecodesEachDescriptorOnALineOfItsOwn) {
  // Only the payload: the length and type bytes go in front of it, so these 3 bytes print as the
  // 5-byte descriptor 05 24 01 10 02.
  const std::uint8_t classSpecific[] = {0x01, 0x10, 0x02};
  const Case cases[] = {
      {"the default device at high speed",
       DescriptorBuilder(1, tk::usb::kConfigurationReserved, 50)
           .Interface(0)
           .Endpoint(0x81, EndpointType::Bulk, 512)
           .Endpoint(0x02, EndpointType::Bulk, 512)
           .Endpoint(0x83, EndpointType::Interrupt, 16, 4)
           .Build(),
       Speed::High,
       {"configuration 1: wTotalLength 39, 1 interface, bmAttributes 0x80 (bus powered), max power 100 mA",
        "  interface 0, alternate 0: 3 endpoints, class 0xFF (vendor specific), subclass 0x00, protocol 0x00",
        "    endpoint 0x81 (1 IN): bulk, max packet 512",
        "    endpoint 0x02 (2 OUT): bulk, max packet 512",
        "    endpoint 0x83 (3 IN): interrupt, max packet 16, interval 4 (1 ms)"}},
      // A full-speed interrupt interval counts frames; a high-speed one is an exponent of
      // microframes; isochronous ones are exponents at both speeds.
      {"periodic endpoints at full speed",
       DescriptorBuilder(2,
                         tk::usb::kConfigurationReserved | tk::usb::kConfigurationSelfPowered |
                             tk::usb::kConfigurationRemoteWakeup,
                         0)
           .Interface(1, 2, 0x03, 0x01, 0x02)
           .Endpoint(0x81, EndpointType::Interrupt, 8, 10)
           .Endpoint(0x02, EndpointType::Isochronous, 1023, 1)
           .Build(),
       Speed::Full,
       {"configuration 2: wTotalLength 32, 1 interface, bmAttributes 0xE0 (self powered, remote wakeup), max power 0 mA",
        "  interface 1, alternate 2: 2 endpoints, class 0x03 (HID), subclass 0x01, protocol 0x02",
        "    endpoint 0x81 (1 IN): interrupt, max packet 8, interval 10 (10 ms)",
        "    endpoint 0x02 (2 OUT): isochronous (no synchronisation, data), max packet 1023, interval 1 (1 ms)"}},
      {"a high-bandwidth isochronous endpoint and a class-specific descriptor",
       DescriptorBuilder()
           .Interface(0, 0, 0x0E)
           .ClassSpecific(0x24, classSpecific)
           .Endpoint(0x85, EndpointType::Isochronous, 0x1400, 1)
           .Build(),
       Speed::High,
       {"configuration 1: wTotalLength 30, 1 interface, bmAttributes 0x80 (bus powered), max power 100 mA",
        "  interface 0, alternate 0: 1 endpoint, class 0x0E (video), subclass 0x00, protocol 0x00",
        "    descriptor type 0x24, 5 bytes: 05 24 01 10 02",
        "    endpoint 0x85 (5 IN): isochronous (no synchronisation, data), max packet 1024 x 3 per microframe, interval 1 (125 us)"}},
      {"a header that claims more than arrived",
       DescriptorBuilder().TotalLength(64).Interface(0).Build(),
       Speed::High,
       {"configuration 1: wTotalLength 64 (18 received), 1 interface, bmAttributes 0x80 (bus powered), max power 100 mA",
        "  interface 0, alternate 0: 0 endpoints, class 0xFF (vendor specific), subclass 0x00, protocol 0x00"}},
      {"a descriptor cut short by the end of the data",
       Truncated(DescriptorBuilder().Interface(0).Endpoint(0x81, EndpointType::Bulk, 512).Build(),
                 22),
       Speed::High,
       {"configuration 1: wTotalLength 25 (22 received), 1 interface, bmAttributes 0x80 (bus powered), max power 100 mA",
        "  interface 0, alternate 0: 1 endpoint, class 0xFF (vendor specific), subclass 0x00, protocol 0x00",
        "bLength 7 at offset 18, with 4 bytes left: no descriptor"}},
      {"a zero bLength, which would never advance",
       DescriptorBuilder().Raw(std::vector<std::uint8_t>{0x00, 0x04, 0x00}).Build(),
       Speed::High,
       {"configuration 1: wTotalLength 12, 0 interfaces, bmAttributes 0x80 (bus powered), max power 100 mA",
        "bLength 0 at offset 9, with 3 bytes left: no descriptor"}},
      {"an endpoint descriptor shorter than its fields",
       DescriptorBuilder()
           .Interface(0)
           .Raw(std::vector<std::uint8_t>{0x04, 0x05, 0x81, 0x02})
           .Build(),
       Speed::High,
       {"configuration 1: wTotalLength 22, 1 interface, bmAttributes 0x80 (bus powered), max power 100 mA",
        "  interface 0, alternate 0: 0 endpoints, class 0xFF (vendor specific), subclass 0x00, protocol 0x00",
        "    endpoint descriptor of 4 bytes, shorter than its 7"}},
  };
  // One loop runs all the cases, so the row's description in the failure message is what tells
  // them apart.
  for (const Case& c : cases)
    EXPECT_EQ(DescribeConfiguration(c.bytes, c.speed), c.lines) << c.what;
}

TEST(SessionDescriptorPrint, DecodesTheDeviceDescriptorOnOneLine) {
  // Fields not assigned below keep their defaults, which is why the vendor and product numbers
  // expected match those of the default device, and why no product string appears in the line.
  DeviceDescriptorFields full;
  // Binary-coded decimal: the high byte is the major version and the low byte holds two decimal
  // digits, so 0x0110 prints as 1.10 and the release 0x0213 below as 2.13.
  full.usbVersion = 0x0110;
  full.deviceClass = 0x00;
  full.maxPacketSize0 = 8;
  full.deviceVersion = 0x0213;
  full.manufacturerString = 1;
  full.serialNumberString = 3;
  // More than one, to bring out the plural; the default device covers "1 configuration".
  full.numConfigurations = 2;
  const struct {
    const char* what;
    // The two refused inputs fail for different reasons: 8 bytes with the right type 0x01 are too
    // few for an 18-byte device descriptor, and the 9-byte configuration carries type 0x02.
    Bytes bytes;
    std::string line;
  } cases[] = {
      {"the default device", BuildDeviceDescriptor({}),
       "device: USB 2.00, class 0xFF (vendor specific), subclass 0x00, protocol 0x00, endpoint 0 "
       "max packet 64, vendor 0x7A3C, product 0x0101, release 1.00, 1 configuration"},
      {"a USB 1.1 device with strings and two configurations", BuildDeviceDescriptor(full),
       "device: USB 1.10, class 0x00 (per interface), subclass 0x00, protocol 0x00, endpoint 0 "
       "max packet 8, vendor 0x7A3C, product 0x0101, release 2.13, manufacturer string 1, serial "
       "number string 3, 2 configurations"},
      {"a descriptor cut short", Truncated(BuildDeviceDescriptor({}), 8),
       "no device descriptor: 8 bytes, type 0x01"},
      {"a configuration where the device's should be", DescriptorBuilder().Build(),
       "no device descriptor: 9 bytes, type 0x02"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(DescribeDevice(c.bytes), c.line) << c.what;
}

TEST(SessionDescriptorPrint, DecodesAStringDescriptorOnOneLine) {
  const struct {
    const char* what;
    // Decides how the payload is read: index 0 lists 16-bit language codes, low byte first, so
    // 0x09, 0x04 gives 0x0409, while other indexes hold UTF-16 text.
    std::uint8_t index;
    // The first byte counts the whole descriptor, itself and the type included: "Loop" takes 2 + 4
    // x 2 = 10. When 8 is claimed but 4 bytes are there, the text is not decoded. With no bytes at
    // all there is no length or type to quote, so that line ends at the count.
    Bytes bytes;
    std::string line;
  } cases[] = {
      {"the languages", 0, {4, 3, 0x09, 0x04}, "string 0: languages 0x0409"},
      {"two languages", 0, {6, 3, 0x09, 0x04, 0x07, 0x04}, "string 0: languages 0x0409 0x0407"},
      {"a name", 2, {10, 3, 'L', 0, 'o', 0, 'o', 0, 'p', 0}, "string 2: \"Loop\""},
      {"a quote and a character outside ASCII", 1, {8, 3, '"', 0, 0xE9, 0, 'x', 0},
       "string 1: \"\\u0022\\u00E9x\""},
      {"the empty string", 3, {2, 3}, "string 3: \"\""},
      {"a length that is not the descriptor's", 2, {8, 3, 'a', 0}, "string 2: no string descriptor, 4 bytes, bLength 8, type 0x03"},
      {"another descriptor", 2, {4, 2, 0, 0}, "string 2: no string descriptor, 4 bytes, bLength 4, type 0x02"},
      {"nothing at all", 1, {}, "string 1: no string descriptor, 0 bytes"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(DescribeString(c.index, c.bytes), c.line) << c.what;
}

} // namespace

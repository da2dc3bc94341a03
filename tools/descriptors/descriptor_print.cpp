/*
 * Turns raw USB descriptor bytes into readable text. DescribeConfiguration walks a set by each
 * descriptor's length byte and hands each slice to DescribeOne, which picks a line builder by
 * type; the walk then indents the line. DescribeDevice and DescribeString each decode a single
 * descriptor. The line builders index their bytes without checks, so the length tests in the
 * callers must come first. Nothing is kept between calls.
 */
#include "tools/descriptors/descriptor_print.h"

#include "tools/text/format.h"

namespace descriptors {
namespace {

constexpr std::uint8_t kDeviceType = 0x01;
constexpr std::uint8_t kConfigurationType = 0x02;
constexpr std::uint8_t kStringType = 0x03;
constexpr std::uint8_t kInterfaceType = 0x04;
constexpr std::uint8_t kEndpointType = 0x05;
constexpr std::uint8_t kInterfaceAssociationType = 0x0B;

constexpr std::size_t kDeviceLength = 18;
constexpr std::size_t kConfigurationLength = 9;
constexpr std::size_t kInterfaceLength = 9;
constexpr std::size_t kEndpointLength = 7;
constexpr std::size_t kInterfaceAssociationLength = 8;
// A descriptor of another kind shows at most this many of its bytes.
constexpr std::size_t kMaxDumpedBytes = 16;

using text::Format;

// Descriptor fields are little-endian: bytes 10 02 give 0x0210. The caller makes sure that offset
// + 1 is inside the span.
unsigned Word(std::span<const std::uint8_t> bytes, std::size_t offset) {
  return bytes[offset] | unsigned{bytes[offset + 1]} << 8;
}

// A code without a case, such as 0x04, falls through to "unassigned".
const char* ClassName(std::uint8_t code) {
  switch (code) {
  case 0x00:
    return "per interface";
  case 0x01:
    return "audio";
  case 0x02:
    return "communications";
  case 0x03:
    return "HID";
  case 0x05:
    return "physical";
  case 0x06:
    return "image";
  case 0x07:
    return "printer";
  case 0x08:
    return "mass storage";
  case 0x09:
    return "hub";
  case 0x0A:
    return "CDC data";
  case 0x0B:
    return "smart card";
  case 0x0D:
    return "content security";
  case 0x0E:
    return "video";
  case 0x0F:
    return "personal healthcare";
  case 0xDC:
    return "diagnostic";
  case 0xE0:
    return "wireless controller";
  case 0xEF:
    return "miscellaneous";
  case 0xFE:
    return "application specific";
  case 0xFF:
    return "vendor specific";
  }
  return "unassigned";
}

// A period in microseconds as "125 us" or "8 ms".
std::string Period(std::uint64_t microseconds) {
  // Whole milliseconds only: 8000 becomes "8 ms", while 125 stays "125 us".
  if (microseconds % 1000 == 0)
    return Format("%llu ms", static_cast<unsigned long long>(microseconds / 1000));
  return Format("%llu us", static_cast<unsigned long long>(microseconds));
}

// What bInterval means for a periodic endpoint: an exponent of (micro)frames for every
// high-speed one and for full-speed isochronous ones, a count of frames for a full-speed
// interrupt endpoint. Out-of-range values are shown as they are.
std::string PollingPeriod(std::uint8_t interval, bool interrupt, Speed speed) {
  const bool high = speed == Speed::High;
  // Here the interval is a plain count of 1 ms frames, so 10 gives "10 ms" and 255 is still valid.
  if (!high && interrupt) {
    if (interval == 0)
      return "interval 0 (invalid)";
    return Format("interval %u (%s)", interval, Period(interval * 1000ull).c_str());
  }
  // The exponent form allows 1 to 16, which also keeps the shift below between 0 and 15.
  if (interval < 1 || interval > 16)
    return Format("interval %u (invalid)", interval);
  const std::uint64_t frame = high ? 125 : 1000;
  // At high speed, interval 4 gives 125 << 3 = 1000, shown as "1 ms"; a full-speed isochronous
  // interval 1 gives 1000 << 0, also "1 ms".
  return Format("interval %u (%s)", interval, Period(frame << (interval - 1)).c_str());
}

// `received` is the size of the whole set, not of this descriptor, so that a set whose length
// differs from its wTotalLength shows both numbers.
std::string ConfigurationLine(std::span<const std::uint8_t> d, std::size_t received) {
  const unsigned total = Word(d, 2);
  const std::uint8_t attributes = d[7];
  std::string line = Format("configuration %u: wTotalLength %u", d[5], total);
  if (total != received)
    line += Format(" (%zu received)", received);
  // The power byte counts units of 2 mA: 50 is shown as 100 mA. Attributes 0xA0 have bit 0x20 but
  // not 0x40, so they read "bus powered, remote wakeup".
  line += Format(", %u interface%s, bmAttributes 0x%02X (%s powered%s), max power %u mA", d[4],
                 d[4] == 1 ? "" : "s", attributes, attributes & 0x40 ? "self" : "bus",
                 attributes & 0x20 ? ", remote wakeup" : "", d[8] * 2u);
  // String index 0 means that there is no string.
  if (d[6] != 0)
    line += Format(", string %u", d[6]);
  return line;
}

std::string InterfaceLine(std::span<const std::uint8_t> d) {
  std::string line =
      Format("interface %u, alternate %u: %u endpoint%s, class 0x%02X (%s), "
             "subclass 0x%02X, protocol 0x%02X",
             d[2], d[3], d[4], d[4] == 1 ? "" : "s", d[5], ClassName(d[5]), d[6], d[7]);
  if (d[8] != 0)
    line += Format(", string %u", d[8]);
  return line;
}

// Expects at least 7 bytes. The two-bit masks keep every index inside the four-entry tables,
// whatever the attributes hold.
std::string EndpointLine(std::span<const std::uint8_t> d, Speed speed) {
  static const char* const kTypes[] = {"control", "isochronous", "bulk", "interrupt"};
  static const char* const kSynchronisation[] = {"no synchronisation", "asynchronous", "adaptive",
                                                 "synchronous"};
  static const char* const kUsage[] = {"data", "feedback", "implicit feedback", "reserved usage"};
  const std::uint8_t address = d[2];
  const std::uint8_t attributes = d[3];
  const unsigned type = attributes & 0x03;
  const unsigned packet = Word(d, 4);
  // Bit 7 is the direction and the low four bits the number: 0x81 reads "1 IN".
  std::string line = Format("endpoint 0x%02X (%u %s): %s", address, address & 0x0F,
                            address & 0x80 ? "IN" : "OUT", kTypes[type]);
  // Synchronisation and usage bits have a meaning for isochronous endpoints only: 0x05 is
  // isochronous, asynchronous, data.
  if (type == 1)
    line +=
        Format(" (%s, %s)", kSynchronisation[(attributes >> 2) & 3], kUsage[(attributes >> 4) & 3]);
  // The low 11 bits are the packet size, the two above them the extra transactions: 0x1400 gives
  // 1024 and, from the value 2, "x 3 per microframe".
  line += Format(", max packet %u", packet & 0x7FF);
  // High-bandwidth periodic endpoints move up to three packets per microframe.
  if (const unsigned extra = (packet >> 11) & 3)
    line += Format(" x %u per microframe", extra + 1);
  // Only isochronous and interrupt endpoints are polled periodically, so control and bulk lines
  // show no interval.
  if (type == 1 || type == 3)
    line += ", " + PollingPeriod(d[6], type == 3, speed);
  return line;
}

// Byte 2 is the first interface and byte 3 how many follow on from it, itself included: 1 and 2
// read "interfaces 1 to 2".
std::string InterfaceAssociationLine(std::span<const std::uint8_t> d) {
  return Format("interface association: interfaces %u to %u, class 0x%02X (%s), subclass 0x%02X, "
                "protocol 0x%02X",
                d[2], d[2] + d[3] - 1, d[4], ClassName(d[4]), d[5], d[6]);
}

// The dump starts with the length and type bytes themselves; " ..." marks that bytes were left
// out.
std::string OtherLine(std::span<const std::uint8_t> d) {
  std::string line = Format("descriptor type 0x%02X, %zu bytes:", d[1], d.size());
  for (std::size_t i = 0; i < d.size() && i < kMaxDumpedBytes; ++i)
    line += Format(" %02X", d[i]);
  if (d.size() > kMaxDumpedBytes)
    line += " ...";
  return line;
}

// A descriptor of a known type but shorter than its fields.
std::string ShortLine(std::span<const std::uint8_t> d, const char* what, std::size_t needed) {
  return Format("%s descriptor of %zu bytes, shorter than its %zu", what, d.size(), needed);
}

// A line and how deep it sits: a descriptor of another kind sits under the one it follows.
struct Described {
  std::string text;
  // 0 for the configuration, 1 for an interface or an association, 2 for an endpoint.
  unsigned depth;
  // When set, the walk ignores `depth` and places the line under the last descriptor of a known
  // kind.
  bool follows = false;
};

// Reads the type at d[1], so the span must hold 2 bytes or more, which the walk has checked. A
// known type that is too short gets a ShortLine at its usual depth, so the nesting of later lines
// stays right.
Described DescribeOne(std::span<const std::uint8_t> d, std::size_t received, Speed speed) {
  switch (d[1]) {
  case kConfigurationType:
    if (d.size() < kConfigurationLength)
      return {ShortLine(d, "configuration", kConfigurationLength), 0};
    return {ConfigurationLine(d, received), 0};
  case kInterfaceType:
    if (d.size() < kInterfaceLength)
      return {ShortLine(d, "interface", kInterfaceLength), 1};
    return {InterfaceLine(d), 1};
  case kEndpointType:
    if (d.size() < kEndpointLength)
      return {ShortLine(d, "endpoint", kEndpointLength), 2};
    return {EndpointLine(d, speed), 2};
  case kInterfaceAssociationType:
    if (d.size() < kInterfaceAssociationLength)
      return {ShortLine(d, "interface association", kInterfaceAssociationLength), 1};
    return {InterfaceAssociationLine(d), 1};
  // These two are not part of a configuration set, so one met here is dumped like an unknown type.
  case kDeviceType:
  case kStringType:
    break;
  }
  return {OtherLine(d), 1, true};
}

// A binary-coded decimal release, 0x0210 as "2.10".
std::string Release(unsigned bcd) { return Format("%X.%02X", bcd >> 8, bcd & 0xFF); }

} // namespace

std::string DescribeDevice(std::span<const std::uint8_t> d) {
  // The size is tested first, so that d[1] is read only when it exists. The temporary strings
  // behind c_str() live until the whole expression ends, after Format has used them.
  if (d.size() < kDeviceLength || d[1] != kDeviceType)
    return Format("no device descriptor: %zu bytes%s", d.size(),
                  d.size() >= 2 ? Format(", type 0x%02X", d[1]).c_str() : "");
  std::string line = Format("device: USB %s, class 0x%02X (%s), subclass 0x%02X, protocol 0x%02X, "
                            "endpoint 0 max packet %u, vendor 0x%04X, product 0x%04X, release %s",
                            Release(Word(d, 2)).c_str(), d[4], ClassName(d[4]), d[5], d[6], d[7],
                            Word(d, 8), Word(d, 10), Release(Word(d, 12)).c_str());
  static const char* const kStrings[] = {"manufacturer", "product", "serial number"};
  // The three string indices are the consecutive bytes 14, 15 and 16; an index of 0 is left out.
  for (std::size_t i = 0; i < 3; ++i) {
    if (d[14 + i] != 0)
      line += Format(", %s string %u", kStrings[i], d[14 + i]);
  }
  line += Format(", %u configuration%s", d[17], d[17] == 1 ? "" : "s");
  return line;
}

std::string DescribeString(std::uint8_t index, std::span<const std::uint8_t> d) {
  // The length byte must equal the bytes given, and their number must be even, since what follows
  // the two header bytes is read in 16-bit units.
  if (d.size() < 2 || d[1] != kStringType || d[0] != d.size() || d.size() % 2 != 0)
    return Format("string %u: no string descriptor, %zu bytes%s", index, d.size(),
                  d.size() >= 2 ? Format(", bLength %u, type 0x%02X", d[0], d[1]).c_str() : "");
  std::string line = Format("string %u: ", index);
  // String 0 holds language identifiers instead of text.
  if (index == 0) {
    line += "languages";
    for (std::size_t offset = 2; offset < d.size(); offset += 2)
      line += Format(" 0x%04X", Word(d, offset));
    return line;
  }
  line += '"';
  for (std::size_t offset = 2; offset < d.size(); offset += 2) {
    const unsigned unit = Word(d, offset);
    // The quote and the backslash are escaped too, so the closing quote and the escapes stay
    // unambiguous. A character outside the basic plane appears as two escapes, one per surrogate.
    if (unit >= 0x20 && unit < 0x7F && unit != '"' && unit != '\\')
      line += static_cast<char>(unit);
    else
      line += Format("\\u%04X", unit);
  }
  return line + '"';
}

std::vector<std::string> DescribeConfiguration(std::span<const std::uint8_t> bytes, Speed speed) {
  std::vector<std::string> lines;
  std::size_t offset = 0;
  // The depth of the last descriptor of a known kind.
  unsigned owner = 0;
  while (offset < bytes.size()) {
    const std::size_t left = bytes.size() - offset;
    // A lone byte could hold a length but no type, so nothing is decoded from it.
    if (left < 2) {
      lines.push_back(Format("1 byte at offset %zu, too few for a descriptor", offset));
      break;
    }
    const std::size_t length = bytes[offset];
    // A length of 0 would keep the walk in place for ever, and one beyond the end would slice
    // outside the set. The next start cannot be known after either, so the walk ends here.
    if (length < 2 || length > left) {
      lines.push_back(Format("bLength %zu at offset %zu, with %zu bytes left: no descriptor",
                             length, offset, left));
      break;
    }
    Described described = DescribeOne(bytes.subspan(offset, length), bytes.size(), speed);
    // A class descriptor after an interface (depth 1) lands at 2, one after an endpoint at 3.
    // `owner` stays unchanged for them, so several in a row are siblings.
    const unsigned depth = described.follows ? owner + 1 : described.depth;
    if (!described.follows)
      owner = described.depth;
    lines.push_back(std::string(2 * depth, ' ') + described.text);
    offset += length;
  }
  return lines;
}

} // namespace descriptors

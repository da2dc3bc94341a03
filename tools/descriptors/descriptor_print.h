// A device's descriptors as a USB engineer reads them. A configuration descriptor set: one line per descriptor, nested by
// what it belongs to (interfaces under the configuration, endpoints under their interface), with
// the fields decoded (directions, transfer types, packet sizes, polling periods, power). Bytes
// that do not parse as descriptors are reported where they start, not skipped in silence.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace descriptors {

// The device's speed, which says how an endpoint's bInterval counts time.
enum class Speed { Full, High };

std::vector<std::string> DescribeConfiguration(std::span<const std::uint8_t> bytes, Speed speed);
// The device descriptor on one line: the USB release, class, endpoint 0's packet size, vendor
// and product, the device's release, its string indices and how many configurations it has.
std::string DescribeDevice(std::span<const std::uint8_t> bytes);
// A string descriptor on one line: string 0 as the languages it lists ("string 0: languages
// 0x0409"), any other as its text ("string 2: \"Loopback\""), a character outside ASCII as
// \uXXXX.
std::string DescribeString(std::uint8_t index, std::span<const std::uint8_t> bytes);

} // namespace descriptors

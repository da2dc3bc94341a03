// Walks the descriptors of a configuration descriptor set the way the bus and the USBD library
// must with bytes a device sent: within wTotalLength, stopping at a descriptor whose bLength is 0
// or that runs past the end, so that no walk loops or reads beyond the set.
#pragma once

#include <cstddef>
#include <cstdint>

#include "wdm/wdm.h"

namespace tk::usb {

// Calls `accept(descriptor, offset)` for each whole descriptor from `startOffset` on and returns
// the first one it accepts, or null.
template <class Accept>
const USB_COMMON_DESCRIPTOR* FindDescriptor(const USB_CONFIGURATION_DESCRIPTOR& configuration,
                                            std::size_t startOffset, Accept accept) {
  const auto* bytes = reinterpret_cast<const UCHAR*>(&configuration);
  const std::size_t total = configuration.wTotalLength;
  std::size_t offset = startOffset;
  while (offset + sizeof(USB_COMMON_DESCRIPTOR) <= total) {
    const UCHAR length = bytes[offset];
    if (length == 0 || offset + length > total)
      return nullptr;
    const auto* descriptor = reinterpret_cast<const USB_COMMON_DESCRIPTOR*>(bytes + offset);
    if (accept(*descriptor, offset))
      return descriptor;
    offset += length;
  }
  return nullptr;
}

// An interface or endpoint descriptor is only taken as one when it is long enough to be read
// as one.
inline bool IsInterface(const USB_COMMON_DESCRIPTOR& descriptor) {
  return descriptor.bDescriptorType == USB_INTERFACE_DESCRIPTOR_TYPE &&
         descriptor.bLength >= sizeof(USB_INTERFACE_DESCRIPTOR);
}

inline bool IsEndpoint(const USB_COMMON_DESCRIPTOR& descriptor) {
  return descriptor.bDescriptorType == USB_ENDPOINT_DESCRIPTOR_TYPE &&
         descriptor.bLength >= sizeof(USB_ENDPOINT_DESCRIPTOR);
}

} // namespace tk::usb

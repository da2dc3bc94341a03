// What a driver never received stays unreadable: under the address sanitizer, the bytes of a
// heap buffer (the pool is one) that a descriptor read did not fill are poisoned, so that a
// driver reading them faults at the read. A stack or static buffer's shadow is not the bus's to
// change, so those are left alone.
#pragma once

#include <cstdint>

namespace tk::usb {

void PoisonUnfilled(std::uint8_t* buffer, std::uint32_t filled, std::uint32_t length);
// Lifts the poison of an earlier read before the bus writes the buffer again.
void UnpoisonForWrite(std::uint8_t* buffer, std::uint32_t length);

} // namespace tk::usb

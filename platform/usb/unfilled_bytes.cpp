/*
 * Poisons the unfilled tail of a heap buffer and lifts that poison before the buffer is written
 * again. Both functions leave memory outside a single heap block untouched, and do nothing in a
 * build without TK_ASAN.
 */
#include "platform/usb/unfilled_bytes.h"

#include <cstddef>
#include <cstring>

#include "platform/verifier/address_sanitizer.h"

namespace tk::usb {
namespace {

#if defined(TK_ASAN)
// True when [buffer, buffer + length) lies inside one heap block.
bool InsideHeapBlock(std::uint8_t* buffer, std::uint32_t length) {
  char kind[16];
  void* region = nullptr;
  std::size_t regionSize = 0;
  const char* found = __asan_locate_address(buffer, kind, sizeof kind, &region, &regionSize);
  if (!found || std::strcmp(found, "heap") != 0)
    return false;
  const auto begin = reinterpret_cast<std::uintptr_t>(region);
  const auto address = reinterpret_cast<std::uintptr_t>(buffer);
  // The whole range has to fit: in a 64-byte block, offset 48 with length 16 passes and length 17
  // does not.
  return address >= begin && address + length <= begin + regionSize;
}
#endif

} // namespace

void PoisonUnfilled(std::uint8_t* buffer, std::uint32_t filled, std::uint32_t length) {
#if defined(TK_ASAN)
  // With 18 of 64 bytes filled, bytes 18 to 63 are poisoned; a completely filled buffer is left as
  // it is.
  if (filled < length && InsideHeapBlock(buffer, length))
    ASAN_POISON_MEMORY_REGION(buffer + filled, length - filled);
#else
  (void)buffer;
  (void)filled;
  (void)length;
#endif
}

void UnpoisonForWrite(std::uint8_t* buffer, std::uint32_t length) {
#if defined(TK_ASAN)
  // The poison test comes first, so the heap lookup is made only when there is something to lift.
  if (length != 0 && __asan_region_is_poisoned(buffer, length) && InsideHeapBlock(buffer, length))
    ASAN_UNPOISON_MEMORY_REGION(buffer, length);
#else
  (void)buffer;
  (void)length;
#endif
}

} // namespace tk::usb

#include "tools/page_buffer.h"

#include <cassert>
#include <cstdlib>
#include <cstring>

namespace tk::session {

PageBuffer::PageBuffer(std::size_t size, std::size_t pageOffset, std::uint8_t fill)
    : offset_(pageOffset), size_(size) {
  assert(pageOffset < kPageSize && "a buffer starts within its first page");
  // At least one byte, so that an empty buffer still has an address of its own.
  const std::size_t span = (pageOffset + size + 1 + kPageSize - 1) / kPageSize * kPageSize;
  memory_.reset(static_cast<std::uint8_t*>(std::aligned_alloc(kPageSize, span)));
  assert(memory_ && "the host has memory for an application buffer");
  std::memset(memory_.get(), fill, span);
}

void PageBuffer::Free::operator()(std::uint8_t* memory) const { std::free(memory); }

} // namespace tk::session

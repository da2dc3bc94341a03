// An application buffer whose place in its first page is chosen rather than left to the host's
// heap. The MDL that describes a buffer, and so the trace and the stages' page geometry, depend
// on that offset: choosing it keeps a seed's run the same in every process and every run of one
// process, and lets the seed vary it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace tk::session {

class PageBuffer {
public:
  static constexpr std::size_t kPageSize = 4096;

  // `size` bytes starting `pageOffset` (below kPageSize) bytes into a page, each set to `fill`.
  PageBuffer(std::size_t size, std::size_t pageOffset, std::uint8_t fill);

  std::uint8_t* data() { return memory_.get() + offset_; }
  std::size_t size() const { return size_; }
  std::span<std::uint8_t> bytes() { return {data(), size_}; }

private:
  struct Free {
    void operator()(std::uint8_t* memory) const;
  };

  std::unique_ptr<std::uint8_t[], Free> memory_;
  std::size_t offset_;
  std::size_t size_;
};

} // namespace tk::session

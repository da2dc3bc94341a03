#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/ex/lookaside.h"
#include "platform/rtl/address_map.h"

namespace tk {

class Machine;

enum class PoolKind : std::uint8_t { NonPaged, Paged };

// Accounting of one pool tag.
struct PoolTagUsage {
  std::uint32_t tag = 0;
  std::uint64_t blocks = 0;      // live now
  std::uint64_t bytes = 0;       // live now
  std::uint64_t peakBlocks = 0;
  std::uint64_t peakBytes = 0;
  std::uint64_t allocations = 0; // ever
};

// One live pool block and who asked for it.
struct PoolBlock {
  const void* address = nullptr;
  std::size_t size = 0;
  std::uint32_t tag = 0;
  PoolKind kind = PoolKind::NonPaged;
  std::uintptr_t caller = 0;     // return address into the allocating code
  std::uint64_t serial = 0;      // 1 for the machine's first allocation
  std::uint32_t contextId = 0;   // the context that allocated it
};

// The executive's pool: each block a host block of its own size, so that the sanitizer sees
// overruns, with accounting per tag and a record of every live block. A new block is filled with a
// pattern, never zeroed, so that code relying on zeroed pool shows up. A freed block is
// filled with another pattern and kept poisoned for a while (a quarantine) before it goes back:
// under the address sanitizer a use after free faults at once, and without it a write into a
// quarantined block or past a block's end is found when the block leaves quarantine or is freed
// (0xCC, 0xCD). The services (ExAllocatePoolWithTag, ...) check their IRQL rules and call this.
class Pool {
public:
  static constexpr unsigned char kFreshFill = 0x5A;
  static constexpr unsigned char kFreedFill = 0xDF;
  static constexpr std::size_t kQuarantineBlocks = 1024;
  // The machine's pool is this large: a bigger request fails as on exhaustion.
  static constexpr std::size_t kLargestBlock = std::size_t{1} << 28;

  explicit Pool(Machine& machine);
  ~Pool();

  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  void* Allocate(PoolKind kind, std::size_t size, std::uint32_t tag, std::uintptr_t caller);
  // Frees a block; bug checks a block freed twice (0xC4 0x13), an address that is no block
  // (0xC2), a tag that does not match the block's (0xC2 0x0A) when `expectedTag` is nonzero.
  // The kernel objects inside the block are forgotten (a timer still armed there bug checks).
  void Free(void* address, std::uint32_t expectedTag);

  const PoolBlock* FindBlock(const void* address) const;
  // "pool block #12 'Tolk'+0x10" for an address inside a live block, "freed pool block #12
  // 'Tolk'" inside one still in quarantine, else empty.
  std::string NameAddress(std::uintptr_t address) const;
  // Live blocks in order of allocation.
  std::vector<PoolBlock> LiveBlocks() const;
  // Live blocks whose allocating code lies in [begin, end): what a driver image still owns.
  std::vector<PoolBlock> LiveBlocksFrom(std::uintptr_t begin, std::uintptr_t end) const;
  // Every tag ever used, in tag order.
  std::vector<PoolTagUsage> UsageByTag() const;
  // One tag's accounting; all zero for a tag never used.
  PoolTagUsage Usage(std::uint32_t tag) const;
  std::uint64_t LiveBlockCount() const { return live_.size(); }
  std::uint64_t LiveBytes() const { return liveBytes_; }

  // The leak report: one line per live block, oldest first.
  std::string LeakReport() const;
  // POOL LEAKED AT UNLOAD (0xC4 0x62: name, blocks, bytes) when code in [begin, end) still
  // owns blocks; the PnP manager calls it when it unloads a driver image.
  void CheckUnload(std::uintptr_t begin, std::uintptr_t end, const char* driverName) const;
  // Bug checks 0x62 for any live block at machine teardown.
  void CheckAtTeardown() const;

  // Pages the paged pool out (true) or in: the scheduler calls it when the running context goes
  // to DISPATCH_LEVEL or above and back, as the platform's verifier pages pageable memory out
  // whenever the level is raised. Under the address sanitizer a paged-out block is poisoned,
  // so a touch at that level is reported at once with its stack; paging in makes the whole of
  // each live paged block addressable again.
  void SetPagedOut(bool pagedOut);

  // A tag's four characters, "Tolk", for reports.
  static std::string TagName(std::uint32_t tag);

private:
  struct Quarantined {
    unsigned char* memory;
    std::size_t size;
    std::uint32_t tag;
    std::uint64_t serial;
  };

  void Evict(const Quarantined& block);
  void CheckTrailer(const PoolBlock& block) const;

  Machine& machine_;
  // Blocks leaving quarantine wait here for a new block of their size; before the tables, so
  // that it outlasts the blocks they still hold.
  Lookaside blocks_;
  AddressMap<PoolBlock> live_;
  std::map<std::uint32_t, PoolTagUsage> tags_;
  std::deque<Quarantined> quarantine_;
  // The live paged blocks, few, for paging out and in.
  std::vector<std::pair<unsigned char*, std::size_t>> pagedBlocks_;
  bool pagedOut_ = false;
  AddressMap<std::uint32_t> quarantined_;
  std::uint64_t serial_ = 0;
  std::uint64_t liveBytes_ = 0;
};

} // namespace tk

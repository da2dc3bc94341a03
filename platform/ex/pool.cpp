/*
 * Hands out host blocks with a record for each live one, and checks them for misuse on the way
 * back. Allocate takes a block from blocks_, fills it and enters it in live_ and its tag's
 * accounting; Free moves it from live_ to the quarantine, and Evict verifies the oldest one there
 * before it returns to blocks_. An address is thus in live_ or in quarantined_, not both, which is
 * how Free tells a second free from a stray address. The reports read the same records, and the
 * checks rely on BugCheckF not returning.
 */
#include "platform/ex/pool.h"

#include <algorithm>
#include <cassert>
#include <cstdlib>
#include <cstring>

#include "platform/ke/scheduler.h"
#include "platform/machine/machine.h"
#include "platform/verifier/address_name.h"
#include "platform/verifier/bugcheck.h"
#include "platform/verifier/code_address.h"
#include "platform/verifier/address_sanitizer.h"
#include "platform/verifier/verifier.h"


namespace tk {
namespace {

// Without the sanitizer, a few bytes of pattern after each block reveal a write past its end
// when the block is freed; with it, the allocator's own redzones catch the write as it happens.
#if defined(TK_ASAN)
constexpr std::size_t kTrailer = 0;
#else
constexpr std::size_t kTrailer = 16;
#endif
constexpr unsigned char kTrailerFill = 0xFD;

void Poison(void* memory, std::size_t size) {
#if defined(TK_ASAN)
  ASAN_POISON_MEMORY_REGION(memory, size);
#else
  (void)memory;
  (void)size;
#endif
}

void Unpoison(void* memory, std::size_t size) {
#if defined(TK_ASAN)
  ASAN_UNPOISON_MEMORY_REGION(memory, size);
#else
  (void)memory;
  (void)size;
#endif
}

// Every byte is the first one's when the bytes equal themselves one place on: one memcmp, which
// the C library does a vector at a time, instead of a comparison per byte.
bool AllBytesAre(const unsigned char* memory, std::size_t size, unsigned char value) {
  // The size test comes first because memory[0] and size - 1 need at least one byte, and kTrailer
  // is 0 under the sanitizer. For the bytes FD FD 00 the first one matches, but FD FD against FD
  // 00, one place on, differs.
  return size == 0 || (memory[0] == value && std::memcmp(memory, memory + 1, size - 1) == 0);
}

// Under the sanitizer a block out of quarantine goes back to the host: the sanitizer's report of
// an overrun names the call that allocated the block, which for a block reused would be its
// first user's. Without it, the trailer check names the block's own allocator from the record,
// and the block waits for reuse.
#if defined(TK_ASAN)
constexpr Lookaside::Reuse kReuse = Lookaside::Reuse::Never;
#else
constexpr Lookaside::Reuse kReuse = Lookaside::Reuse::Kept;
#endif

} // namespace

Pool::Pool(Machine& machine) : machine_(machine), blocks_(kReuse) {}

Pool::~Pool() {
  // Leaks were reported by the teardown checks; the host gets its memory back.
  live_.ForEach([&](const void* address, const PoolBlock& block) {
    // Give files a block by its size, so each return adds the trailer that Allocate added.
    blocks_.Give(const_cast<void*>(address), block.size + kTrailer);
  });
  for (const Quarantined& block : quarantine_) {
    Unpoison(block.memory, block.size);
    blocks_.Give(block.memory, block.size + kTrailer);
  }
}

// The low byte is the first character: 0x6B576F49 gives 49 6F 57 6B, "IoWk". Bytes outside
// printable ASCII become '?', those from 0x80 up too, whether char is signed or not.
std::string Pool::TagName(std::uint32_t tag) {
  std::string name;
  for (int shift = 0; shift < 32; shift += 8) {
    auto character = static_cast<char>((tag >> shift) & 0xFF);
    name += character >= 0x20 && character < 0x7F ? character : '?';
  }
  return name;
}

void* Pool::Allocate(PoolKind kind, std::size_t size, std::uint32_t tag, std::uintptr_t caller) {
  assert(size > 0 && "the allocating service rejects zero-byte blocks");
  assert(size < kLargestBlock && "the allocating service fails requests beyond the pool's size");
  // With a 16-byte trailer a request for 100 bytes takes 116, the trailer in bytes 100 to 115. The
  // record and the accounting keep the 100 that the caller asked for.
  auto* memory = static_cast<unsigned char*>(blocks_.Take(size + kTrailer));
  std::memset(memory, kFreshFill, size);
  std::memset(memory + size, kTrailerFill, kTrailer);
  PoolBlock block;
  block.address = memory;
  block.size = size;
  block.tag = tag;
  block.kind = kind;
  block.caller = caller;
  block.serial = ++serial_;
  block.contextId = machine_.Scheduler().Current().Id();
  [[maybe_unused]] const bool added = live_.Insert(memory, block);
  assert(added && "the host hands out a live block once");
  liveBytes_ += size;
  if (kind == PoolKind::Paged) {
    assert(!pagedOut_ && "paged pool is allocated below DISPATCH_LEVEL only");
    pagedBlocks_.emplace_back(memory, size);
  }
  PoolTagUsage& usage = tags_[tag];
  usage.tag = tag;
  ++usage.blocks;
  usage.bytes += size;
  ++usage.allocations;
  // Peaks are taken after the counts rise. Free lowers just the live counts, so peaks and
  // allocations do not fall.
  usage.peakBlocks = std::max(usage.peakBlocks, usage.blocks);
  usage.peakBytes = std::max(usage.peakBytes, usage.bytes);
  return memory;
}

// The checks run while the block is still recorded as live and its contents are untouched; after
// them the records change and the freed pattern goes down.
void Pool::Free(void* address, std::uint32_t expectedTag) {
  const PoolBlock* found = live_.Find(address);
  if (found == nullptr) {
    if (const std::uint32_t* freedTag = quarantined_.Find(address))
      BugCheckF(bugcheck::kDriverVerifierDetectedViolation, violation::kDoubleFree,
                reinterpret_cast<std::uintptr_t>(address), *freedTag, 0,
                "a pool block of tag '%s' was freed a second time", TagName(*freedTag).c_str());
    BugCheckF(bugcheck::kBadPoolCaller, 0x46, reinterpret_cast<std::uintptr_t>(address), 0, 0,
              "freeing an address that is not the start of a pool block");
  }
  // A copy, since live_.Erase below ends the record that found points to, while its size, tag and
  // serial are still needed.
  const PoolBlock block = *found;
  // An expected tag of 0 means that the caller named none, and a block of any tag passes.
  if (expectedTag != 0 && expectedTag != block.tag)
    BugCheckF(bugcheck::kBadPoolCaller, 0x0A, reinterpret_cast<std::uintptr_t>(address), block.tag, expectedTag,
              "ExFreePoolWithTag with tag '%s' of a block allocated with tag '%s'", TagName(expectedTag).c_str(),
              TagName(block.tag).c_str());
  CheckTrailer(block);
  // Timers, DPCs and events inside the block die with it; one still in use is a fault.
  machine_.Verifier().Objects().ReleaseRange(address, block.size);
  live_.Erase(address);
  liveBytes_ -= block.size;
  // A block left in this list would be made addressable by the next page-in, although it should
  // wait poisoned in quarantine.
  if (block.kind == PoolKind::Paged)
    std::erase_if(pagedBlocks_, [&](const auto& paged) { return paged.first == address; });
  PoolTagUsage& usage = tags_[block.tag];
  --usage.blocks;
  usage.bytes -= block.size;

  auto* memory = static_cast<unsigned char*>(address);
  // Parts of a live block may be poisoned by whoever filled it (the hub poisons the bytes of a
  // descriptor read that the device never sent); the freed pattern goes over all of it.
  Unpoison(memory, block.size);
  std::memset(memory, kFreedFill, block.size);
  Poison(memory, block.size);
  quarantine_.push_back(Quarantined{memory, block.size, block.tag, block.serial});
  quarantined_.Insert(memory, block.tag);
  // The 1025th block pushes out the oldest, so at most 1024 stay after a call.
  if (quarantine_.size() > kQuarantineBlocks) {
    Quarantined oldest = quarantine_.front();
    quarantine_.pop_front();
    Evict(oldest);
  }
}

// Without the sanitizer Poison and Unpoison do nothing, and the one effect is on pagedOut_, which
// Allocate asserts on for paged blocks.
void Pool::SetPagedOut(bool pagedOut) {
  pagedOut_ = pagedOut;
  for (const auto& [memory, size] : pagedBlocks_) {
    if (pagedOut)
      Poison(memory, size);
    else
      Unpoison(memory, size);
  }
}

void Pool::CheckTrailer(const PoolBlock& block) const {
  const auto* end = static_cast<const unsigned char*>(block.address) + block.size;
  if (AllBytesAre(end, kTrailer, kTrailerFill))
    return;
  BugCheckF(bugcheck::kPageFaultBeyondEndOfAllocation, reinterpret_cast<std::uintptr_t>(block.address), block.size,
            block.tag, 0, "something wrote past the end of a %zu-byte pool block of tag '%s' (allocated by %s)",
            block.size, TagName(block.tag).c_str(), DescribeCodeAddress(block.caller).c_str());
}

void Pool::Evict(const Quarantined& block) {
  // From here a stale free of this address, unless it is handed out again, ends as kBadPoolCaller
  // and not as a double free.
  quarantined_.Erase(block.memory);
  // The check below reads the whole block, which the sanitizer would report while it is poisoned.
  Unpoison(block.memory, block.size);
  if (!AllBytesAre(block.memory, block.size, kFreedFill))
    BugCheckF(bugcheck::kPageFaultInFreedSpecialPool, reinterpret_cast<std::uintptr_t>(block.memory), block.size,
              block.tag, 0, "something wrote into a freed %zu-byte pool block of tag '%s'", block.size,
              TagName(block.tag).c_str());
  blocks_.Give(block.memory, block.size + kTrailer);
}

const PoolBlock* Pool::FindBlock(const void* address) const {
  return live_.Find(address);
}

std::string Pool::NameAddress(std::uintptr_t address) const {
  std::string name;
  live_.ForEach([&](const void* start, const PoolBlock& block) {
    const auto begin = reinterpret_cast<std::uintptr_t>(start);
    // The end is exclusive and leaves the trailer out: a 16-byte block at 0x1000 covers 0x1000 to
    // 0x100F. Live blocks do not overlap, so at most one sets the name.
    if (address >= begin && address < begin + block.size)
      name = AddressName("pool block #" + std::to_string(block.serial) + " '" + TagName(block.tag) + "'",
                         address - begin);
  });
  if (!name.empty())
    return name;
  for (const Quarantined& block : quarantine_) {
    const auto begin = reinterpret_cast<std::uintptr_t>(block.memory);
    if (address >= begin && address < begin + block.size)
      return AddressName("freed pool block #" + std::to_string(block.serial) + " '" +
                             TagName(block.tag) + "'",
                         address - begin);
  }
  return {};
}

std::vector<PoolBlock> Pool::LiveBlocks() const {
  std::vector<PoolBlock> blocks;
  blocks.reserve(live_.size());
  live_.ForEach([&](const void*, const PoolBlock& block) { blocks.push_back(block); });
  // Serials rise with each allocation, so this gives allocation order whatever order ForEach
  // visits in.
  std::sort(blocks.begin(), blocks.end(), [](const PoolBlock& a, const PoolBlock& b) { return a.serial < b.serial; });
  return blocks;
}

std::vector<PoolBlock> Pool::LiveBlocksFrom(std::uintptr_t begin, std::uintptr_t end) const {
  std::vector<PoolBlock> blocks = LiveBlocks();
  // The return address recorded at allocation decides who owns a block, not the context that ran.
  // The serial order survives the removal.
  std::erase_if(blocks, [begin, end](const PoolBlock& block) { return block.caller < begin || block.caller >= end; });
  return blocks;
}

std::vector<PoolTagUsage> Pool::UsageByTag() const {
  std::vector<PoolTagUsage> usage;
  // The map orders tags as numbers, not as text: "None" (0x656E6F4E) comes before "IoWk"
  // (0x6B576F49), since the last character is the high byte.
  for (const auto& [tag, entry] : tags_)
    usage.push_back(entry);
  return usage;
}

PoolTagUsage Pool::Usage(std::uint32_t tag) const {
  // A lookup with [] would add an entry for a tag never used, and a const method cannot call it.
  auto found = tags_.find(tag);
  if (found != tags_.end())
    return found->second;
  PoolTagUsage none;
  none.tag = tag;
  return none;
}

namespace {

std::string LeakLines(const std::vector<PoolBlock>& blocks) {
  std::string report;
  for (const PoolBlock& block : blocks) {
    // Holds just the bounded part: two 20-digit numbers and "non-paged" make 82 characters and the
    // terminator. The caller's description has no fixed length and is appended to the string
    // instead.
    char line[96];
    std::snprintf(line, sizeof line, "  block #%llu: %zu bytes of %s pool, tag '",
                  static_cast<unsigned long long>(block.serial), block.size,
                  block.kind == PoolKind::Paged ? "paged" : "non-paged");
    report += line + Pool::TagName(block.tag) + "', allocated by " + DescribeCodeAddress(block.caller) + "\n";
  }
  return report;
}

std::uint64_t BytesOf(const std::vector<PoolBlock>& blocks) {
  std::uint64_t bytes = 0;
  for (const PoolBlock& block : blocks)
    bytes += block.size;
  return bytes;
}

} // namespace

std::string Pool::LeakReport() const { return LeakLines(LiveBlocks()); }

void Pool::CheckUnload(std::uintptr_t begin, std::uintptr_t end, const char* driverName) const {
  std::vector<PoolBlock> blocks = LiveBlocksFrom(begin, end);
  if (blocks.empty())
    return;
  BugCheckF(bugcheck::kDriverVerifierDetectedViolation, violation::kPoolLeakedAtUnload,
            reinterpret_cast<std::uintptr_t>(driverName), blocks.size(), BytesOf(blocks),
            "%s was unloaded with %zu pool blocks not freed:\n%s", driverName, blocks.size(),
            LeakLines(blocks).c_str());
}

void Pool::CheckAtTeardown() const {
  if (live_.empty())
    return;
  std::vector<PoolBlock> blocks = LiveBlocks();
  // The parameter after the violation code is 0 where CheckUnload passes a driver's name: here
  // blocks count whoever allocated them.
  BugCheckF(bugcheck::kDriverVerifierDetectedViolation, violation::kPoolLeakedAtUnload, 0, blocks.size(),
            BytesOf(blocks), "the machine was torn down with %zu pool blocks not freed:\n%s", blocks.size(),
            LeakLines(blocks).c_str());
}

} // namespace tk

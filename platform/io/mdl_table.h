#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/ex/lookaside.h"
#include "platform/rtl/address_map.h"
#include "wdm/wdm.h"
#include "wdm/io.h"

namespace tk {

// The page frame numbers that follow an MDL's header. This kernel runs in one flat address
// space, so a page's frame number is simply its address shifted by PAGE_SHIFT.
inline ULONG_PTR* MdlPages(PMDL mdl) { return reinterpret_cast<ULONG_PTR*>(mdl + 1); }

inline PVOID PageAlign(PVOID address) {
  return reinterpret_cast<PVOID>(reinterpret_cast<ULONG_PTR>(address) & ~ULONG_PTR(PAGE_SIZE - 1));
}
inline ULONG ByteOffsetInPage(PVOID address) {
  return static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(address) & (PAGE_SIZE - 1));
}
// Pages that `length` bytes from `address` touch.
inline ULONG SpanPages(PVOID address, ULONG length) {
  return static_cast<ULONG>((ByteOffsetInPage(address) + static_cast<ULONG_PTR>(length) +
                             PAGE_SIZE - 1) >> PAGE_SHIFT);
}

// Who frees an MDL: the driver that allocated it, or the I/O manager, which allocated it for a
// request of its own (an application's buffer) and frees it itself when the request completes.
enum class MdlOwner : std::uint8_t { Driver, IoManager };

struct MdlRecord {
  std::uint32_t id = 0;
  ULONG pageCapacity = 0;
  MdlOwner owner = MdlOwner::Driver;
};

// Every MDL that IoAllocateMdl or the I/O manager itself allocated, and the system mappings of
// partial MDLs that were lost because nobody unmapped them. An MDL's block is one of the table's
// lookaside, of exactly its size, so that the sanitizer still sees a write past its last page.
class MdlTable {
public:
  MdlTable() = default;
  ~MdlTable();

  MdlTable(const MdlTable&) = delete;
  MdlTable& operator=(const MdlTable&) = delete;

  // An MDL for `length` bytes at `address`, as MmInitializeMdl leaves it: no flags, no pages.
  PMDL Allocate(PVOID address, ULONG length, MdlOwner owner);
  MdlRecord* Find(const MDL* mdl);
  void Free(PMDL mdl);

  // What MmProbeAndLockPages does for the caller's buffer: frame numbers filled, pages locked.
  static void LockPages(PMDL mdl);

  // A partial MDL's system mapping that can no longer be unmapped.
  void CountLostMapping() { ++lostMappings_; }
  std::uint64_t LostMappings() const { return lostMappings_; }

  // MDLs not freed, in order of allocation.
  std::vector<std::pair<const MDL*, MdlRecord>> Live() const;

private:
  // First, so that it outlasts the MDLs the table still holds.
  Lookaside blocks_;
  std::uint32_t nextId_ = 1;
  std::uint64_t lostMappings_ = 0;
  AddressMap<MdlRecord> live_;
};

} // namespace tk

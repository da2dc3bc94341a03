/*
 * Owns the memory of the MDLs and keeps a record of each live one, keyed by its address. Allocate
 * sizes a block for the pages a buffer touches, and Free and the destructor use the recorded
 * capacity to hand back the same size.
 */
#include "platform/io/mdl_table.h"

#include <algorithm>
#include <cassert>
#include <cstring>

namespace tk {
namespace {

std::size_t BlockSize(ULONG pages) { return sizeof(MDL) + pages * sizeof(ULONG_PTR); }

} // namespace

MdlTable::~MdlTable() {
  live_.ForEach([&](const void* mdl, const MdlRecord& record) {
    blocks_.Give(const_cast<void*>(mdl), BlockSize(record.pageCapacity));
  });
}

PMDL MdlTable::Allocate(PVOID address, ULONG length, MdlOwner owner) {
  ULONG pages = SpanPages(address, length);
  std::size_t size = BlockSize(pages);
  auto* mdl = static_cast<PMDL>(blocks_.Take(size));
  // Clears flags, Next and the frame numbers, whatever the block held before.
  std::memset(mdl, 0, size);
  mdl->Size = static_cast<CSHORT>(size);
  mdl->StartVa = PageAlign(address);
  mdl->ByteOffset = ByteOffsetInPage(address);
  mdl->ByteCount = length;
  [[maybe_unused]] const bool added = live_.Insert(mdl, MdlRecord{nextId_++, pages, owner});
  assert(added && "a new MDL is at an address of its own");
  return mdl;
}

MdlRecord* MdlTable::Find(const MDL* mdl) {
  return live_.Find(mdl);
}

void MdlTable::Free(PMDL mdl) {
  const MdlRecord* record = live_.Find(mdl);
  assert(record != nullptr && "freeing an MDL the table does not hold");
  // Sized from the record, since IoBuildPartialMdl may have rewritten the MDL's own byte count and
  // offset. It is read before Erase, which ends the record's life.
  const std::size_t size = BlockSize(record->pageCapacity);
  live_.Erase(mdl);
  blocks_.Give(mdl, size);
}

void MdlTable::LockPages(PMDL mdl) {
  ULONG pages = SpanPages(MmGetMdlVirtualAddress(mdl), mdl->ByteCount);
  // With 4096-byte pages a StartVa of 0x7000 gives frame 7, then 8, 9 and so on.
  ULONG_PTR firstFrame = reinterpret_cast<ULONG_PTR>(mdl->StartVa) >> PAGE_SHIFT;
  for (ULONG page = 0; page < pages; ++page)
    MdlPages(mdl)[page] = firstFrame + page;
  mdl->MdlFlags |= MDL_PAGES_LOCKED;
}

std::vector<std::pair<const MDL*, MdlRecord>> MdlTable::Live() const {
  std::vector<std::pair<const MDL*, MdlRecord>> records;
  records.reserve(live_.size());
  live_.ForEach([&](const void* mdl, const MdlRecord& record) {
    records.emplace_back(static_cast<const MDL*>(mdl), record);
  });
  // Ids rise with each allocation, so sorting on them gives an order that does not depend on
  // addresses.
  std::sort(records.begin(), records.end(),
            [](const auto& a, const auto& b) { return a.second.id < b.second.id; });
  return records;
}

} // namespace tk

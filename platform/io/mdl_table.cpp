#include "platform/io/mdl_table.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <new>

namespace tk {
namespace {
constexpr std::size_t kAlignment = 16;
} // namespace

MdlTable::~MdlTable() {
  for (auto& [mdl, record] : live_)
    ::operator delete(const_cast<MDL*>(mdl), std::align_val_t(kAlignment));
}

PMDL MdlTable::Allocate(PVOID address, ULONG length, MdlOwner owner) {
  ULONG pages = SpanPages(address, length);
  std::size_t size = sizeof(MDL) + pages * sizeof(ULONG_PTR);
  auto* mdl = static_cast<PMDL>(::operator new(size, std::align_val_t(kAlignment)));
  std::memset(mdl, 0, size);
  mdl->Size = static_cast<CSHORT>(size);
  mdl->StartVa = PageAlign(address);
  mdl->ByteOffset = ByteOffsetInPage(address);
  mdl->ByteCount = length;
  live_.emplace(mdl, MdlRecord{nextId_++, pages, owner});
  return mdl;
}

MdlRecord* MdlTable::Find(const MDL* mdl) {
  auto found = live_.find(mdl);
  return found == live_.end() ? nullptr : &found->second;
}

void MdlTable::Free(PMDL mdl) {
  std::size_t erased = live_.erase(mdl);
  assert(erased == 1 && "freeing an MDL the table does not hold");
  (void)erased;
  ::operator delete(mdl, std::align_val_t(kAlignment));
}

void MdlTable::LockPages(PMDL mdl) {
  ULONG pages = SpanPages(MmGetMdlVirtualAddress(mdl), mdl->ByteCount);
  ULONG_PTR firstFrame = reinterpret_cast<ULONG_PTR>(mdl->StartVa) >> PAGE_SHIFT;
  for (ULONG page = 0; page < pages; ++page)
    MdlPages(mdl)[page] = firstFrame + page;
  mdl->MdlFlags |= MDL_PAGES_LOCKED;
}

std::vector<std::pair<const MDL*, MdlRecord>> MdlTable::Live() const {
  std::vector<std::pair<const MDL*, MdlRecord>> records(live_.begin(), live_.end());
  std::sort(records.begin(), records.end(),
            [](const auto& a, const auto& b) { return a.second.id < b.second.id; });
  return records;
}

} // namespace tk

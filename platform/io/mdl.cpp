/*
 * Implements the driver-facing calls that allocate, free, slice, map and unmap MDLs. Each call
 * notes the service, checks the IRQL and, except when allocating, looks the MDL up in the I/O
 * manager's MdlTable before touching its fields. A partial MDL goes through allocation,
 * IoBuildPartialMdl, mapping, then unmapping or freeing. The state shared between these steps is
 * the MdlFlags word and the table's record of how many pages the block has room for.
 */
#include <cassert>

#include "platform/ex/fault.h"
#include "platform/io/io_manager.h"
#include "platform/io/io_rules.h"
#include "platform/ke/trace.h"
#include "platform/machine/machine.h"
#include "platform/verifier/verifier.h"

namespace tk {
namespace {

// Turns a driver's pointer into the table's record, so a stale or foreign pointer is reported
// before anything reads through it. The reference returned at the end relies on IoViolation not
// coming back.
MdlRecord& RequireMdl(MdlTable& table, PMDL mdl, const char* service) {
  MdlRecord* record = table.Find(mdl);
  if (record == nullptr) {
    IoViolation(io_violation::kUnknownMdl, reinterpret_cast<std::uintptr_t>(mdl), 0, 0,
                "%s of memory that is no MDL allocated by IoAllocateMdl", service);
  }
  return *record;
}

} // namespace
} // namespace tk

extern "C" PMDL NTAPI IoAllocateMdl(PVOID VirtualAddress, ULONG Length, BOOLEAN SecondaryBuffer,
                                    BOOLEAN ChargeQuota, PIRP Irp) {
  tk::EnterService("IoAllocateMdl");
  tk::RequireIrqlAtMost("IoAllocateMdl", tk::kDispatchLevel);
  if (ChargeQuota)
    tk::BugCheckF(tk::bugcheck::kDriverVerifierDetectedViolation, tk::violation::kMdlChargesQuota,
                  reinterpret_cast<std::uintptr_t>(VirtualAddress), Length, 0,
                  "IoAllocateMdl with ChargeQuota TRUE: the parameter is reserved for the system, "
                  "drivers pass FALSE");
  // Taken here rather than in a helper, so that it is the address in the code that called
  // IoAllocateMdl.
  auto caller = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  // The simulated failure comes after the argument checks, so misuse is reported even when the
  // call would fail. Nothing has been allocated yet, so there is nothing to undo.
  if (tk::CurrentMachine().Faults().ShouldFail(tk::FaultSite::IoAllocateMdl, caller))
    return nullptr;
  tk::MdlTable& table = tk::CurrentIoManager().Mdls();
  PMDL mdl = table.Allocate(VirtualAddress, Length, tk::MdlOwner::Driver);
  // The page count depends on the offset as well as the length: with 4096-byte pages, 512 bytes at
  // offset 3840 touch 2 pages.
  tk::TraceF("MDL #%u: %u bytes at page offset %u, %u pages", table.Find(mdl)->id, Length,
             mdl->ByteOffset, tk::SpanPages(VirtualAddress, Length));
  // Without an IRP the MDL is linked nowhere, and SecondaryBuffer has no effect.
  if (Irp == nullptr)
    return mdl;
  // A primary buffer replaces the IRP's pointer. A chain that was there is neither freed nor
  // appended, and its MDLs stay in the table.
  if (!SecondaryBuffer) {
    Irp->MdlAddress = mdl;
    return mdl;
  }
  // Walking the links rather than the MDLs makes the empty chain no special case: with MdlAddress
  // null the new MDL becomes the head, and with A then B it lands in B's Next. Allocate zeroes the
  // block, so the new tail already ends the chain.
  PMDL* link = &Irp->MdlAddress;
  while (*link != nullptr)
    link = &(*link)->Next;
  *link = mdl;
  return mdl;
}

// Releases just the one MDL: Next is not followed, and an IRP that points to it is not changed.
extern "C" VOID NTAPI IoFreeMdl(PMDL Mdl) {
  tk::EnterService("IoFreeMdl");
  tk::RequireIrqlAtMost("IoFreeMdl", tk::kDispatchLevel);
  tk::MdlTable& table = tk::CurrentIoManager().Mdls();
  // Called for its check alone, because MdlTable::Free merely asserts that the MDL is known.
  tk::RequireMdl(table, Mdl, "IoFreeMdl");
  // A mapped partial MDL is unmapped on the way, as MmPrepareMdlForReuse would.
  table.Free(Mdl);
}

extern "C" VOID NTAPI IoBuildPartialMdl(PMDL SourceMdl, PMDL TargetMdl, PVOID VirtualAddress,
                                        ULONG Length) {
  tk::EnterService("IoBuildPartialMdl");
  tk::RequireIrqlAtMost("IoBuildPartialMdl", tk::kDispatchLevel);
  tk::MdlTable& table = tk::CurrentIoManager().Mdls();
  tk::RequireMdl(table, SourceMdl, "IoBuildPartialMdl");
  tk::MdlRecord& target = tk::RequireMdl(table, TargetMdl, "IoBuildPartialMdl");

  auto sourceStart = reinterpret_cast<ULONG_PTR>(MmGetMdlVirtualAddress(SourceMdl));
  auto start = reinterpret_cast<ULONG_PTR>(VirtualAddress);
  // A zero length means the rest of the source: for a source of 0x3000 bytes at 0x1000, a start of
  // 0x2800 gives 0x1800 bytes. A start below the source is left for the range check that follows.
  if (start >= sourceStart && Length == 0)
    Length = static_cast<ULONG>(sourceStart + SourceMdl->ByteCount - start);
  if (start < sourceStart || start + Length > sourceStart + SourceMdl->ByteCount) {
    tk::IoViolation(tk::io_violation::kPartialMdlOutsideSource,
                    reinterpret_cast<std::uintptr_t>(SourceMdl),
                    reinterpret_cast<std::uintptr_t>(VirtualAddress), Length,
                    "IoBuildPartialMdl of %u bytes at offset %ld of a source MDL of %u bytes",
                    Length, static_cast<long>(start - sourceStart), SourceMdl->ByteCount);
  }
  ULONG pages = tk::SpanPages(VirtualAddress, Length);
  // Capacity was fixed when the target was allocated, from its own address and length. A target
  // made for 0x1000 page-aligned bytes has room for 1 page, yet the same length at page offset
  // 0x800 needs 2.
  if (pages > target.pageCapacity) {
    tk::IoViolation(tk::io_violation::kMdlTooSmall, reinterpret_cast<std::uintptr_t>(TargetMdl),
                    pages, target.pageCapacity,
                    "IoBuildPartialMdl of %u pages into MDL #%u, which has room for %u",
                    pages, target.id, target.pageCapacity);
  }
  // Rebuilding a partial MDL that is still mapped loses that mapping for good.
  if ((TargetMdl->MdlFlags & MDL_PARTIAL_HAS_BEEN_MAPPED) != 0)
    table.CountLostMapping();

  // Of the target's old flags only the fixed-size one survives, so the mapped bits vanish here,
  // and a lost mapping has to be counted before this assignment. The source's locked bit is not
  // inherited; MDL_PARTIAL by itself satisfies the mapping check.
  TargetMdl->MdlFlags = static_cast<CSHORT>(
      (TargetMdl->MdlFlags & MDL_ALLOCATED_FIXED_SIZE) | MDL_PARTIAL |
      (SourceMdl->MdlFlags & (MDL_SOURCE_IS_NONPAGED_POOL | MDL_IO_SPACE)));
  TargetMdl->Process = SourceMdl->Process;
  TargetMdl->StartVa = tk::PageAlign(VirtualAddress);
  TargetMdl->ByteOffset = tk::ByteOffsetInPage(VirtualAddress);
  TargetMdl->ByteCount = Length;
  // A nonpaged source carries a system address already, so the target gets the same address moved
  // on by its distance into the source.
  if ((SourceMdl->MdlFlags & MDL_SOURCE_IS_NONPAGED_POOL) != 0)
    TargetMdl->MappedSystemVa = static_cast<PCHAR>(SourceMdl->MappedSystemVa) + (start - sourceStart);
  // Index of the target's first page within the source: StartVa 0x3000 against 0x1000 gives 2 with
  // 4096-byte pages.
  ULONG firstPage = static_cast<ULONG>((reinterpret_cast<ULONG_PTR>(TargetMdl->StartVa) -
                                        reinterpret_cast<ULONG_PTR>(SourceMdl->StartVa)) >>
                                       PAGE_SHIFT);
  // Frame numbers are copied, not shared, so the source's must be filled in before this call and
  // later changes to them do not reach the target.
  for (ULONG page = 0; page < pages; ++page)
    tk::MdlPages(TargetMdl)[page] = tk::MdlPages(SourceMdl)[firstPage + page];
  tk::TraceF("MDL #%u: partial, %u bytes at page offset %u, %u pages", target.id, Length,
             TargetMdl->ByteOffset, pages);
}

// One flat address space: the system address of a locked range is the range itself.
extern "C" PVOID NTAPI MmMapLockedPagesSpecifyCache(PMDL MemoryDescriptorList,
                                                    KPROCESSOR_MODE AccessMode,
                                                    MEMORY_CACHING_TYPE CacheType,
                                                    PVOID BaseAddress, ULONG BugCheckOnFailure,
                                                    MM_PAGE_PRIORITY Priority) {
  (void)AccessMode;
  (void)CacheType;
  (void)BaseAddress;
  (void)BugCheckOnFailure;
  (void)Priority;
  tk::EnterService("MmMapLockedPagesSpecifyCache");
  tk::RequireIrqlAtMost("MmMapLockedPagesSpecifyCache", tk::kDispatchLevel);
  PMDL mdl = MemoryDescriptorList;
  tk::MdlRecord& record = tk::RequireMdl(tk::CurrentIoManager().Mdls(), mdl,
                                         "MmMapLockedPagesSpecifyCache");
  // One of the three flags is enough: locked pages, nonpaged pool, or a partial MDL built from
  // another.
  if ((mdl->MdlFlags & (MDL_PAGES_LOCKED | MDL_SOURCE_IS_NONPAGED_POOL | MDL_PARTIAL)) == 0) {
    tk::IoViolation(tk::io_violation::kMapOfUnlockedMdl, reinterpret_cast<std::uintptr_t>(mdl), 0,
                    0, "MmMapLockedPagesSpecifyCache of MDL #%u, whose pages are not locked",
                    record.id);
  }
  mdl->MappedSystemVa = MmGetMdlVirtualAddress(mdl);
  mdl->MdlFlags |= MDL_MAPPED_TO_SYSTEM_VA;
  // Marks what IoBuildPartialMdl looks for when it decides whether rebuilding this MDL loses a
  // mapping.
  if ((mdl->MdlFlags & MDL_PARTIAL) != 0)
    mdl->MdlFlags |= MDL_PARTIAL_HAS_BEEN_MAPPED;
  tk::TraceF("MDL #%u mapped", record.id);
  return mdl->MappedSystemVa;
}

extern "C" VOID NTAPI MmUnmapLockedPages(PVOID BaseAddress, PMDL MemoryDescriptorList) {
  tk::EnterService("MmUnmapLockedPages");
  tk::RequireIrqlAtMost("MmUnmapLockedPages", tk::kDispatchLevel);
  PMDL mdl = MemoryDescriptorList;
  tk::MdlRecord& record = tk::RequireMdl(tk::CurrentIoManager().Mdls(), mdl, "MmUnmapLockedPages");
  // The flag is tested first because MappedSystemVa keeps its old value after an unmap; a second
  // unmap at the same address is therefore still caught.
  if ((mdl->MdlFlags & MDL_MAPPED_TO_SYSTEM_VA) == 0 || BaseAddress != mdl->MappedSystemVa) {
    tk::IoViolation(tk::io_violation::kUnmapOfUnmappedMdl, reinterpret_cast<std::uintptr_t>(mdl),
                    reinterpret_cast<std::uintptr_t>(BaseAddress), 0,
                    "MmUnmapLockedPages of MDL #%u at an address it is not mapped at", record.id);
  }
  // Both bits go together; were the partial one left set, the next rebuild would count a mapping
  // as lost.
  mdl->MdlFlags &= ~(MDL_MAPPED_TO_SYSTEM_VA | MDL_PARTIAL_HAS_BEEN_MAPPED);
  tk::TraceF("MDL #%u unmapped", record.id);
}

// MDLs with the geometry of real pages: an unaligned buffer spans the pages it touches, a
// partial MDL describes a sub-range with the source's frame numbers, and a partial MDL that is
// mapped carries MDL_PARTIAL_HAS_BEEN_MAPPED until it is prepared for reuse.

#include <cstdint>

#include <gtest/gtest.h>

#include "platform/ex/fault.h"
#include "platform/io/io_manager.h"
#include "platform/io/io_rules.h"
#include "platform/machine/machine.h"
#include "tests/support/expect.h"

namespace tk::test {
namespace {

// Builds MDLs over one static, page-aligned buffer and checks their fields against plain page
// arithmetic. The usual path is a locked source MDL, a second MDL allocated with enough room,
// IoBuildPartialMdl to describe a piece of the source, and a mapping that must be undone with
// MmPrepareMdlForReuse before the next build. The remaining tests cover chaining to a request,
// planned failures, and steps left out or misordered, which end in a bug check during the run or,
// for a lost mapping, at teardown.
constexpr ULONG kPage = PAGE_SIZE;

// Six pages, page aligned, so that offsets into it have known page geometry.
struct Pages {
  alignas(PAGE_SIZE) unsigned char bytes[6 * PAGE_SIZE];
};

// The buffer is static, so each call gives the same address and expected values can be worked out
// from offsets alone.
Pages& Buffer() {
  static Pages pages;
  return pages;
}

// Gives a source MDL whose pages count as locked, which mapping requires. The caller frees it with
// IoFreeMdl.
PMDL LockedMdl(void* address, ULONG length) {
  PMDL mdl = IoAllocateMdl(address, length, FALSE, FALSE, nullptr);
  MdlTable::LockPages(mdl); // as MmProbeAndLockPages leaves an application's buffer
  return mdl;
}

// The expected byte offset is the sum of the two offsets modulo the page size, and the page count
// follows from that offset plus the byte count.
struct PartialCase {
  const char* name;
  ULONG sourceOffset; // into the six pages
  ULONG sourceLength;
  ULONG partialOffset; // into the source range
  ULONG partialLength; // 0: the rest of the source
  ULONG expectedByteOffset;
  ULONG expectedByteCount;
  ULONG expectedPages;
};

// For SecondStageOfUnalignedBuffer, 4095 + 8192 = 12287, which is page 2 at offset 4095; 4000
// bytes from there reach into page 3, so two pages. For ZeroLengthMeansTheRest, 8192 - 4096 leaves
// 4096 bytes, and starting at offset 300 they touch two pages.
const PartialCase kPartials[] = {
    {"AlignedWholePage", 0, 4 * kPage, kPage, kPage, 0, kPage, 1},
    {"UnalignedStartSpansTwoPages", 100, 3 * kPage, 0, kPage, 100, kPage, 2},
    {"StageInsideOnePage", 100, 3 * kPage, 200, 1000, 300, 1000, 1},
    {"StageCrossingPageBoundary", 4000, 2 * kPage, 0, 200, 4000, 200, 2},
    {"SecondStageOfUnalignedBuffer", 4095, 3 * kPage, 8192, 4000, 4095, 4000, 2},
    {"ZeroLengthMeansTheRest", 300, 2 * kPage, 4096, 0, 300, 4096, 2},
    {"SingleByteAtPageEnd", 0, 2 * kPage, kPage - 1, 1, kPage - 1, 1, 1},
};

void PrintTo(const PartialCase& c, std::ostream* os) { *os << c.name; }

class PartialMdl : public ::testing::TestWithParam<PartialCase> {};

TEST_P(PartialMdl, DescribesTheSubRangeWithTheSourcesPages) {
  const PartialCase& c = GetParam();
  Machine machine;
  RunResult result = machine.Run([&] {
    unsigned char* base = Buffer().bytes;
    PMDL source = LockedMdl(base + c.sourceOffset, c.sourceLength);
    // The division drops the remainder before the multiplication, which rounds the offset down to
    // its page: 4095 gives 0, 4100 would give 4096.
    EXPECT_EQ(source->StartVa, base + c.sourceOffset / kPage * kPage);
    EXPECT_EQ(source->ByteOffset, c.sourceOffset % kPage);
    EXPECT_EQ(source->ByteCount, c.sourceLength);

    // Allocated for the whole source range, so it has room for the frame numbers of any piece of
    // it.
    PMDL partial = IoAllocateMdl(base + c.sourceOffset, c.sourceLength, FALSE, FALSE, nullptr);
    unsigned char* start = base + c.sourceOffset + c.partialOffset;
    IoBuildPartialMdl(source, partial, start, c.partialLength);
    EXPECT_NE(partial->MdlFlags & MDL_PARTIAL, 0);
    EXPECT_EQ(partial->StartVa, base + (c.sourceOffset + c.partialOffset) / kPage * kPage);
    EXPECT_EQ(partial->ByteOffset, c.expectedByteOffset);
    EXPECT_EQ(partial->ByteCount, c.expectedByteCount);
    EXPECT_EQ(MmGetMdlVirtualAddress(partial), start);
    EXPECT_EQ(SpanPages(start, partial->ByteCount), c.expectedPages);
    // Index of the source page where the piece begins. For offsets 4095 and 8192 it is 12287 /
    // 4096 = 2, so pages 0 and 1 of the partial must equal pages 2 and 3 of the source.
    ULONG firstSourcePage = (c.sourceOffset % kPage + c.partialOffset) / kPage;
    for (ULONG page = 0; page < c.expectedPages; ++page)
      EXPECT_EQ(MdlPages(partial)[page], MdlPages(source)[firstSourcePage + page]) << "page " << page;

    // Mapped, it carries the flag and its system address until it is prepared for reuse.
    void* system = MmGetSystemAddressForMdlSafe(partial, NormalPagePriority);
    // On this machine the system address of the mapping equals the buffer's own address.
    EXPECT_EQ(system, start);
    EXPECT_EQ(partial->MappedSystemVa, start);
    EXPECT_NE(partial->MdlFlags & MDL_PARTIAL_HAS_BEEN_MAPPED, 0);
    // A second request for the address hands back the existing mapping.
    EXPECT_EQ(MmGetSystemAddressForMdlSafe(partial, NormalPagePriority), system);
    // Needed before the MDL is built again: the rebuild below would otherwise lose the mapping,
    // and teardown would report it as leaked.
    MmPrepareMdlForReuse(partial);
    EXPECT_EQ(partial->MdlFlags & (MDL_PARTIAL_HAS_BEEN_MAPPED | MDL_MAPPED_TO_SYSTEM_VA), 0);
    IoBuildPartialMdl(source, partial, base + c.sourceOffset, 1);
    IoFreeMdl(partial);
    IoFreeMdl(source);
  });
  EXPECT_TRUE(RanToCompletion(result));
  EXPECT_TRUE(RanToCompletion(machine.TearDown()));
}

INSTANTIATE_TEST_SUITE_P(Io, PartialMdl, ::testing::ValuesIn(kPartials),
                         [](const auto& info) { return std::string(info.param.name); });

// The fourth MDL field of interest is the link: a FALSE secondary flag puts the MDL in the request
// itself, and TRUE appends it to the end of the chain already there.
TEST(IoMdl, AllocateWithRequestChainsPrimaryAndSecondary) {
  Machine machine;
  RunResult result = machine.Run([&] {
    unsigned char* base = Buffer().bytes;
    PIRP irp = IoAllocateIrp(1, FALSE);
    PMDL primary = IoAllocateMdl(base, 10, FALSE, FALSE, irp);
    PMDL secondary = IoAllocateMdl(base + 10, 10, TRUE, FALSE, irp);
    PMDL third = IoAllocateMdl(base + 20, 10, TRUE, FALSE, irp);
    EXPECT_EQ(irp->MdlAddress, primary);
    EXPECT_EQ(primary->Next, secondary);
    EXPECT_EQ(secondary->Next, third);
    // Ten bytes from a page-aligned address touch one page, so the header is followed by a single
    // frame number.
    EXPECT_EQ(primary->Size, static_cast<CSHORT>(sizeof(MDL) + sizeof(ULONG_PTR)));
    // The request is never sent, so no completion cleans up after it; the test frees the MDLs and
    // then the request.
    IoFreeMdl(third);
    IoFreeMdl(secondary);
    IoFreeMdl(primary);
    IoFreeIrp(irp);
  });
  EXPECT_TRUE(RanToCompletion(result));
  EXPECT_TRUE(RanToCompletion(machine.TearDown()));
}

TEST(IoMdl, FaultPlanMakesAllocationFail) {
  Machine machine;
  // Just the first allocation fails; the second shows that the plan does not affect later ones.
  machine.Faults().FailNth(FaultSite::IoAllocateMdl, 1);
  RunResult result = machine.Run([&] {
    EXPECT_EQ(IoAllocateMdl(Buffer().bytes, 10, FALSE, FALSE, nullptr), nullptr);
    PMDL second = IoAllocateMdl(Buffer().bytes, 10, FALSE, FALSE, nullptr);
    EXPECT_NE(second, nullptr);
    IoFreeMdl(second);
  });
  EXPECT_TRUE(RanToCompletion(result));
  EXPECT_TRUE(RanToCompletion(machine.TearDown()));
}

// Misuse that the platform does not survive either: each stops the run or the teardown.
TEST(IoMdl, PartialOutsideItsSourceBugChecks) {
  Machine machine;
  RunResult result = machine.Run([&] {
    PMDL source = LockedMdl(Buffer().bytes + 100, 1000);
    PMDL partial = IoAllocateMdl(Buffer().bytes, 2 * kPage, FALSE, FALSE, nullptr);
    // The source covers bytes 100 to 1099 and the piece asks for 1000 to 1199, so it runs 100
    // bytes past the end. The target has room for two pages, which leaves the range as the one
    // thing wrong.
    IoBuildPartialMdl(source, partial, Buffer().bytes + 1000, 200);
  });
  EXPECT_TRUE(BugCheckWas(result, 0xC9, io_violation::kPartialMdlOutsideSource));
}

TEST(IoMdl, PartialIntoTooSmallMdlBugChecks) {
  Machine machine;
  RunResult result = machine.Run([&] {
    PMDL source = LockedMdl(Buffer().bytes, 3 * kPage);
    PMDL partial = IoAllocateMdl(Buffer().bytes, 10, FALSE, FALSE, nullptr);
    // Here the range lies within the source, but 100 + 8192 bytes touch three pages and the target
    // was allocated for one.
    IoBuildPartialMdl(source, partial, Buffer().bytes + 100, 2 * kPage);
  });
  EXPECT_TRUE(BugCheckWas(result, 0xC9, io_violation::kMdlTooSmall));
}

TEST(IoMdl, RebuildingAMappedPartialLosesTheMappingAndTeardownSaysSo) {
  Machine machine;
  RunResult result = machine.Run([&] {
    PMDL source = LockedMdl(Buffer().bytes, 2 * kPage);
    PMDL partial = IoAllocateMdl(Buffer().bytes, 2 * kPage, FALSE, FALSE, nullptr);
    IoBuildPartialMdl(source, partial, Buffer().bytes, kPage);
    MmGetSystemAddressForMdlSafe(partial, NormalPagePriority);
    // Overwrites the description while the first page is still mapped, so nothing is left through
    // which that mapping could be undone.
    IoBuildPartialMdl(source, partial, Buffer().bytes + kPage, kPage); // no MmPrepareMdlForReuse
    IoFreeMdl(partial);
    IoFreeMdl(source);
  });
  // The run itself must complete: the loss is noticed at teardown, not at the rebuild.
  ASSERT_TRUE(RanToCompletion(result));
  EXPECT_TRUE(BugCheckWas(machine.TearDown(), 0xC9, io_violation::kLeakedMapping));
}

// The MDL's memory may serve an MDL of its size allocated since; the stale pointer must still be
// no MDL.
TEST(IoMdl, FreedTwiceBugChecksEvenWithAnMdlOfItsSizeAllocatedBetween) {
  Machine machine;
  RunResult result = machine.Run([&] {
    PMDL mdl = IoAllocateMdl(Buffer().bytes, 2 * kPage, FALSE, FALSE, nullptr);
    IoFreeMdl(mdl);
    // Kept allocated on purpose, so that the freed memory may be in use again when the old pointer
    // is freed a second time.
    IoAllocateMdl(Buffer().bytes, 2 * kPage, FALSE, FALSE, nullptr);
    IoFreeMdl(mdl);
  });
  EXPECT_TRUE(BugCheckWas(result, 0xC9, io_violation::kUnknownMdl));
}

TEST(IoMdl, MappingAnUnlockedMdlBugChecks) {
  Machine machine;
  RunResult result = machine.Run([&] {
    // Allocated directly rather than through LockedMdl, so its pages were never locked and the
    // mapping is refused.
    PMDL mdl = IoAllocateMdl(Buffer().bytes, 10, FALSE, FALSE, nullptr);
    MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority);
  });
  EXPECT_TRUE(BugCheckWas(result, 0xC9, io_violation::kMapOfUnlockedMdl));
}

} // namespace
} // namespace tk::test

// The pool: accounting per tag, what new and freed blocks hold, leaks at teardown and at
// unload, the faults a free can reveal, and the paged pool paged out at DISPATCH_LEVEL.

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "platform/ex/pool.h"
#include "platform/ke/services.h"
#include "platform/machine/machine.h"
#include "platform/verifier/address_sanitizer.h"
#include "tests/support/expect.h"

namespace {

// "Tst1" and "Tst2" as the platform stores a tag.
constexpr ULONG kFirstTag = 0x31747354;
// The tag is read low byte first: 0x54 'T', 0x73 's', 0x74 't', 0x32 '2'. It differs from
// kFirstTag only in the top byte.
constexpr ULONG kSecondTag = 0x32747354;

TEST(Pool, AccountsBlocksBytesAndPeakPerTag) {
  tk::Machine machine;
  EXPECT_TRUE(tk::RanToCompletion(machine.Run([&] {
    PVOID a = ExAllocatePoolWithTag(NonPagedPool, 100, kFirstTag);
    PVOID b = ExAllocatePoolWithTag(PagedPool, 50, kFirstTag);
    PVOID c = ExAllocatePoolWithTag(NonPagedPool, 7, kSecondTag);
    ExFreePoolWithTag(a, kFirstTag);
    PVOID d = ExAllocatePoolWithTag(NonPagedPool, 10, kFirstTag);
    // Both pool types count under the one tag. The peak is a and b together, 100 + 50 = 150 bytes.
    // Freeing a leaves 50, and d brings that to 60, so the byte peak stays at 150 and the block
    // peak at 2 although three allocations were made.
    tk::PoolTagUsage first = tk::CurrentMachine().Pool().Usage(kFirstTag);
    EXPECT_EQ(first.blocks, 2u);
    EXPECT_EQ(first.bytes, 60u);
    EXPECT_EQ(first.peakBlocks, 2u);
    EXPECT_EQ(first.peakBytes, 150u);
    EXPECT_EQ(first.allocations, 3u);
    EXPECT_EQ(tk::CurrentMachine().Pool().Usage(kSecondTag).bytes, 7u);
    ExFreePool(b);
    ExFreePool(c);
    ExFreePool(d);
  })));
  EXPECT_EQ(machine.Pool().LiveBlockCount(), 0u);
  // The peak must outlive the frees: no block is live any more, yet the highest use of the tag can
  // still be read.
  EXPECT_EQ(machine.Pool().Usage(kFirstTag).peakBytes, 150u);
  EXPECT_TRUE(tk::RanToCompletion(machine.TearDown()));
}

TEST(Pool, ANewBlockHoldsAPatternNotZeros) {
  tk::Machine machine;
  std::vector<unsigned char> seen;
  EXPECT_TRUE(tk::RanToCompletion(machine.Run([&] {
    auto* block = static_cast<unsigned char*>(ExAllocatePoolWithTag(NonPagedPool, 16, kFirstTag));
    // The bytes are copied out while the block is still owned, because its contents may not be
    // read after the free. The comparison then runs outside the machine.
    seen.assign(block, block + 16);
    ExFreePool(block);
  })));
  EXPECT_EQ(seen, std::vector<unsigned char>(16, tk::Pool::kFreshFill));
}

TEST(Pool, TeardownReportsEveryBlockNotFreedWithItsTag) {
  tk::Machine machine;
  machine.Run([] {
    ExAllocatePoolWithTag(NonPagedPool, 24, kFirstTag);
    // This block takes number 2 and is freed at once. It must be missing from the report, and the
    // next one is still named #3, since numbers follow allocation order and are not reused. What
    // leaks is 24 + 40 = 64 bytes in two blocks.
    ExFreePool(ExAllocatePoolWithTag(NonPagedPool, 8, kSecondTag));
    ExAllocatePoolWithTag(PagedPool, 40, kSecondTag);
  });
  tk::RunResult result = machine.TearDown();
  ASSERT_TRUE(tk::BugCheckWas(result, 0xC4, 0x62));
  EXPECT_EQ(result.bugCheck.parameters[2], 2u);  // blocks
  EXPECT_EQ(result.bugCheck.parameters[3], 64u); // bytes
  EXPECT_NE(result.bugCheck.sentence.find("block #1: 24 bytes of non-paged pool, tag 'Tst1'"), std::string::npos)
      << result.bugCheck.sentence;
  EXPECT_NE(result.bugCheck.sentence.find("block #3: 40 bytes of paged pool, tag 'Tst2'"), std::string::npos)
      << result.bugCheck.sentence;
}

TEST(Pool, AnUnloadCheckCountsOnlyTheBlocksOfThatImage) {
  tk::Machine machine;
  std::uintptr_t caller = 0;
  PVOID kept = nullptr;
  machine.Run([&] {
    kept = ExAllocatePoolWithTag(NonPagedPool, 12, kFirstTag);
    // The pool records a code address with each block as its allocator. The test keeps that
    // address and treats it below as an image one byte long.
    caller = tk::CurrentMachine().Pool().FindBlock(kept)->caller;
  });
  // Code elsewhere owns nothing; the code that allocated owns the block.
  EXPECT_TRUE(machine.Pool().LiveBlocksFrom(caller + 1, caller + 4096).empty());
  // The start of the range is inclusive: a range beginning at caller finds the block, while one
  // beginning a byte later does not.
  ASSERT_EQ(machine.Pool().LiveBlocksFrom(caller, caller + 1).size(), 1u);
  // The check runs inside the machine so that its bug check comes back as a RunResult. It reports
  // the same code and first parameter as a leak at teardown, with the block count and bytes in
  // parameters 2 and 3: here one block of 12 bytes.
  tk::RunResult result = machine.Run([&] { tk::CurrentMachine().Pool().CheckUnload(caller, caller + 1, "fixture"); });
  ASSERT_TRUE(tk::BugCheckWas(result, 0xC4, 0x62));
  EXPECT_EQ(result.bugCheck.parameters[2], 1u);
  EXPECT_EQ(result.bugCheck.parameters[3], 12u);
}

#if defined(TK_ASAN)

// Under the address sanitizer a freed block is poisoned: touching it faults at once.
TEST(PoolDeathTest, AUseAfterFreeFaultsAtOnce) {
  // The machine is built inside the statement because a death test runs it in a child process,
  // which is the one that dies. The volatile pointer keeps the compiler from dropping a store
  // whose value is never read.
  EXPECT_DEATH(
      {
        tk::Machine machine;
        machine.Run([] {
          auto* block = static_cast<volatile unsigned char*>(ExAllocatePoolWithTag(NonPagedPool, 32, kFirstTag));
          ExFreePool(const_cast<unsigned char*>(block));
          block[3] = 1;
        });
      },
      "use-after-poison");
}

TEST(PoolDeathTest, AWritePastTheEndFaultsAtOnce) {
  EXPECT_DEATH(
      {
        tk::Machine machine;
        machine.Run([] {
          auto* block = static_cast<volatile unsigned char*>(ExAllocatePoolWithTag(NonPagedPool, 32, kFirstTag));
          // Valid indexes are 0 to 31, so this is the first byte past the end. The expected report
          // differs from that of a freed block.
          block[32] = 1;
        });
      },
      "heap-buffer-overflow");
}

// Pageable memory is paged out while the running context is at DISPATCH_LEVEL or above, as the
// platform's verifier pages it out whenever the level is raised: a touch of a paged block there
// is reported at once, with its stack. Below that level, and for non-paged pool at any level,
// the same touch is sound.
enum class Where { AtDispatchLevel, InADpc, AtApcLevel, BackAtPassiveLevel };

// One row of the table below: which pool the block comes from, where it is touched, and whether
// that touch must end the process. The name becomes the suffix of the test's name.
struct PagedTouch {
  const char* name;
  POOL_TYPE type;
  Where where;
  bool reported;
};

// A DPC routine runs at DISPATCH_LEVEL, and the block reaches it as the deferred context given to
// KeInitializeDpc.
VOID NTAPI TouchInDpc(PKDPC, PVOID block, PVOID, PVOID) { static_cast<volatile unsigned char*>(block)[5] = 1; }

// Serves both outcomes. When the touch is reported, the process ends inside the switch, so the
// free and the checks after it are reached only by the rows whose touch is sound.
void Touch(const PagedTouch& touch) {
  tk::Machine machine;
  tk::RunResult result = machine.Run([&] {
    auto* block = static_cast<volatile unsigned char*>(ExAllocatePoolWithTag(touch.type, 32, kFirstTag));
    KIRQL old = PASSIVE_LEVEL;
    KDPC dpc;
    LARGE_INTEGER later{};
    switch (touch.where) {
    case Where::AtDispatchLevel:
      KeRaiseIrql(DISPATCH_LEVEL, &old);
      block[5] = 1;
      KeLowerIrql(old);
      break;
    case Where::InADpc:
      KeInitializeDpc(&dpc, TouchInDpc, const_cast<unsigned char*>(block));
      KeInsertQueueDpc(&dpc, nullptr, nullptr);
      // A negative time is relative and counts units of 100 ns, so -10000 is 1 ms. The wait gives
      // the DPC time to run before the block is freed and before dpc, a local of this routine,
      // goes out of scope.
      later.QuadPart = -10000;
      KeDelayExecutionThread(KernelMode, FALSE, &later);
      break;
    case Where::AtApcLevel:
      KeRaiseIrql(APC_LEVEL, &old);
      block[5] = 1;
      KeLowerIrql(old);
      break;
    case Where::BackAtPassiveLevel:
      // The level goes up and down again before the touch, which shows that paging out is undone
      // once the level drops.
      KeRaiseIrql(DISPATCH_LEVEL, &old);
      KeLowerIrql(old);
      block[5] = 1;
      break;
    }
    // Each case has returned to PASSIVE_LEVEL by now, which matters because paged pool may not be
    // freed above APC_LEVEL.
    ExFreePool(const_cast<unsigned char*>(block));
  });
  EXPECT_TRUE(tk::RanToCompletion(result));
  EXPECT_TRUE(tk::RanToCompletion(machine.TearDown()));
}

class PagedPoolDeathTest : public ::testing::TestWithParam<PagedTouch> {};

TEST_P(PagedPoolDeathTest, IsPagedOutAtDispatchLevelAndAbove) {
  const PagedTouch& touch = GetParam();
  // A reported touch needs the child process of EXPECT_DEATH; a sound one runs in this process, so
  // its own expectations count directly.
  if (touch.reported) {
    EXPECT_DEATH(Touch(touch), "use-after-poison");
    return;
  }
  Touch(touch);
}

// The two non-paged rows repeat the two places where a paged block is reported, so only the pool
// type can account for the different outcome. Names must be unique and hold only characters
// allowed in a test name.
INSTANTIATE_TEST_SUITE_P(
    Touches, PagedPoolDeathTest,
    ::testing::Values(PagedTouch{"PagedAtDispatchLevel", PagedPool, Where::AtDispatchLevel, true},
                      PagedTouch{"PagedInADpc", PagedPool, Where::InADpc, true},
                      PagedTouch{"PagedAtApcLevel", PagedPool, Where::AtApcLevel, false},
                      PagedTouch{"PagedBackAtPassiveLevel", PagedPool, Where::BackAtPassiveLevel, false},
                      PagedTouch{"NonPagedAtDispatchLevel", NonPagedPool, Where::AtDispatchLevel, false},
                      PagedTouch{"NonPagedInADpc", NonPagedPool, Where::InADpc, false}),
    [](const auto& info) { return std::string(info.param.name); });

#else

// Without the sanitizer the same faults are found later, from the patterns.
TEST(Pool, AWriteIntoAFreedBlockIsFoundWhenItLeavesQuarantine) {
  tk::Machine machine;
  tk::RunResult result = machine.Run([] {
    auto* block = static_cast<unsigned char*>(ExAllocatePoolWithTag(NonPagedPool, 32, kFirstTag));
    ExFreePool(block);
    block[3] = 1;
    // The write itself goes unnoticed. Each pass frees one more block into quarantine, and
    // kQuarantineBlocks of them push the damaged one out, where its fill is checked.
    for (std::size_t i = 0; i < tk::Pool::kQuarantineBlocks; ++i)
      ExFreePool(ExAllocatePoolWithTag(NonPagedPool, 8, kSecondTag));
  });
  EXPECT_TRUE(tk::BugCheckWas(result, 0xCC));
}

TEST(Pool, AWritePastTheEndIsFoundWhenTheBlockIsFreed) {
  tk::Machine machine;
  tk::RunResult result = machine.Run([] {
    auto* block = static_cast<unsigned char*>(ExAllocatePoolWithTag(NonPagedPool, 32, kFirstTag));
    // Index 32 is the first byte after the 32 requested. The damage is found only by the free that
    // follows.
    block[32] = 1;
    ExFreePool(block);
  });
  EXPECT_TRUE(tk::BugCheckWas(result, 0xCD));
}

#endif

} // namespace

// The lookaside the kernel keeps its per-request blocks on: a block given back is taken again
// only after the blocks kept back behind it, oldest first, one size apart from another; what
// waits is bounded; under the address sanitizer a waiting block cannot be touched.

#include <cstring>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "platform/ex/lookaside.h"
#include "platform/verifier/address_sanitizer.h"

namespace {

using tk::Lookaside;

constexpr std::size_t kSize = 48;

std::vector<void*> Take(Lookaside& lookaside, std::size_t count, std::size_t size) {
  std::vector<void*> blocks;
  for (std::size_t i = 0; i < count; ++i)
    blocks.push_back(lookaside.Take(size));
  return blocks;
}

void Give(Lookaside& lookaside, const std::vector<void*>& blocks, std::size_t size) {
  for (void* block : blocks)
    lookaside.Give(block, size);
}

TEST(Lookaside, TakesABlockAgainOnlyOnceTheBlocksKeptBackWaitBehindIt) {
  Lookaside lookaside;
  const std::size_t extra = 5;
  const std::vector<void*> given = Take(lookaside, Lookaside::kKeptBack + extra, kSize);
  Give(lookaside, given, kSize);
  // Another size never gets them.
  void* other = lookaside.Take(kSize + 16);
  EXPECT_EQ(std::set<void*>(given.begin(), given.end()).count(other), 0u);
  lookaside.Give(other, kSize + 16);
  // The oldest come back first, as many as wait beyond the kept-back depth; then fresh blocks.
  for (std::size_t i = 0; i < extra; ++i) {
    void* block = lookaside.Take(kSize);
    EXPECT_EQ(block, given[i]) << "take " << i;
    std::memset(block, 0xA5, kSize); // addressable again
  }
  void* fresh = lookaside.Take(kSize);
  EXPECT_EQ(std::set<void*>(given.begin(), given.end()).count(fresh), 0u)
      << "a block among the last kKeptBack given back was taken";
  lookaside.Give(fresh, kSize);
  for (std::size_t i = 0; i < extra; ++i)
    lookaside.Give(given[i], kSize);
}

TEST(Lookaside, KeepsABoundedNumberOfBlocksOfASizeAndNoLargeOnes) {
  Lookaside lookaside;
  Give(lookaside, Take(lookaside, Lookaside::kHeld + 10, kSize), kSize);
  EXPECT_EQ(lookaside.Waiting(), Lookaside::kHeld);
  Give(lookaside, Take(lookaside, 3, Lookaside::kLargest + 1), Lookaside::kLargest + 1);
  EXPECT_EQ(lookaside.Waiting(), Lookaside::kHeld);
}

// Held through a base that is not at the start of the object, as an owner is held through its
// interface: the destructor that runs is the whole object's, and the block given back (and at
// last freed, which the sanitizer checks) is the one taken.
TEST(Lookaside, AnObjectHeldThroughABaseGoesBackWhole) {
  struct Other {
    virtual ~Other() = default;
    int padding = 0;
  };
  struct Base {
    virtual ~Base() = default;
  };
  struct Counted : Other, Base {
    explicit Counted(int& destroyed) : destroyed_(destroyed) {}
    ~Counted() override { ++destroyed_; }
    int& destroyed_;
  };
  Lookaside lookaside;
  int destroyed = 0;
  tk::Recycled<Base> object = lookaside.Make<Counted>(destroyed);
  ASSERT_NE(static_cast<void*>(object.get()), object.get_deleter().block);
  object.reset();
  EXPECT_EQ(destroyed, 1);
  EXPECT_EQ(lookaside.Waiting(), 1u);
}

#if defined(TK_ASAN)

TEST(LookasideDeathTest, AWaitingBlockIsPoisoned) {
  EXPECT_DEATH(
      {
        Lookaside lookaside;
        auto* block = static_cast<volatile unsigned char*>(lookaside.Take(kSize));
        lookaside.Give(const_cast<unsigned char*>(block), kSize);
        block[kSize - 1] = 1;
      },
      "use-after-poison");
}

#endif

} // namespace

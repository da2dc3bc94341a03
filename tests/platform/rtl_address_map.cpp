// The address map the kernel's object tables are built on: every look-up, insertion and removal
// agrees with a plain map over long mixed sequences (growth, removed entries reused and swept
// out), and a value found stays where it is while other entries are removed.
#include <cstdint>
#include <map>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "platform/rtl/address_map.h"

namespace {

const void* Address(std::uintptr_t slot) { return reinterpret_cast<const void*>(slot * 16 + 16); }

struct Sequence {
  const char* name;
  std::size_t addresses; // the keys are drawn from this many aligned addresses
  int insertPercent;     // the share of steps that insert; the others remove
};

class AddressMapAgainstAPlainMap : public testing::TestWithParam<Sequence> {};

TEST_P(AddressMapAgainstAPlainMap, AgreesOnEveryStep) {
  const Sequence& sequence = GetParam();
  std::mt19937 random(7);
  tk::AddressMap<std::uint32_t> map;
  std::map<const void*, std::uint32_t> model;
  for (std::uint32_t step = 0; step < 20000; ++step) {
    const void* address = Address(random() % sequence.addresses);
    if (static_cast<int>(random() % 100) < sequence.insertPercent) {
      const bool fresh = model.emplace(address, step).second;
      ASSERT_EQ(map.Insert(address, step), fresh) << "step " << step;
    } else {
      ASSERT_EQ(map.Erase(address), model.erase(address) == 1) << "step " << step;
    }
    ASSERT_EQ(map.size(), model.size());
    const void* probe = Address(random() % sequence.addresses);
    const std::uint32_t* found = map.Find(probe);
    auto expected = model.find(probe);
    ASSERT_EQ(found != nullptr, expected != model.end()) << "step " << step;
    if (found != nullptr)
      ASSERT_EQ(*found, expected->second) << "step " << step;
  }
  std::map<const void*, std::uint32_t> visited;
  map.ForEach([&](const void* address, std::uint32_t value) { visited.emplace(address, value); });
  EXPECT_EQ(visited, model);
}

INSTANTIATE_TEST_SUITE_P(
    Sequences, AddressMapAgainstAPlainMap,
    testing::Values(
        // Few keys, constant churn: removed entries are reused and swept out at one size.
        Sequence{"Churn", 40, 50},
        // Mostly growing over many keys: the array doubles again and again.
        Sequence{"Growth", 5000, 80},
        // Mostly shrinking after the growth: look-ups step over many removed entries.
        Sequence{"Shrink", 3000, 30}),
    [](const testing::TestParamInfo<Sequence>& info) { return info.param.name; });

TEST(AddressMap, NullAndAllOnesAreNoKeysAndFindNothing) {
  tk::AddressMap<int> map;
  ASSERT_TRUE(map.Insert(Address(1), 1));
  EXPECT_EQ(map.Find(nullptr), nullptr);
  EXPECT_EQ(map.Find(reinterpret_cast<const void*>(~std::uintptr_t{0})), nullptr);
  EXPECT_FALSE(map.Erase(nullptr));
}

TEST(AddressMap, AValueStaysWhereItIsWhileOthersAreRemoved) {
  tk::AddressMap<int> map;
  for (int i = 0; i < 100; ++i)
    ASSERT_TRUE(map.Insert(Address(static_cast<std::uintptr_t>(i)), i));
  int* kept = map.Find(Address(50));
  ASSERT_NE(kept, nullptr);
  for (int i = 0; i < 100; ++i) {
    if (i != 50)
      ASSERT_TRUE(map.Erase(Address(static_cast<std::uintptr_t>(i))));
  }
  EXPECT_EQ(map.Find(Address(50)), kept);
  EXPECT_EQ(*kept, 50);
}

} // namespace

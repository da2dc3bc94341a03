// The registry's own rules: names without regard to case, keys created with their parents,
// deletion of a key with exactly the keys below it.
#include <gtest/gtest.h>

#include "platform/machine/machine.h"
#include "platform/rtl/registry.h"
#include "wdm/rtl.h"

namespace {

// Puts the registry component of a fresh machine through its rules for naming, creation, deletion
// and overwriting. Each test gets its own fixture, so keys written by one test are absent from the
// next. The reference is taken out of the machine, which therefore has to be declared first:
// members are initialised in declaration order.
class RegistryTest : public ::testing::Test {
 protected:
  tk::Machine machine_;
  tk::Registry& registry_ = machine_.Component<tk::Registry>();
};

TEST_F(RegistryTest, NamesCompareWithoutCaseAndRedundantSeparators) {
  registry_.SetDword(u"\\Registry\\Machine\\Software\\Ünïcode", u"Value", 1);
  EXPECT_TRUE(registry_.KeyExists(u"\\REGISTRY\\MACHINE\\SOFTWARE\\ÜNÏCODE"));
  EXPECT_TRUE(registry_.KeyExists(u"\\registry\\\\machine\\software\\ünïcode\\"));
  ASSERT_NE(registry_.FindValue(u"\\registry\\machine\\software\\ünïcode", u"VALUE"), nullptr);
  // Folding case does not strip accents: ï and i stay different letters, so this key was never
  // created and the lookup gives null.
  EXPECT_EQ(registry_.FindValue(u"\\Registry\\Machine\\Software\\Unicode", u"Value"), nullptr);
}

TEST_F(RegistryTest, AValueCreatesEveryKeyAboveIt) {
  registry_.SetDword(u"\\Registry\\Machine\\A\\B\\C", u"V", 1);
  for (const char16_t* key : {u"\\Registry", u"\\Registry\\Machine", u"\\Registry\\Machine\\A",
                              u"\\Registry\\Machine\\A\\B"})
    EXPECT_TRUE(registry_.KeyExists(key)) << std::string(key, key + std::char_traits<char16_t>::length(key));
}

TEST_F(RegistryTest, DeletingAKeyTakesItsSubkeysButNotItsNamesakes) {
  registry_.SetDword(u"\\R\\Key\\Sub", u"V", 1);
  registry_.SetDword(u"\\R\\KeyTwo", u"V", 2);
  // '!' (0x21) sorts below the backslash (0x5C), so sorted names put Key! between Key and Key\Sub,
  // where a delete that matched a bare prefix would take it too.
  registry_.SetDword(u"\\R\\Key!", u"V", 3);
  EXPECT_TRUE(registry_.DeleteKey(u"\\R\\key"));
  EXPECT_FALSE(registry_.KeyExists(u"\\R\\Key"));
  EXPECT_FALSE(registry_.KeyExists(u"\\R\\Key\\Sub"));
  EXPECT_TRUE(registry_.KeyExists(u"\\R\\KeyTwo"));
  EXPECT_TRUE(registry_.KeyExists(u"\\R\\Key!"));
  EXPECT_FALSE(registry_.DeleteKey(u"\\R\\Key"));
}

TEST_F(RegistryTest, RewritingAValueKeepsItsPlaceAndFirstSpelling) {
  registry_.SetDword(u"\\R", u"First", 1);
  registry_.SetDword(u"\\R", u"Second", 2);
  registry_.SetString(u"\\R", u"FIRST", u"x", REG_SZ);
  auto values = registry_.Values(u"\\R");
  ASSERT_EQ(values.size(), 2u);
  EXPECT_EQ(values[0].name, u"First");
  EXPECT_EQ(values[0].type, static_cast<std::uint32_t>(REG_SZ));
  // One 16-bit unit and its terminator, low byte first: 4 bytes in place of the DWORD's.
  EXPECT_EQ(values[0].data, (std::vector<std::uint8_t>{'x', 0, 0, 0}));
  EXPECT_TRUE(registry_.DeleteValue(u"\\R", u"first"));
  EXPECT_EQ(registry_.Values(u"\\R").size(), 1u);
  EXPECT_FALSE(registry_.DeleteValue(u"\\R", u"first"));
}

} // namespace

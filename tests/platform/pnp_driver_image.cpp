// Loading a driver image: fresh globals for every load, even while another copy is mapped and
// when a cache hands a kept copy back; what DriverEntry receives; the imports check; and the
// import reader on files that are not what they claim.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/machine/machine.h"
#include "platform/pnp/driver_image.h"
#include "platform/pnp/driver_image_cache.h"
#include "platform/pnp/image_imports.h"
#include "platform/pnp/pnp_manager.h"
#include "support/pnp_fixture_driver.h"
#include "tests/support/expect.h"

namespace {

namespace fixture = tk::fixture;

std::vector<std::uint8_t> ReadBytes(const char* path) {
  std::ifstream file(path, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(file), {});
}

// Two loads one after another of the fixture image on one machine, each for two devices.
void LoadTwiceOnOneMachine(tk::DriverImageCache* images) {
  tk::Machine machine({.images = images});
  tk::PnpManager& pnp = machine.Component<tk::PnpManager>();
  std::vector<LONG> counts;
  std::u16string registryPath;
  ULONG wcslenOfName = 0;
  ASSERT_TRUE(tk::RanToCompletion(machine.Run([&] {
    for (int load = 0; load < 2; ++load) {
      tk::DeviceNode& first = pnp.Plug(fixture::Description(u"ROOT\\FIXTURE\\0000"));
      tk::DeviceNode& second = pnp.Plug(fixture::Description(u"ROOT\\FIXTURE\\0001"));
      tk::LoadedDriver* driver = pnp.FindDriver(fixture::kService);
      ASSERT_NE(driver, nullptr) << first.loadError;
      EXPECT_EQ(first.driver, second.driver) << "devices of one service share one load";
      counts.push_back(fixture::EntryCount(*driver));
      registryPath = fixture::Export<const char16_t* (*)()>(*driver, "FixtureRegistryPath")();
      wcslenOfName = fixture::Export<ULONG (*)()>(*driver, "FixtureWcslenOfName")();
      EXPECT_EQ(pnp.Remove(first), STATUS_SUCCESS);
      EXPECT_EQ(pnp.Remove(second), STATUS_SUCCESS);
      EXPECT_EQ(pnp.FindDriver(fixture::kService), nullptr);
    }
  })));
  EXPECT_EQ(counts, (std::vector<LONG>{1, 1}));
  EXPECT_EQ(registryPath, u"\\REGISTRY\\Machine\\System\\CurrentControlSet\\Services\\Fixture");
  EXPECT_EQ(wcslenOfName, 7u) << "the image's wcslen import must count 16-bit characters";
  EXPECT_TRUE(tk::RanToCompletion(machine.TearDown()));
}

// The load counter is a global of the image; a load that reused a mapped copy as its last
// machine left it would count 2. Machines that name a cache of images map the image once and
// reuse the copy, its data put back as it was mapped.
TEST(DriverImage, EveryLoadStartsWithFreshGlobals) {
  tk::DriverImageCache cache;
  for (tk::DriverImageCache* images : {static_cast<tk::DriverImageCache*>(nullptr), &cache}) {
    SCOPED_TRACE(images ? "through a cache" : "a fresh copy each time");
    for (int machines = 0; machines < 2; ++machines)
      LoadTwiceOnOneMachine(images);
  }
  EXPECT_EQ(cache.Mapped(), 1u);
  EXPECT_EQ(cache.Kept(), 1u);
}

// Two machines in one process each get a copy of their own, from a cache too.
TEST(DriverImage, TwoLoadsAtOnceAreTwoCopies) {
  tk::DriverImageCache cache;
  for (tk::DriverImageCache* images : {static_cast<tk::DriverImageCache*>(nullptr), &cache}) {
    SCOPED_TRACE(images ? "through a cache" : "a fresh copy each time");
    std::string error;
    const auto load = [&] {
      return images ? images->Load(TK_FIXTURE_IMAGE, error)
                    : tk::DriverImage::Load(TK_FIXTURE_IMAGE, error);
    };
    std::unique_ptr<tk::DriverImage> first = load();
    ASSERT_NE(first, nullptr) << error;
    std::unique_ptr<tk::DriverImage> second = load();
    ASSERT_NE(second, nullptr) << error;
    EXPECT_NE(first->Entry(), second->Entry());
    EXPECT_NE(first->Symbol("FixtureEntryCount"), second->Symbol("FixtureEntryCount"));
    EXPECT_TRUE(first->Contains(reinterpret_cast<std::uintptr_t>(first->Entry())));
    EXPECT_FALSE(first->Contains(reinterpret_cast<std::uintptr_t>(second->Entry())));
  }
  EXPECT_EQ(cache.Mapped(), 2u);
  EXPECT_EQ(cache.Kept(), 2u);
}

TEST(DriverImage, AnImageWithAForeignImportIsRefusedByName) {
  std::string error;
  EXPECT_EQ(tk::DriverImage::Load(TK_FIXTURE_FOREIGN_IMPORT_IMAGE, error), nullptr);
  EXPECT_NE(error.find("puts"), std::string::npos) << error;
}

TEST(ImageImports, TheFixtureTakesKernelServicesTaggedByModule) {
  std::vector<tk::ImageImport> imports;
  std::string error;
  ASSERT_TRUE(tk::ReadImageImports(ReadBytes(TK_FIXTURE_IMAGE), imports, error)) << error;
  auto find = [&](const char* name) -> const tk::ImageImport* {
    for (const tk::ImageImport& import : imports)
      if (import.name == name)
        return &import;
    return nullptr;
  };
  ASSERT_NE(find("IoCreateDevice"), nullptr);
  EXPECT_EQ(find("IoCreateDevice")->version, "NTOSKRNL");
  ASSERT_NE(find("KeGetCurrentIrql"), nullptr);
  EXPECT_EQ(find("KeGetCurrentIrql")->version, "HAL");
  ASSERT_NE(find("wcslen"), nullptr);
  EXPECT_FALSE(find("wcslen")->slots.empty()) << "the loader needs the slot to bind it";
  EXPECT_TRUE(tk::ForbiddenImports(imports).empty());
}

tk::ImageImport Import(const char* name, const char* version, bool weak = false) {
  tk::ImageImport import;
  import.name = name;
  import.version = version;
  import.weak = weak;
  return import;
}

TEST(ImageImports, ForbiddenImportsAreEverythingButKernelCRuntimeAndSanitizer) {
  struct Case {
    tk::ImageImport import;
    bool forbidden;
  };
  const Case cases[] = {
      {Import("IoCreateDevice", "NTOSKRNL"), false},
      {Import("USBD_ParseConfigurationDescriptorEx", "USBD"), false},
      {Import("WmiSystemControl", "WMILIB"), false},
      {Import("KfAcquireSpinLock", "HAL"), false},
      {Import("memcpy", "GLIBC_2.0"), false},
      {Import("memset", ""), false},
      {Import("wcslen", "GLIBC_2.0"), false},
      {Import("__asan_report_load4", ""), false},
      {Import("__cxa_finalize", "GLIBC_2.1.3", true), false},
      {Import("__cxa_finalize", "GLIBC_2.1.3", false), true},
      {Import("puts", "GLIBC_2.0"), true},
      {Import("strlen", "GLIBC_2.0"), true},
      {Import("tk::CurrentMachine", "TK"), true},
      {Import("malloc", ""), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.import.name + "@" + c.import.version);
    EXPECT_EQ(tk::ForbiddenImports(std::span(&c.import, 1)).size(), c.forbidden ? 1u : 0u);
  }
}

// Damaged files are refused with a sentence, never read past their end.
TEST(ImageImports, DamagedFilesAreRefused) {
  std::vector<std::uint8_t> image = ReadBytes(TK_FIXTURE_IMAGE);
  ASSERT_GT(image.size(), 4096u);
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
  };
  std::vector<Case> cases = {
      {"empty", {}},
      {"not ELF", std::vector<std::uint8_t>(64, 'x')},
      {"only the identification", std::vector<std::uint8_t>(image.begin(), image.begin() + 16)},
      {"cut after the header", std::vector<std::uint8_t>(image.begin(), image.begin() + 64)},
      {"cut in the middle", std::vector<std::uint8_t>(image.begin(), image.begin() + image.size() / 2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A heap copy of exactly the case's size, so the address sanitizer sees any read past it.
    std::vector<std::uint8_t> bytes(c.bytes);
    bytes.shrink_to_fit();
    std::vector<tk::ImageImport> imports;
    std::string error;
    EXPECT_FALSE(tk::ReadImageImports(bytes, imports, error));
    EXPECT_FALSE(error.empty());
  }
}

} // namespace

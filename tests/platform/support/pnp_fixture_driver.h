// What the PnP manager's tests know of the fixture driver image (tests/platform/images): the
// faults its "Faults" registry value selects, and what it records, read through its exports.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/pnp/pnp_manager.h"
#include "platform/rtl/registry.h"
#include "wdm/wdm.h"

namespace tk::fixture {

inline constexpr char16_t kService[] = u"Fixture";
// The class of the device interface the fixture registers for each device and enables at start.
inline constexpr GUID kInterface = {0x5a1f7c3e, 0x2b4d, 0x4e61, {0x9a, 0x0c, 0x31, 0x7e, 0x44, 0xd2, 0x8b, 0x16}};

enum Fault : std::uint32_t {
  kLeaveInitializing = 0x01,
  kKeepOnRemove = 0x02,
  kDeleteOnSurprise = 0x04,
  kLeakAtUnload = 0x08,
  kFailEntry = 0x10,
  kFailAddDevice = 0x20,
  kFailQueryStop = 0x40,
  kNoUnload = 0x80,
  kDropPowerPagable = 0x100,
  kLeakQueryString = 0x200,
  kCompleteTwice = 0x400,
};

// One PnP request as the fixture's dispatch routine found it.
struct Seen {
  UCHAR minorFunction;
  KIRQL irql;
  NTSTATUS statusOnArrival;
};

inline DeviceDescription Description(std::u16string instance = u"ROOT\\FIXTURE\\0000") {
  DeviceDescription description;
  description.instancePath = std::move(instance);
  description.image = TK_FIXTURE_IMAGE;
  description.service = kService;
  return description;
}

// The faults, and the string value that kLeakQueryString reads.
inline void SetFaults(Registry& registry, std::uint32_t faults) {
  std::u16string parameters = PnpManager::ServiceKeyPath(kService) + u"\\Parameters";
  registry.SetDword(parameters, u"Faults", faults);
  registry.SetString(parameters, u"Name", u"fixture", REG_SZ);
}

template <class T> T Export(const LoadedDriver& driver, const char* name) {
  void* symbol = driver.image->Symbol(name);
  return reinterpret_cast<T>(symbol);
}

inline std::vector<Seen> SeenRequests(const LoadedDriver& driver) {
  auto count = Export<ULONG (*)()>(driver, "FixtureSeenCount")();
  auto seen = Export<const Seen* (*)()>(driver, "FixtureSeen")();
  return std::vector<Seen>(seen, seen + count);
}

inline LONG EntryCount(const LoadedDriver& driver) {
  return Export<LONG (*)()>(driver, "FixtureEntryCount")();
}

} // namespace tk::fixture

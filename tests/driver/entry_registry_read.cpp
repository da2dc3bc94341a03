// The driver's one registry read, called on the Parameters key with every kind of value a
// hostile or careless installation could leave there: a REG_DWORD of four bytes is the value;
// anything else reads as absent (0), and nothing is ever written around the caller's ULONG.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/ke/trace.h"
#include "platform/rtl/registry.h"
#include "tests/driver/support/driver_machine.h"

namespace drivertest {
namespace {

// The cases write under this path and the driver is asked for the same one. A missing key also
// reads as 0, so with a wrong path here the cases that expect 0 would still pass; only One and
// AllBitsSet would show the mistake.
const std::u16string kParametersKey =
    u"\\REGISTRY\\Machine\\System\\CurrentControlSet\\SERVICES\\Morvalquentis\\Parameters";
const std::u16string kSuspendValueName = u"MorvalquentisEnable";

// A pattern that no case stores or expects, so a word that still holds it was not written.
constexpr ULONG kGuard = 0xA5A5A5A5;
// The registry's type number for a 64-bit value.
constexpr ULONG kRegQword = 11;

// The ULONG the driver is given, with guards on both sides as wide as the widest thing a
// direct query could store there (a UNICODE_STRING, or a length, a type and data).
struct GuardedValue {
  ULONG before[4] = {kGuard, kGuard, kGuard, kGuard};
  // Starts as the guard and not as 0, so that a case expecting 0 passes only if the read really
  // stores a 0 here.
  ULONG value = kGuard;
  // The members are all ULONGs with no padding between them, so the first byte stored past value
  // lands in after[0].
  ULONG after[8] = {kGuard, kGuard, kGuard, kGuard, kGuard, kGuard, kGuard, kGuard};
};

// Bytes stand in memory order, lowest first: {1, 0, 0, 0} is what a DWORD of 1 looks like.
std::vector<std::uint8_t> Bytes(std::initializer_list<std::uint8_t> bytes) { return bytes; }

struct ValueCase {
  const char* name;
  // Prepares the registry before the driver is loaded.
  std::function<void(tk::Registry&)> write;
  // Expected from both reads: the one AddDevice makes and the direct call.
  ULONG value;
};

class RegistryRead : public ::testing::TestWithParam<ValueCase> {};

TEST_P(RegistryRead, GivesAFourByteDwordAndTreatsEverythingElseAsAbsent) {
  const ValueCase& param = GetParam();
  DriverMachine test;
  // Must come before Plug, because AddDevice reads the value while the device is being added.
  param.write(test.machine.Component<tk::Registry>());
  test.RunClean([&] {
    tk::usb::HubPort& port = test.Plug(tk::usb::MakeDefaultDevice().device);
    GuardedValue guarded;

    // The status is success even where the key or the value is absent or of the wrong type, so a
    // caller sees only the 0.
    EXPECT_EQ(RoutinesOf(test).QueryRegistryDword(kParametersKey.c_str(), kSuspendValueName.c_str(),
                                                   &guarded.value),
              STATUS_SUCCESS);

    EXPECT_EQ(guarded.value, param.value);
    for (ULONG word : guarded.before)
      EXPECT_EQ(word, kGuard) << "written before the ULONG";
    for (ULONG word : guarded.after)
      EXPECT_EQ(word, kGuard) << "written past the ULONG";
    EXPECT_EQ(ContextOf(port).SuspendConfigured, param.value) << "what AddDevice read";
    EXPECT_EQ(test.pnp.Remove(*port.Node()), STATUS_SUCCESS);
  });
}

// Takes type and data separately, so that a case can pair REG_DWORD with a length other than four.
void SetValue(tk::Registry& registry, std::uint32_t type, std::vector<std::uint8_t> data) {
  registry.SetValue(kParametersKey, kSuspendValueName, type, data);
}

// The data is mostly nonzero so that a wrong acceptance shows. In DwordOfEightBytes, taking the
// first four bytes would give 1 instead of 0, and copying all eight would put 2 into after[0].
// FourBinaryBytes has the size and content of a valid 1, so only its type can rule it out.
INSTANTIATE_TEST_SUITE_P(
    Values, RegistryRead,
    ::testing::Values(
        ValueCase{"KeyAbsent", [](tk::Registry&) {}, 0},
        ValueCase{"ValueAbsent", [](tk::Registry& r) { r.CreateKey(kParametersKey); }, 0},
        ValueCase{"Zero", [](tk::Registry& r) { r.SetDword(kParametersKey, kSuspendValueName, 0); }, 0},
        ValueCase{"One", [](tk::Registry& r) { r.SetDword(kParametersKey, kSuspendValueName, 1); }, 1},
        ValueCase{"AllBitsSet",
                  [](tk::Registry& r) { r.SetDword(kParametersKey, kSuspendValueName, 0xFFFFFFFF); },
                  0xFFFFFFFF},
        ValueCase{"DwordOfTwoBytes", [](tk::Registry& r) { SetValue(r, REG_DWORD, Bytes({1, 0})); }, 0},
        ValueCase{"DwordOfEightBytes",
                  [](tk::Registry& r) { SetValue(r, REG_DWORD, Bytes({1, 0, 0, 0, 2, 0, 0, 0})); }, 0},
        ValueCase{"DwordWithoutData", [](tk::Registry& r) { SetValue(r, REG_DWORD, {}); }, 0},
        ValueCase{"Qword", [](tk::Registry& r) { SetValue(r, kRegQword, Bytes({1, 0, 0, 0, 0, 0, 0, 0})); },
                  0},
        ValueCase{"FourBinaryBytes", [](tk::Registry& r) { SetValue(r, REG_BINARY, Bytes({1, 0, 0, 0})); },
                  0},
        ValueCase{"LongBinary",
                  [](tk::Registry& r) { SetValue(r, REG_BINARY, std::vector<std::uint8_t>(64, 0x11)); }, 0},
        ValueCase{"String",
                  [](tk::Registry& r) {
                    // In UTF-16 one character and its terminator make four bytes, the size of a
                    // DWORD, so length alone cannot tell this string from a number.
                    r.SetString(kParametersKey, kSuspendValueName, u"1", REG_SZ);
                  },
                  0},
        ValueCase{"LongString",
                  [](tk::Registry& r) {
                    // Forty characters are 80 bytes; copied whole onto the ULONG they would
                    // overrun all 32 bytes of the guard after it.
                    r.SetString(kParametersKey, kSuspendValueName, std::u16string(40, u'9'), REG_SZ);
                  },
                  0},
        ValueCase{"ExpandableString",
                  [](tk::Registry& r) {
                    // RtlQueryRegistryValues expands such a string by default, so the length
                    // delivered can differ from the length stored.
                    r.SetString(kParametersKey, kSuspendValueName, u"%SystemRoot%", REG_EXPAND_SZ);
                  },
                  0},
        ValueCase{"MultiString",
                  [](tk::Registry& r) {
                    // By default RtlQueryRegistryValues hands over a multi-string one string at a
                    // time, so this single value can arrive as two.
                    const std::u16string_view strings[] = {u"1", u"2"};
                    r.SetMultiString(kParametersKey, kSuspendValueName, strings);
                  },
                  0}),
    [](const auto& info) { return std::string(info.param.name); });

struct LevelCase {
  tk::KernelLevel kernel;
  // The exact number of RtlQueryRegistryValues calls expected while the device is plugged in.
  std::size_t registryReads;
  ULONG configured;
};

class RegistryReadByLevel : public ::testing::TestWithParam<LevelCase> {};

// Selective suspend exists on Windows XP alone, and so does its setting: below that level the
// registry is not even read.
TEST_P(RegistryReadByLevel, HappensOnWindowsXpOnly) {
  const LevelCase& param = GetParam();
  DriverMachine test({.kernelLevel = param.kernel});
  // Set on every kernel level, so that a configured value of 0 on the older ones cannot come from
  // an absent value.
  test.machine.Component<tk::Registry>().SetDword(kParametersKey, kSuspendValueName, 1);
  test.RunClean([&] {
    const tk::Trace& trace = test.machine.Trace();
    // Taken before Plug, so that the count covers the driver's load and AddDevice but nothing
    // earlier.
    const std::size_t from = trace.Lines().size();
    tk::usb::HubPort& port = test.Plug(tk::usb::MakeDefaultDevice().device);
    EXPECT_EQ(ServiceCallsSince(trace, from, "RtlQueryRegistryValues"), param.registryReads);
    EXPECT_EQ(ContextOf(port).SuspendConfigured, param.configured);
    // The device is never started here, so this stays 0 even on Windows XP, where the configured
    // value is 1.
    EXPECT_EQ(ContextOf(port).SuspendEnabled, 0u) << "enabled only by a start";
    EXPECT_EQ(test.pnp.Remove(*port.Node()), STATUS_SUCCESS);
  });
}

INSTANTIATE_TEST_SUITE_P(Kernels, RegistryReadByLevel,
                         ::testing::Values(LevelCase{tk::KernelLevel::Windows98, 0, 0},
                                           LevelCase{tk::KernelLevel::WindowsMe, 0, 0},
                                           LevelCase{tk::KernelLevel::Windows2000, 0, 0},
                                           LevelCase{tk::KernelLevel::WindowsXp, 1, 1}));

} // namespace
} // namespace drivertest

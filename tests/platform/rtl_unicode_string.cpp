// Counted strings and the kernel's 16-bit wcslen.
#include <cwchar>

#include <gtest/gtest.h>

#include "platform/ex/pool.h"
#include "platform/machine/machine.h"
#include "platform/rtl/wcslen.h"
#include "tests/support/expect.h"
#include "wdm/wdm.h"
#include "wdm/rtl.h"

namespace {

TEST(RtlInitUnicodeString, CountsBytesAndLeavesRoomForTheTerminator) {
  struct Case {
    const char* what;
    const char16_t* source;
    USHORT length;
    USHORT maximumLength;
  };
  const Case cases[] = {
      {"no string", nullptr, 0, 0},
      {"an empty string", u"", 0, 2},
      {"three characters", u"abc", 6, 8},
  };
  tk::Machine machine;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    UNICODE_STRING string{0x1234, 0x5678, reinterpret_cast<PWSTR>(&string)};
    tk::ExpectCompleted(machine.Run([&] { RtlInitUnicodeString(&string, c.source); }));
    EXPECT_EQ(string.Length, c.length);
    EXPECT_EQ(string.MaximumLength, c.maximumLength);
    EXPECT_EQ(string.Buffer, c.source);
  }
}

// A string longer than a USHORT can count is cut at the largest even length that leaves room
// for the terminator, instead of wrapping around to a short length.
TEST(RtlInitUnicodeString, CutsAnOverlongStringInsteadOfWrapping) {
  std::u16string text(40000, u'a');
  UNICODE_STRING string{};
  tk::Machine machine;
  tk::ExpectCompleted(machine.Run([&] { RtlInitUnicodeString(&string, text.c_str()); }));
  EXPECT_EQ(string.Length, 0xFFFC);
  EXPECT_EQ(string.MaximumLength, 0xFFFE);
}

TEST(RtlFreeUnicodeString, FreesThePoolBufferAndEmptiesTheString) {
  tk::Machine machine;
  tk::ExpectCompleted(machine.Run([&] {
    UNICODE_STRING string;
    string.Buffer = static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, 8, 0x74736554));
    string.Length = 6;
    string.MaximumLength = 8;
    RtlFreeUnicodeString(&string);
    EXPECT_EQ(string.Buffer, nullptr);
    EXPECT_EQ(string.Length, 0);
    EXPECT_EQ(string.MaximumLength, 0);
    RtlFreeUnicodeString(&string); // nothing left to free: no second free of the buffer
  }));
  EXPECT_EQ(machine.Pool().LiveBlockCount(), 0u);
}

TEST(Wcslen, TheKernelsCounts16BitCharacters) {
  tk::Machine machine;
  std::size_t empty = 1, five = 0;
  tk::ExpectCompleted(machine.Run([&] {
    empty = TkWcslen(u"");
    five = TkWcslen(u"h\u00e9llo");
  }));
  EXPECT_EQ(empty, 0u);
  EXPECT_EQ(five, 5u);
}

// The kernel's routine must not take the name over: the process's own wcslen, which this test
// program binds to first among its libraries, still counts the host's wide characters.
TEST(Wcslen, TheProcesssOwnStaysTheCLibrarys) {
  const wchar_t* text = L"abcd";
  EXPECT_EQ(std::wcslen(text), 4u);
}

} // namespace

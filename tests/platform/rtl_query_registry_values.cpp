// RtlQueryRegistryValues against the documented behaviour: where direct mode stores each type of
// value, defaults, required values, optional keys, the type check, and the query-routine forms.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/ke/scheduler.h"
#include "platform/machine/machine.h"
#include "platform/rtl/registry.h"
#include "tests/support/expect.h"
#include "wdm/wdm.h"
#include "wdm/rtl.h"

namespace {

// Checks what a registry query stores and reports, by running it on a simulated machine whose
// registry each test fills first. Direct entries go through a one-entry table and are judged by
// the returned status and by the words at and after the caller's variable, which hold marker
// values beforehand. Entries with a query routine instead pass a recorder as the context, and the
// checks read the calls it collected once the run is over. The registry belongs to the machine, so
// cases looping on one fixture must overwrite or delete what the previous case left there.
constexpr char16_t kParameters[] =
    u"\\REGISTRY\\Machine\\System\\CurrentControlSet\\SERVICES\\Morvalquentis\\Parameters";
constexpr char16_t kValueName[] = u"MorvalquentisEnable";
// A word still holding this after a query was not written, since none of the stored data or
// defaults in these tests produces it.
constexpr ULONG kSentinel = 0xA5A5A5A5;

// A ULONG with what lies after it in the caller's record, so a store that goes past the ULONG
// shows.
struct Slot {
  // Also an input: for non-string data longer than a ULONG the query reads this word as a signed
  // buffer size before it stores anything.
  ULONG value;
  // Five words leave room for the largest store made here: a UNICODE_STRING with an 8-byte pointer
  // takes 16 of the 24 bytes, as does the 8-byte header with 8 bytes of data.
  ULONG after[5];
};

Slot FreshSlot(ULONG value) {
  Slot slot;
  slot.value = value;
  for (ULONG& word : slot.after)
    word = kSentinel;
  return slot;
}

// The test framework builds a new fixture object for each test, so no registry content passes from
// one test to the next, while several runs inside one test share it.
class QueryRegistryValues : public ::testing::Test {
 protected:
  tk::Registry& Registry() { return machine_.Component<tk::Registry>(); }

  // Runs `body` on a PASSIVE_LEVEL thread of the machine and expects the run to complete.
  void InMachine(const std::function<void()>& body) {
    // A fatal assertion inside `body` returns from that lambda alone. The test function carries on
    // after this call, so results checked later are set up before the run.
    tk::ExpectCompleted(machine_.Run(body));
  }

  // One direct entry for kValueName, as a driver reading a ULONG writes it.
  static RTL_QUERY_REGISTRY_TABLE DirectEntry(PVOID entryContext, ULONG flags = 0) {
    // The entry starts zeroed, so QueryRoutine is null and there is no default data. Tests that
    // need a default or a type check change the returned copy.
    RTL_QUERY_REGISTRY_TABLE entry{};
    entry.Flags = RTL_QUERY_REGISTRY_DIRECT | flags;
    entry.Name = const_cast<PWSTR>(kValueName);
    entry.EntryContext = entryContext;
    // With this type a missing value has no default, and the query leaves the variable as it was.
    entry.DefaultType = REG_NONE;
    return entry;
  }

  static NTSTATUS QueryOne(ULONG relativeTo, PCWSTR path, RTL_QUERY_REGISTRY_TABLE entry) {
    // The zeroed second entry ends the table; without it the query would read on past the array.
    RTL_QUERY_REGISTRY_TABLE table[2] = {entry, {}};
    return RtlQueryRegistryValues(relativeTo, path, table, nullptr, nullptr);
  }

  tk::Machine machine_;
};

// Data of up to four bytes is stored as it is, whatever the variable held. Longer data takes the
// variable's old content as a signed size, and the sign decides whether a length and type header
// is written before the data.
TEST_F(QueryRegistryValues, DirectStoresNonStringDataByItsSize) {
  const std::vector<std::uint8_t> eight = {1, 2, 3, 4, 5, 6, 7, 8};
  struct Case {
    const char* what;
    ULONG type;
    std::vector<std::uint8_t> data;
    ULONG slotValue; // what the caller put into the ULONG beforehand
    NTSTATUS status;
    std::vector<ULONG> expected; // value, then after[0..]
  };
  // Worked sizes: two bytes over 0xFFFFFFFF replace the low half and give 0xFFFF2211. With -8
  // there is room for exactly the eight data bytes, and -7 is one short. A positive size must also
  // cover the length and type words, so 4 + 4 + 8 = 16 fits and 15 does not.
  const Case cases[] = {
      {"a DWORD lands in the ULONG", REG_DWORD, {7, 0, 0, 0}, 0, STATUS_SUCCESS, {7, kSentinel}},
      {"two bytes replace two bytes only", REG_BINARY, {0x11, 0x22}, 0xFFFFFFFF, STATUS_SUCCESS,
       {0xFFFF2211, kSentinel}},
      {"longer data into a zero size is refused", REG_BINARY, eight, 0, STATUS_BUFFER_TOO_SMALL,
       {0, kSentinel}},
      {"a negative size takes the data alone", REG_BINARY, eight, static_cast<ULONG>(-8),
       STATUS_SUCCESS, {0x04030201, 0x08070605, kSentinel}},
      {"a negative size too small is refused", REG_BINARY, eight, static_cast<ULONG>(-7),
       STATUS_BUFFER_TOO_SMALL, {static_cast<ULONG>(-7), kSentinel}},
      {"a positive size takes length, type and data", REG_QWORD, eight, 16, STATUS_SUCCESS,
       {8, REG_QWORD, 0x04030201, 0x08070605, kSentinel}},
      {"a positive size without room for the header is refused", REG_BINARY, eight, 15,
       STATUS_BUFFER_TOO_SMALL, {15, kSentinel}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Replaces the value the previous case stored under the same name, its type included.
    Registry().SetValue(kParameters, kValueName, c.type, c.data);
    Slot slot = FreshSlot(c.slotValue);
    NTSTATUS status = 0;
    InMachine([&] { status = QueryOne(RTL_REGISTRY_ABSOLUTE, kParameters, DirectEntry(&slot)); });
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(slot.value, c.expected[0]);
    // Entry 0 of `expected` is the ULONG itself, so entry i is compared with after[i - 1]. Words
    // beyond the end of the list are not compared.
    for (std::size_t i = 1; i < c.expected.size(); ++i)
      EXPECT_EQ(slot.after[i - 1], c.expected[i]) << "word " << i;
  }
}

// The hazard the type check exists for: a string where a ULONG was expected is stored as a
// UNICODE_STRING over the ULONG and what follows it, with a buffer allocated for it.
TEST_F(QueryRegistryValues, DirectStringOverAUlongWritesAUnicodeStringPastIt) {
  Registry().SetString(kParameters, kValueName, u"1", REG_SZ);
  Slot slot = FreshSlot(0);
  // Read as a UNICODE_STRING, an all-zero slot has a null Buffer, which makes the query allocate
  // one. Leaving the marker here would pass it off as a buffer address.
  std::memset(slot.after, 0, sizeof slot.after); // the fields after it happen to be zero
  InMachine([&] {
    ASSERT_EQ(QueryOne(RTL_REGISTRY_ABSOLUTE, kParameters, DirectEntry(&slot)), STATUS_SUCCESS);
    auto* string = reinterpret_cast<UNICODE_STRING*>(&slot);
    // Length counts the one character, 2 bytes; MaximumLength adds the terminator, 4 bytes.
    EXPECT_EQ(string->Length, 2);
    EXPECT_EQ(string->MaximumLength, 4);
    ASSERT_NE(string->Buffer, nullptr);
    EXPECT_EQ(string->Buffer[0], u'1');
    EXPECT_EQ(string->Buffer[1], 0);
    EXPECT_NE(std::memcmp(slot.after, Slot{}.after, sizeof slot.after), 0)
        << "the buffer address went past the ULONG";
    // The buffer was allocated by the query and belongs to the caller. Freeing comes last because
    // the checks above read both the buffer and its address.
    RtlFreeUnicodeString(string);
  });
}

TEST_F(QueryRegistryValues, TypeCheckRefusesAMismatchBeforeStoringAnything) {
  // The expected type sits in the top byte of DefaultType and the type of the default in the low
  // part. REG_DWORD is 4, so with a shift of 24 this is 0x04000004.
  const ULONG dwordExpected = REG_DWORD << RTL_QUERY_REGISTRY_TYPECHECK_SHIFT | REG_DWORD;
  struct Case {
    const char* what;
    ULONG type;
    std::vector<std::uint8_t> data;
    NTSTATUS status;
    ULONG value;
  };
  // All three values are four bytes long, and the binary one has the same bytes as the DWORD, so
  // nothing but the type can tell them apart.
  const Case cases[] = {
      {"a DWORD passes", REG_DWORD, {3, 0, 0, 0}, STATUS_SUCCESS, 3},
      {"a string is refused", REG_SZ, {'1', 0, 0, 0}, STATUS_OBJECT_TYPE_MISMATCH, kSentinel},
      {"binary data is refused", REG_BINARY, {3, 0, 0, 0}, STATUS_OBJECT_TYPE_MISMATCH, kSentinel},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Registry().SetValue(kParameters, kValueName, c.type, c.data);
    Slot slot = FreshSlot(kSentinel);
    NTSTATUS status = 0;
    RTL_QUERY_REGISTRY_TABLE entry = DirectEntry(&slot, RTL_QUERY_REGISTRY_TYPECHECK);
    entry.DefaultType = dwordExpected;
    InMachine([&] { status = QueryOne(RTL_REGISTRY_ABSOLUTE, kParameters, entry); });
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(slot.value, c.value);
    // A string stored as a UNICODE_STRING would have spilled into this word.
    EXPECT_EQ(slot.after[0], kSentinel);
  }
}

// Before Windows XP the kernel does not know the type check: a string still lands over the
// ULONG as a UNICODE_STRING.
TEST(QueryRegistryValuesBeforeXp, TypeCheckIsIgnored) {
  for (tk::KernelLevel level : {tk::KernelLevel::Windows98, tk::KernelLevel::WindowsMe,
                                tk::KernelLevel::Windows2000}) {
    SCOPED_TRACE(static_cast<int>(level));
    // Each level needs a machine of its own, because the level is given at construction; the
    // fixture's machine is built with the default options.
    tk::Machine machine({.kernelLevel = level});
    machine.Component<tk::Registry>().SetString(kParameters, kValueName, u"1", REG_SZ);
    Slot slot = FreshSlot(0);
    std::memset(slot.after, 0, sizeof slot.after); // no buffer: the query allocates one
    RTL_QUERY_REGISTRY_TABLE table[2] = {};
    table[0].Flags = RTL_QUERY_REGISTRY_DIRECT | RTL_QUERY_REGISTRY_TYPECHECK;
    table[0].Name = const_cast<PWSTR>(kValueName);
    table[0].EntryContext = &slot;
    // The same request that gets STATUS_OBJECT_TYPE_MISMATCH for a string in the test above; here
    // it has to succeed.
    table[0].DefaultType = REG_DWORD << RTL_QUERY_REGISTRY_TYPECHECK_SHIFT | REG_DWORD;
    tk::ExpectCompleted(machine.Run([&] {
      EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, kParameters, table, nullptr, nullptr),
                STATUS_SUCCESS);
      auto* string = reinterpret_cast<UNICODE_STRING*>(&slot);
      EXPECT_EQ(string->Length, 2) << "stored as the string it is";
      RtlFreeUnicodeString(string);
    }));
    tk::ExpectCompleted(machine.TearDown());
  }
}

// A default stands in for a missing value, not for a missing key: the last two cases supply one as
// well, and it is not stored. REQUIRED likewise wins over a default.
TEST_F(QueryRegistryValues, MissingValuesAndKeys) {
  ULONG defaultValue = 5;
  struct Case {
    const char* what;
    bool keyExists;
    ULONG relativeTo;
    ULONG flags;
    ULONG defaultType;
    NTSTATUS status;
    ULONG value;
  };
  const Case cases[] = {
      {"the default is stored", true, RTL_REGISTRY_ABSOLUTE, 0, REG_DWORD, STATUS_SUCCESS, 5},
      {"no default leaves the variable", true, RTL_REGISTRY_ABSOLUTE, 0, REG_NONE, STATUS_SUCCESS,
       kSentinel},
      {"a required value fails", true, RTL_REGISTRY_ABSOLUTE, RTL_QUERY_REGISTRY_REQUIRED,
       REG_DWORD, STATUS_OBJECT_NAME_NOT_FOUND, kSentinel},
      {"a missing key fails", false, RTL_REGISTRY_ABSOLUTE, 0, REG_DWORD,
       STATUS_OBJECT_NAME_NOT_FOUND, kSentinel},
      {"an optional missing key succeeds with nothing stored", false,
       RTL_REGISTRY_ABSOLUTE | RTL_REGISTRY_OPTIONAL, 0, REG_DWORD, STATUS_SUCCESS, kSentinel},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears what the previous case left. The key then comes back, where the case wants it,
    // through an unrelated value, so that it exists without the value asked for.
    Registry().DeleteKey(kParameters);
    if (c.keyExists)
      Registry().SetDword(kParameters, u"SomethingElse", 1);
    Slot slot = FreshSlot(kSentinel);
    RTL_QUERY_REGISTRY_TABLE entry = DirectEntry(&slot, c.flags);
    entry.DefaultType = c.defaultType;
    entry.DefaultData = &defaultValue;
    entry.DefaultLength = sizeof defaultValue;
    NTSTATUS status = 0;
    InMachine([&] { status = QueryOne(c.relativeTo, kParameters, entry); });
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(slot.value, c.value);
  }
}

// OPTIONAL excuses a missing key, not one that cannot be read: nothing is stored either way.
TEST_F(QueryRegistryValues, AKeyThatCannotBeReadFailsWithItsStatusOptionalOrNot) {
  Registry().SetDword(kParameters, kValueName, 1);
  Registry().FailReads(kParameters, STATUS_ACCESS_DENIED);
  // The braces around each element give both the type ULONG, which a range written as a list
  // needs.
  for (ULONG relativeTo : {ULONG{RTL_REGISTRY_ABSOLUTE}, ULONG{RTL_REGISTRY_ABSOLUTE | RTL_REGISTRY_OPTIONAL}}) {
    Slot slot = FreshSlot(kSentinel);
    NTSTATUS status = 0;
    InMachine([&] { status = QueryOne(relativeTo, kParameters, DirectEntry(&slot)); });
    EXPECT_EQ(status, STATUS_ACCESS_DENIED);
    EXPECT_EQ(slot.value, kSentinel);
  }
  // The injected failure affects the query's reads but not this direct look-up, which shows that
  // the refusal did not remove anything.
  EXPECT_NE(Registry().FindValue(kParameters, kValueName), nullptr) << "the value stays";
}

// A non-null Buffer makes the query copy into the caller's memory instead of allocating. "abc"
// needs 6 bytes plus 2 for the terminator, so a MaximumLength of 8 suffices and 6 does not.
TEST_F(QueryRegistryValues, DirectStringIntoAPreparedBuffer) {
  Registry().SetString(kParameters, kValueName, u"abc", REG_SZ);
  struct Case {
    const char* what;
    USHORT maximumLength;
    NTSTATUS status;
    USHORT length;
  };
  const Case cases[] = {
      {"room for the terminator", 8, STATUS_SUCCESS, 6},
      {"no room for the terminator", 6, STATUS_BUFFER_TOO_SMALL, 0x77},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WCHAR buffer[8] = {u'x', u'x', u'x', u'x', u'x', u'x', u'x', u'x'};
    // The odd starting Length shows whether the query touched the field: it must become 6 on
    // success and stay 0x77 on refusal.
    UNICODE_STRING string{0x77, c.maximumLength, buffer};
    NTSTATUS status = 0;
    InMachine([&] { status = QueryOne(RTL_REGISTRY_ABSOLUTE, kParameters, DirectEntry(&string)); });
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(string.Length, c.length);
    EXPECT_EQ(string.Buffer, buffer);
    if (NT_SUCCESS(c.status)) {
      // Both strings are built with an explicit count of four so that the terminator is compared
      // too. The buffer began as all x, so a zero there was written by the query.
      EXPECT_EQ(std::u16string(buffer, 4), std::u16string(u"abc\0", 4));
    }
  }
}

// DefaultLength stays 0, so the size has to come from the terminated text: "none" is 4 characters,
// giving a Length of 8 and a MaximumLength of 10.
TEST_F(QueryRegistryValues, DirectStringDefaultTakesItsLengthFromTheString) {
  InMachine([&] {
    UNICODE_STRING string{};
    RTL_QUERY_REGISTRY_TABLE entry = DirectEntry(&string);
    entry.DefaultType = REG_SZ;
    entry.DefaultData = const_cast<char16_t*>(u"none");
    // The key must exist, since a missing key fails the query before any default is used.
    Registry().CreateKey(kParameters);
    ASSERT_EQ(QueryOne(RTL_REGISTRY_ABSOLUTE, kParameters, entry), STATUS_SUCCESS);
    EXPECT_EQ(string.Length, 8);
    EXPECT_EQ(string.MaximumLength, 10);
    EXPECT_EQ(std::u16string(string.Buffer), u"none");
    RtlFreeUnicodeString(&string);
  });
}

// The value is stored under a path and a name whose case differs from the ones queried, so both
// rows pass only if look-ups ignore case.
TEST_F(QueryRegistryValues, RelativeBasesAndCaseOfNames) {
  Registry().SetDword(u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Morvalquentis\\Parameters",
                      u"morvalquentisenable", 9);
  struct Case {
    const char* what;
    ULONG relativeTo;
    const char16_t* path;
  };
  const Case cases[] = {
      {"absolute, other case", RTL_REGISTRY_ABSOLUTE, kParameters},
      {"relative to the services key", RTL_REGISTRY_SERVICES, u"Morvalquentis\\Parameters"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ULONG value = 0;
    NTSTATUS status = 0;
    InMachine([&] { status = QueryOne(c.relativeTo, c.path, DirectEntry(&value)); });
    EXPECT_EQ(status, STATUS_SUCCESS);
    EXPECT_EQ(value, 9u);
  }
}

TEST_F(QueryRegistryValues, RefusesMalformedRequests) {
  Registry().SetDword(kParameters, kValueName, 1);
  // Shared by all the cases and not reset between them, because each refusal must leave it
  // unwritten.
  ULONG value = kSentinel;
  struct Case {
    const char* what;
    ULONG relativeTo;
    RTL_QUERY_REGISTRY_TABLE entry;
    NTSTATUS status;
  };
  RTL_QUERY_REGISTRY_TABLE unnamedDirect = DirectEntry(&value);
  // Direct mode has to know which value goes into the variable. A missing name is accepted only
  // for query routines, where it means every value of the key.
  unnamedDirect.Name = nullptr;
  const Case cases[] = {
      {"a handle, of which this kernel has none", RTL_REGISTRY_HANDLE, DirectEntry(&value),
       STATUS_INVALID_HANDLE},
      {"a base beyond the defined ones", RTL_REGISTRY_MAXIMUM, DirectEntry(&value),
       STATUS_INVALID_PARAMETER},
      {"a direct entry without a name", RTL_REGISTRY_ABSOLUTE, unnamedDirect,
       STATUS_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NTSTATUS status = 0;
    InMachine([&] { status = QueryOne(c.relativeTo, kParameters, c.entry); });
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(value, kSentinel);
  }
}

TEST_F(QueryRegistryValues, AtDispatchLevelBugChecks) {
  Registry().SetDword(kParameters, kValueName, 1);
  // Runs the machine directly because InMachine would fail the test when the run ends in a bug
  // check.
  tk::RunResult result = machine_.Run([&] {
    ULONG value = 0;
    // Raised from inside the run, on the thread that then makes the call; RtlQueryRegistryValues
    // must be called at PASSIVE_LEVEL.
    tk::CurrentContext().SetIrql(tk::kDispatchLevel);
    QueryOne(RTL_REGISTRY_ABSOLUTE, kParameters, DirectEntry(&value));
  });
  tk::ExpectBugCheck(result, 0x0A);
}

// What each call of a query routine saw.
struct Call {
  std::u16string name; // "(null)" for a call without a name
  ULONG type;
  std::vector<std::uint8_t> data;
  PVOID context;
  PVOID entryContext;
};

// Passed as the context of the whole query. `answer` is what the routine returns from each call,
// which lets a test choose how the query sees it end.
struct Recorder {
  std::vector<Call> calls;
  NTSTATUS answer = STATUS_SUCCESS;
};

NTSTATUS NTAPI Record(PWSTR valueName, ULONG valueType, PVOID valueData, ULONG valueLength,
                      PVOID context, PVOID entryContext) {
  auto* recorder = static_cast<Recorder*>(context);
  const auto* bytes = static_cast<const std::uint8_t*>(valueData);
  // Copies the name and the bytes, so the checks made after the run do not depend on memory the
  // query owns. A call with no data has length 0 and gives an empty vector.
  recorder->calls.push_back({valueName ? std::u16string(valueName) : u"(null)", valueType,
                             std::vector<std::uint8_t>(bytes, bytes + valueLength), context,
                             entryContext});
  // Returned after recording, so a call that answers with a failure is still counted.
  return recorder->answer;
}

// The bytes a routine receives for a string, terminator included: "one" becomes (3 + 1) * 2 = 8
// bytes, the last two left at zero.
std::vector<std::uint8_t> Terminated(std::u16string_view text) {
  std::vector<std::uint8_t> bytes((text.size() + 1) * 2, 0);
  std::memcpy(bytes.data(), text.data(), text.size() * 2);
  return bytes;
}

class QueryRoutine : public QueryRegistryValues {
 protected:
  // Without the DIRECT flag the value goes to Record rather than to memory at EntryContext, which
  // is handed through to the routine untouched.
  RTL_QUERY_REGISTRY_TABLE RoutineEntry(const char16_t* name, ULONG flags = 0) {
    RTL_QUERY_REGISTRY_TABLE entry{};
    entry.QueryRoutine = Record;
    entry.Flags = flags;
    entry.Name = const_cast<PWSTR>(name);
    entry.EntryContext = &entryContext_;
    return entry;
  }

  NTSTATUS Query(std::vector<RTL_QUERY_REGISTRY_TABLE> table, PVOID environment = nullptr) {
    // Adds the zeroed end entry to this function's own copy of the table, so callers list just the
    // entries they mean.
    table.push_back({});
    NTSTATUS status = 0;
    InMachine([&] {
      status = RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, kParameters, table.data(), &recorder_,
                                      environment);
    });
    return status;
  }

  int entryContext_ = 0;
  Recorder recorder_;
};

TEST_F(QueryRoutine, ExpandableStringsAreExpandedUnlessNoExpand) {
  Registry().SetString(kParameters, u"Path", u"%SystemRoot%\\x %Unset% 100%", REG_EXPAND_SZ);
  // An environment block is a row of NAME=value strings closed by an empty one. The written \0
  // ends the last string and the literal's own terminator closes the block.
  const char16_t environment[] = u"Other=1\0SYSTEMROOT=C:\\WINDOWS\0";
  ASSERT_EQ(Query({RoutineEntry(u"Path"), RoutineEntry(u"Path", RTL_QUERY_REGISTRY_NOEXPAND)},
                  const_cast<char16_t*>(environment)),
            STATUS_SUCCESS);
  ASSERT_EQ(recorder_.calls.size(), 2u);
  EXPECT_EQ(recorder_.calls[0].type, static_cast<ULONG>(REG_SZ));
  // An expanded value is reported as REG_SZ. The name matches in another case, while a variable
  // that is not in the block and a lone percent sign stay as written.
  EXPECT_EQ(recorder_.calls[0].data, Terminated(u"C:\\WINDOWS\\x %Unset% 100%"));
  EXPECT_EQ(recorder_.calls[1].type, static_cast<ULONG>(REG_EXPAND_SZ));
  EXPECT_EQ(recorder_.calls[1].data, Terminated(u"%SystemRoot%\\x %Unset% 100%"));
  EXPECT_EQ(recorder_.calls[0].context, &recorder_);
  EXPECT_EQ(recorder_.calls[0].entryContext, &entryContext_);
}

TEST_F(QueryRoutine, MultiStringsArriveOneByOneUnlessNoExpand) {
  const std::u16string_view strings[] = {u"one", u"two"};
  Registry().SetMultiString(kParameters, u"List", strings);
  ASSERT_EQ(Query({RoutineEntry(u"List"), RoutineEntry(u"List", RTL_QUERY_REGISTRY_NOEXPAND)}),
            STATUS_SUCCESS);
  // Two calls for the strings of the first entry and one for the second entry, which gets the
  // whole list.
  ASSERT_EQ(recorder_.calls.size(), 3u);
  EXPECT_EQ(recorder_.calls[0].data, Terminated(u"one"));
  EXPECT_EQ(recorder_.calls[1].data, Terminated(u"two"));
  EXPECT_EQ(recorder_.calls[0].type, static_cast<ULONG>(REG_SZ));
  EXPECT_EQ(recorder_.calls[2].type, static_cast<ULONG>(REG_MULTI_SZ));
  // The raw list is "one", "two" and a closing empty string: 4 + 4 + 1 = 9 characters, or 18
  // bytes.
  EXPECT_EQ(recorder_.calls[2].data.size(), sizeof(u"one\0two\0"));
}

TEST_F(QueryRoutine, WithoutANameEveryValueOrNoneAtAll) {
  Registry().SetDword(kParameters, u"First", 1);
  Registry().SetString(kParameters, u"Second", u"2", REG_SZ);
  ASSERT_EQ(Query({RoutineEntry(nullptr), RoutineEntry(nullptr, RTL_QUERY_REGISTRY_NOVALUE)}),
            STATUS_SUCCESS);
  // The first entry yields a call for each of the two values; NOVALUE yields one call with no
  // name, no type and no data.
  ASSERT_EQ(recorder_.calls.size(), 3u);
  EXPECT_EQ(recorder_.calls[0].name, u"First");
  EXPECT_EQ(recorder_.calls[1].name, u"Second");
  EXPECT_EQ(recorder_.calls[2].name, u"(null)");
  EXPECT_EQ(recorder_.calls[2].type, static_cast<ULONG>(REG_NONE));
  EXPECT_TRUE(recorder_.calls[2].data.empty());
}

TEST_F(QueryRoutine, AFailingRoutineEndsTheQueryWithItsStatus) {
  Registry().SetDword(kParameters, u"First", 1);
  Registry().SetDword(kParameters, u"Second", 2);
  recorder_.answer = STATUS_INSUFFICIENT_RESOURCES;
  EXPECT_EQ(Query({RoutineEntry(u"First"), RoutineEntry(u"Second")}), STATUS_INSUFFICIENT_RESOURCES);
  // The second entry is not reached once the first call has failed.
  EXPECT_EQ(recorder_.calls.size(), 1u);
}

// The one failure of a routine that the platform ignores.
TEST_F(QueryRoutine, ARoutinesBufferTooSmallIsIgnored) {
  Registry().SetDword(kParameters, u"First", 1);
  Registry().SetDword(kParameters, u"Second", 2);
  recorder_.answer = STATUS_BUFFER_TOO_SMALL;
  EXPECT_EQ(Query({RoutineEntry(u"First"), RoutineEntry(u"Second"),
                   RoutineEntry(nullptr, RTL_QUERY_REGISTRY_NOVALUE)}),
            STATUS_SUCCESS);
  EXPECT_EQ(recorder_.calls.size(), 3u) << "every entry was still served";
}

// A subkey entry makes no call itself; it changes the key that later entries read. TOPKEY goes
// back to the key the query began with, so the same name gives 2 and then 1.
TEST_F(QueryRoutine, SubkeyEntriesMoveTheFocusUntilTheTopKeyEntry) {
  std::u16string sub = std::u16string(kParameters) + u"\\Sub";
  Registry().SetDword(kParameters, u"Where", 1);
  Registry().SetDword(sub, u"Where", 2);
  RTL_QUERY_REGISTRY_TABLE subkey{};
  subkey.Flags = RTL_QUERY_REGISTRY_SUBKEY;
  subkey.Name = const_cast<PWSTR>(u"sub");
  ASSERT_EQ(Query({subkey, RoutineEntry(u"Where"), RoutineEntry(u"Where", RTL_QUERY_REGISTRY_TOPKEY)}),
            STATUS_SUCCESS);
  ASSERT_EQ(recorder_.calls.size(), 2u);
  // The first byte is enough, as a DWORD is stored low byte first and both values are below 256.
  EXPECT_EQ(recorder_.calls[0].data[0], 2);
  EXPECT_EQ(recorder_.calls[1].data[0], 1);
}

// The routine still receives the value before it is deleted, and the key remains even though its
// last value is gone.
TEST_F(QueryRoutine, DeleteRemovesTheValueAfterTheQuery) {
  Registry().SetDword(kParameters, u"Once", 1);
  ASSERT_EQ(Query({RoutineEntry(u"Once", RTL_QUERY_REGISTRY_DELETE)}), STATUS_SUCCESS);
  EXPECT_EQ(recorder_.calls.size(), 1u);
  EXPECT_EQ(Registry().FindValue(kParameters, u"Once"), nullptr);
  EXPECT_TRUE(Registry().KeyExists(kParameters));
}

} // namespace

// RtlQueryRegistryValues over the machine's registry, with the platform's documented behaviour
// for every kind of table entry. Direct mode stores into EntryContext by the type of the value
// found, not by what the caller expected, as the real routine does: a string value lands on
// EntryContext as a UNICODE_STRING even where the caller put a ULONG, so a driver that does not
// ask for a type check can be shown writing past its variable.
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/ex/fault.h"
#include "platform/ex/pool.h"
#include "platform/ke/trace.h"
#include "platform/machine/machine.h"
#include "platform/rtl/registry.h"
#include "platform/verifier/verifier.h"
#include "wdm/rtl.h"

namespace tk {
namespace {

// Bounds on what the caller hands in, so that a table or string without its terminator ends
// in a refusal instead of a walk through memory.
constexpr std::size_t kMaxTableEntries = 256;
constexpr std::size_t kMaxEnvironmentCharacters = 32768;

// Strings that the routine allocates for a direct query are the caller's to free with
// RtlFreeUnicodeString. They are charged to the caller's code, so a driver that forgets one is
// found when it unloads.
constexpr std::uint32_t kQueryStringTag = 'R' | 't' << 8 | 'l' << 16 | 'Q' << 24;

std::optional<std::u16string_view> BaseKey(ULONG relativeTo) {
  switch (relativeTo) {
  case RTL_REGISTRY_ABSOLUTE:
    return u"";
  case RTL_REGISTRY_SERVICES:
    return u"\\Registry\\Machine\\System\\CurrentControlSet\\Services";
  case RTL_REGISTRY_CONTROL:
    return u"\\Registry\\Machine\\System\\CurrentControlSet\\Control";
  case RTL_REGISTRY_WINDOWS_NT:
    return u"\\Registry\\Machine\\Software\\Microsoft\\Windows NT\\CurrentVersion";
  case RTL_REGISTRY_DEVICEMAP:
    return u"\\Registry\\Machine\\Hardware\\DeviceMap";
  case RTL_REGISTRY_USER:
    // Kernel threads run as the system, whose user key is the default one.
    return u"\\Registry\\User\\.Default";
  }
  return std::nullopt;
}

// A zero-terminated string of the caller's, or nothing when it runs past `limit` characters.
std::optional<std::u16string> ReadCallerString(PCWSTR text, std::size_t limit) {
  std::u16string copy;
  for (std::size_t i = 0; i <= limit; ++i) {
    if (text[i] == 0)
      return copy;
    copy.push_back(text[i]);
  }
  return std::nullopt;
}

std::vector<std::uint8_t> Bytes(const void* data, std::size_t length) {
  const auto* start = static_cast<const std::uint8_t*>(data);
  return std::vector<std::uint8_t>(start, start + length);
}

std::u16string TextOf(const std::vector<std::uint8_t>& bytes) {
  std::u16string text(bytes.size() / 2, u'\0');
  std::memcpy(text.data(), bytes.data(), text.size() * 2);
  return text;
}

std::vector<std::uint8_t> TerminatedBytes(std::u16string_view text) {
  std::vector<std::uint8_t> bytes((text.size() + 1) * 2, 0);
  std::memcpy(bytes.data(), text.data(), text.size() * 2);
  return bytes;
}

bool IsStringType(ULONG type) {
  return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ;
}

// The caller's environment block: "NAME=value" strings, each terminated, the block ended by an
// empty one. Without a block there are no variables.
std::optional<std::u16string> Variable(PVOID environment, std::u16string_view name) {
  if (environment == nullptr)
    return std::nullopt;
  const auto* block = static_cast<const char16_t*>(environment);
  std::size_t start = 0;
  while (start < kMaxEnvironmentCharacters && block[start] != 0) {
    std::u16string_view entry(block + start);
    std::size_t equals = entry.find(u'=', 1);
    if (equals != std::u16string_view::npos && EqualNoCase(entry.substr(0, equals), name))
      return std::u16string(entry.substr(equals + 1));
    start += entry.size() + 1;
  }
  return std::nullopt;
}

// %NAME% is replaced by the variable's value; a name that is not set stays as written, as the
// platform's expansion leaves it.
std::u16string Expand(std::u16string_view text, PVOID environment) {
  std::u16string expanded;
  std::size_t position = 0;
  while (position < text.size()) {
    std::size_t open = text.find(u'%', position);
    std::size_t close = open == std::u16string_view::npos ? open : text.find(u'%', open + 1);
    if (close == std::u16string_view::npos) {
      expanded.append(text.substr(position));
      break;
    }
    expanded.append(text.substr(position, open - position));
    std::optional<std::u16string> value = Variable(environment, text.substr(open + 1, close - open - 1));
    if (value) {
      expanded.append(*value);
      position = close + 1;
      continue;
    }
    // Keep the first '%' and look for a variable from the second one on.
    expanded.append(text.substr(open, close - open));
    position = close;
  }
  return expanded;
}

// RTL_QUERY_REGISTRY_TYPECHECK came to the platform long after the routine, through an update
// that reached Windows XP but not the kernels before it: 98, Me and 2000 take the flag for
// one they do not know and ignore it, storing whatever type they find.
bool TypeCheckHonoured(KernelLevel level) { return level >= KernelLevel::WindowsXp; }

class Query {
 public:
  Query(Registry& registry, std::u16string top, PVOID context, PVOID environment,
        std::uintptr_t caller)
      : registry_(registry), top_(top), focus_(std::move(top)), context_(context),
        environment_(environment), caller_(caller),
        typeCheckHonoured_(TypeCheckHonoured(CurrentMachine().Config().kernelLevel)) {}

  NTSTATUS Run(PRTL_QUERY_REGISTRY_TABLE table) {
    for (std::size_t i = 0; i < kMaxTableEntries; ++i) {
      RTL_QUERY_REGISTRY_TABLE& entry = table[i];
      if (entry.QueryRoutine == nullptr &&
          (entry.Flags & (RTL_QUERY_REGISTRY_SUBKEY | RTL_QUERY_REGISTRY_DIRECT)) == 0)
        return STATUS_SUCCESS;
      NTSTATUS status = Entry(entry);
      if (!NT_SUCCESS(status))
        return status;
    }
    TraceF("RtlQueryRegistryValues: the table has no end within %zu entries", kMaxTableEntries);
    return STATUS_INVALID_PARAMETER;
  }

 private:
  NTSTATUS Entry(RTL_QUERY_REGISTRY_TABLE& entry) {
    if (entry.Flags & RTL_QUERY_REGISTRY_TOPKEY)
      focus_ = top_;
    if (entry.Flags & RTL_QUERY_REGISTRY_SUBKEY)
      return ChangeFocus(entry);
    if (entry.Name != nullptr)
      return Named(entry);
    if (entry.Flags & RTL_QUERY_REGISTRY_DIRECT)
      return STATUS_INVALID_PARAMETER;
    if (entry.Flags & RTL_QUERY_REGISTRY_NOVALUE)
      return CallRoutine(entry, nullptr, REG_NONE, nullptr, 0);
    return EnumerateAll(entry);
  }

  // The entries after a subkey entry are for that key, relative to the path of the call, until
  // the next subkey or top-key entry.
  NTSTATUS ChangeFocus(const RTL_QUERY_REGISTRY_TABLE& entry) {
    if (entry.Name == nullptr)
      return STATUS_INVALID_PARAMETER;
    std::optional<std::u16string> name = ReadCallerString(entry.Name, Registry::kMaxPathCharacters);
    if (!name)
      return STATUS_INVALID_PARAMETER;
    std::u16string subkey = top_ + u'\\' + *name;
    if (!registry_.KeyExists(subkey))
      return STATUS_OBJECT_NAME_NOT_FOUND;
    focus_ = std::move(subkey);
    return STATUS_SUCCESS;
  }

  NTSTATUS Named(RTL_QUERY_REGISTRY_TABLE& entry) {
    std::optional<std::u16string> name = ReadCallerString(entry.Name, Registry::kMaxPathCharacters);
    if (!name)
      return STATUS_INVALID_PARAMETER;
    const RegistryValue* value = registry_.FindValue(focus_, *name);
    if (value == nullptr)
      return Missing(entry);
    ULONG expected = entry.DefaultType >> RTL_QUERY_REGISTRY_TYPECHECK_SHIFT;
    bool typeChecked = typeCheckHonoured_ &&
                       (entry.Flags & (RTL_QUERY_REGISTRY_DIRECT | RTL_QUERY_REGISTRY_TYPECHECK)) ==
                           (RTL_QUERY_REGISTRY_DIRECT | RTL_QUERY_REGISTRY_TYPECHECK);
    if (typeChecked && value->type != expected) {
      TraceF("RtlQueryRegistryValues: value of type %u where type %u was asked for",
             value->type, expected);
      return STATUS_OBJECT_TYPE_MISMATCH;
    }
    // Copied before delivery: a query routine may change the registry.
    ULONG type = value->type;
    std::vector<std::uint8_t> data = value->data;
    NTSTATUS status = Deliver(entry, entry.Name, type, std::move(data));
    if (NT_SUCCESS(status) && (entry.Flags & RTL_QUERY_REGISTRY_DELETE))
      registry_.DeleteValue(focus_, *name);
    return status;
  }

  NTSTATUS Missing(RTL_QUERY_REGISTRY_TABLE& entry) {
    if (entry.Flags & RTL_QUERY_REGISTRY_REQUIRED)
      return STATUS_OBJECT_NAME_NOT_FOUND;
    ULONG type = entry.DefaultType & ~RTL_QUERY_REGISTRY_TYPECHECK_MASK;
    if (type == REG_NONE)
      return STATUS_SUCCESS;
    return Deliver(entry, entry.Name, type, DefaultData(entry, type));
  }

  // A zero DefaultLength for a string default means the length of the string itself, with its
  // terminator (for a multi-string, up to and with the empty string that ends it).
  static std::vector<std::uint8_t> DefaultData(const RTL_QUERY_REGISTRY_TABLE& entry, ULONG type) {
    if (entry.DefaultData == nullptr)
      return {};
    if (entry.DefaultLength != 0 || !IsStringType(type))
      return Bytes(entry.DefaultData, entry.DefaultLength);
    const auto* text = static_cast<const char16_t*>(entry.DefaultData);
    std::size_t characters = std::char_traits<char16_t>::length(text);
    if (type == REG_MULTI_SZ)
      while (text[characters + 1] != 0)
        characters += std::char_traits<char16_t>::length(text + characters + 1) + 1;
    return Bytes(text, (characters + (type == REG_MULTI_SZ ? 2 : 1)) * 2);
  }

  // Without a name, the routine is called for every value of the key, in the key's order.
  NTSTATUS EnumerateAll(RTL_QUERY_REGISTRY_TABLE& entry) {
    std::span<const RegistryValue> current = registry_.Values(focus_);
    std::vector<RegistryValue> values(current.begin(), current.end());
    for (RegistryValue& value : values) {
      NTSTATUS status = Deliver(entry, value.name.data(), value.type, std::move(value.data));
      if (!NT_SUCCESS(status))
        return status;
      if (entry.Flags & RTL_QUERY_REGISTRY_DELETE)
        registry_.DeleteValue(focus_, value.name);
    }
    return STATUS_SUCCESS;
  }

  // Unless the caller said NOEXPAND, an expandable string arrives expanded as REG_SZ and a
  // multi-string arrives as one REG_SZ per string.
  NTSTATUS Deliver(RTL_QUERY_REGISTRY_TABLE& entry, PWSTR name, ULONG type,
                   std::vector<std::uint8_t> data) {
    bool noExpand = entry.Flags & RTL_QUERY_REGISTRY_NOEXPAND;
    if (type == REG_EXPAND_SZ && !noExpand) {
      std::u16string text = TextOf(data);
      text.resize(std::char_traits<char16_t>::length(text.c_str()));
      return Hand(entry, name, REG_SZ, TerminatedBytes(Expand(text, environment_)));
    }
    if (type == REG_MULTI_SZ && !noExpand)
      return HandEachString(entry, name, TextOf(data));
    return Hand(entry, name, type, std::move(data));
  }

  NTSTATUS HandEachString(RTL_QUERY_REGISTRY_TABLE& entry, PWSTR name, const std::u16string& text) {
    std::size_t start = 0;
    while (start < text.size() && text[start] != 0) {
      std::size_t end = text.find(u'\0', start);
      if (end == std::u16string::npos)
        end = text.size();
      NTSTATUS status = Hand(entry, name, REG_SZ, TerminatedBytes(std::u16string_view(text).substr(start, end - start)));
      if (!NT_SUCCESS(status))
        return status;
      start = end + 1;
    }
    return STATUS_SUCCESS;
  }

  NTSTATUS Hand(RTL_QUERY_REGISTRY_TABLE& entry, PWSTR name, ULONG type,
                std::vector<std::uint8_t> data) {
    if (entry.Flags & RTL_QUERY_REGISTRY_DIRECT)
      return StoreDirect(entry.EntryContext, type, data);
    return CallRoutine(entry, name, type, data.empty() ? nullptr : data.data(),
                       static_cast<ULONG>(data.size()));
  }

  // A routine's failure ends the query with its status, except STATUS_BUFFER_TOO_SMALL, which
  // the platform ignores: the query goes on as if the routine had succeeded.
  NTSTATUS CallRoutine(RTL_QUERY_REGISTRY_TABLE& entry, PWSTR name, ULONG type, PVOID data,
                       ULONG length) {
    NTSTATUS status = entry.QueryRoutine(name, type, data, length, context_, entry.EntryContext);
    return status == STATUS_BUFFER_TOO_SMALL ? STATUS_SUCCESS : status;
  }

  // Where the data goes is decided by its type alone:
  // - a string (REG_SZ, and REG_EXPAND_SZ or REG_MULTI_SZ kept whole by NOEXPAND): EntryContext
  //   is a UNICODE_STRING; without a Buffer one is allocated from paged pool, otherwise the
  //   string must fit in MaximumLength;
  // - anything else of at most sizeof(ULONG) bytes: copied to EntryContext;
  // - anything longer: EntryContext starts with a LONG whose magnitude is the buffer's size.
  //   Negative, the data alone is copied to the start of the buffer; zero or positive, the
  //   buffer receives the data's length (ULONG), its type (ULONG), then the data. Either way a
  //   buffer too small for what it is to receive gets nothing and the query fails with
  //   STATUS_BUFFER_TOO_SMALL.
  NTSTATUS StoreDirect(PVOID entryContext, ULONG type, const std::vector<std::uint8_t>& data) {
    if (IsStringType(type))
      return StoreString(*static_cast<PUNICODE_STRING>(entryContext), data);
    if (data.size() <= sizeof(ULONG)) {
      std::memcpy(entryContext, data.data(), data.size());
      return STATUS_SUCCESS;
    }
    LONG size;
    std::memcpy(&size, entryContext, sizeof size);
    auto* buffer = static_cast<std::uint8_t*>(entryContext);
    if (size < 0) {
      if (data.size() > static_cast<std::size_t>(-static_cast<std::int64_t>(size)))
        return STATUS_BUFFER_TOO_SMALL;
      std::memcpy(buffer, data.data(), data.size());
      return STATUS_SUCCESS;
    }
    if (data.size() + 2 * sizeof(ULONG) > static_cast<std::size_t>(size))
      return STATUS_BUFFER_TOO_SMALL;
    ULONG header[2] = {static_cast<ULONG>(data.size()), type};
    std::memcpy(buffer, header, sizeof header);
    std::memcpy(buffer + sizeof header, data.data(), data.size());
    return STATUS_SUCCESS;
  }

  // Length leaves out the terminating zero character when the data ends with one.
  NTSTATUS StoreString(UNICODE_STRING& string, const std::vector<std::uint8_t>& data) {
    if (data.size() > 0xFFFF)
      return STATUS_BUFFER_TOO_SMALL;
    if (string.Buffer == nullptr && !data.empty()) {
      NTSTATUS status = AllocateString(string, data.size());
      if (!NT_SUCCESS(status))
        return status;
    } else if (data.size() > string.MaximumLength) {
      return STATUS_BUFFER_TOO_SMALL;
    }
    std::size_t length = data.size() & ~std::size_t{1};
    if (length >= 2 && data[length - 1] == 0 && data[length - 2] == 0)
      length -= 2;
    if (!data.empty())
      std::memcpy(string.Buffer, data.data(), data.size());
    string.Length = static_cast<USHORT>(length);
    return STATUS_SUCCESS;
  }

  NTSTATUS AllocateString(UNICODE_STRING& string, std::size_t size) {
    Machine& machine = CurrentMachine();
    if (machine.Faults().ShouldFail(FaultSite::PoolAllocation, caller_, kQueryStringTag))
      return STATUS_INSUFFICIENT_RESOURCES;
    string.Buffer = static_cast<PWSTR>(machine.Pool().Allocate(PoolKind::Paged, size, kQueryStringTag, caller_));
    string.MaximumLength = static_cast<USHORT>(size);
    return STATUS_SUCCESS;
  }

  Registry& registry_;
  const std::u16string top_;
  std::u16string focus_;
  PVOID context_;
  PVOID environment_;
  std::uintptr_t caller_;
  bool typeCheckHonoured_;
};

NTSTATUS QueryRegistryValues(ULONG relativeTo, PCWSTR path, PRTL_QUERY_REGISTRY_TABLE table,
                             PVOID context, PVOID environment, std::uintptr_t caller) {
  bool optional = relativeTo & RTL_REGISTRY_OPTIONAL;
  relativeTo &= ~RTL_REGISTRY_OPTIONAL;
  // This kernel hands out no registry handles, so none can be valid.
  if (relativeTo & RTL_REGISTRY_HANDLE)
    return STATUS_INVALID_HANDLE;
  std::optional<std::u16string_view> base = BaseKey(relativeTo);
  if (!base || table == nullptr || (path == nullptr && relativeTo == RTL_REGISTRY_ABSOLUTE))
    return STATUS_INVALID_PARAMETER;
  std::u16string key(*base);
  if (path != nullptr) {
    std::optional<std::u16string> relative = ReadCallerString(path, Registry::kMaxPathCharacters);
    if (!relative)
      return STATUS_INVALID_PARAMETER;
    if (!key.empty())
      key += u'\\';
    key += *relative;
  }
  Registry& registry = CurrentMachine().Component<Registry>();
  // OPTIONAL excuses a key that is missing, not one that cannot be read.
  if (std::optional<std::int32_t> failure = registry.ReadFailure(key)) {
    TraceF("RtlQueryRegistryValues: the key cannot be read (0x%08X)", static_cast<unsigned>(*failure));
    return *failure;
  }
  // With OPTIONAL a missing key is success with nothing queried: no default is stored, so a
  // caller that needs one presets its variable.
  if (!registry.KeyExists(key)) {
    TraceF("RtlQueryRegistryValues: the key does not exist%s", optional ? " (optional)" : "");
    return optional ? STATUS_SUCCESS : STATUS_OBJECT_NAME_NOT_FOUND;
  }
  return Query(registry, std::move(key), context, environment, caller).Run(table);
}

} // namespace
} // namespace tk

extern "C" NTSTATUS NTAPI RtlQueryRegistryValues(ULONG RelativeTo, PCWSTR Path,
                                                 PRTL_QUERY_REGISTRY_TABLE QueryTable,
                                                 PVOID Context, PVOID Environment) {
  tk::EnterService("RtlQueryRegistryValues");
  tk::RequireIrqlAtMost("RtlQueryRegistryValues", tk::kPassiveLevel);
  auto caller = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  return tk::QueryRegistryValues(RelativeTo, Path, QueryTable, Context, Environment, caller);
}

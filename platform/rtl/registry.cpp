/*
 * Keeps an in-memory registry as one flat, ordered map from normalized path to values, so the key
 * tree exists only in the path strings. Each path goes through Normalize before it reaches a map;
 * writers then use CreateNormalized, which adds missing ancestors, while readers look up without
 * adding anything. The typed setters encode their data as bytes and end in SetValue. Injected read
 * failures sit in a second map that the lookups here do not consult, so a caller has to ask
 * ReadFailure itself.
 */
#include "platform/rtl/registry.h"

#include <algorithm>
#include <cassert>

#include "wdm/rtl.h"

namespace tk {

// à (0xE0) becomes À (0xC0). ß (0xDF) and ÿ (0xFF) lie outside the range and stay as they are; ÿ
// less 0x20 would be ß.
char16_t UpcaseCharacter(char16_t character) {
  if (character >= u'a' && character <= u'z')
    return static_cast<char16_t>(character - (u'a' - u'A'));
  // Latin-1: à..þ map to À..Þ, except the division sign.
  if (character >= 0xE0 && character <= 0xFE && character != 0xF7)
    return static_cast<char16_t>(character - 0x20);
  return character;
}

bool EqualNoCase(std::u16string_view left, std::u16string_view right) {
  // The sizes must match first, because std::equal reads as many characters from `right` as `left`
  // holds.
  return left.size() == right.size() &&
         std::equal(left.begin(), left.end(), right.begin(), [](char16_t a, char16_t b) {
           return UpcaseCharacter(a) == UpcaseCharacter(b);
         });
}

std::u16string Registry::Normalize(std::u16string_view path) {
  assert(path.size() <= kMaxPathCharacters && "registry path beyond the registry's bound");
  std::u16string normalized;
  normalized.reserve(path.size() + 1);
  // Starting as if after a separator gives a leading backslash even to a path without one. A
  // separator is written only once a character follows it, so runs collapse and a trailing one is
  // dropped: "Registry\\Machine\" becomes "\REGISTRY\MACHINE".
  bool atSeparator = true;
  for (char16_t character : path) {
    if (character == u'\\') {
      atSeparator = true;
      continue;
    }
    if (atSeparator)
      normalized.push_back(u'\\');
    atSeparator = false;
    normalized.push_back(UpcaseCharacter(character));
  }
  return normalized;
}

// For "\A\B\C" the loop adds "\A" and "\A\B", and the last line adds or finds the full path.
// try_emplace leaves the values of an existing ancestor alone. The reference survives later
// insertions, since map nodes do not move.
Registry::Key& Registry::CreateNormalized(const std::u16string& normalized) {
  // Every key above exists whenever a key exists, so a walk from the top creates the chain.
  for (std::size_t end = normalized.find(u'\\', 1); end != std::u16string::npos;
       end = normalized.find(u'\\', end + 1))
    keys_.try_emplace(normalized.substr(0, end));
  return keys_[normalized];
}

const Registry::Key* Registry::Find(std::u16string_view path) const {
  auto found = keys_.find(Normalize(path));
  return found == keys_.end() ? nullptr : &found->second;
}

void Registry::CreateKey(std::u16string_view path) { CreateNormalized(Normalize(path)); }

bool Registry::KeyExists(std::u16string_view path) const { return Find(path) != nullptr; }

void Registry::FailReads(std::u16string_view path, std::int32_t status) {
  // The key need not exist, and a second call for the same path replaces the status.
  readFailures_[Normalize(path)] = status;
}

std::optional<std::int32_t> Registry::ReadFailure(std::u16string_view path) const {
  auto found = readFailures_.find(Normalize(path));
  if (found == readFailures_.end())
    return std::nullopt;
  return found->second;
}

bool Registry::DeleteKey(std::u16string_view path) {
  std::u16string normalized = Normalize(path);
  if (keys_.erase(normalized) == 0)
    return false;
  // The keys below all start with the key's name and a backslash, so they sort together; a
  // sibling such as "KeyTwo" or "Key!" does not share that prefix.
  std::u16string prefix = normalized + u'\\';
  // The range cannot start at the key itself: '!' (0x21) and 'T' (0x54) sort before the backslash
  // (0x5C), so such siblings stand between the key and its children.
  auto first = keys_.lower_bound(prefix);
  auto last = first;
  while (last != keys_.end() && last->first.starts_with(prefix))
    ++last;
  keys_.erase(first, last);
  return true;
}

void Registry::SetValue(std::u16string_view path, std::u16string_view name, std::uint32_t type,
                        std::span<const std::uint8_t> data) {
  assert(data.size() <= kMaxValueBytes && "registry value beyond the registry's bound");
  Key& key = CreateNormalized(Normalize(path));
  auto existing = std::find_if(key.values.begin(), key.values.end(), [&](const RegistryValue& v) {
    return EqualNoCase(v.name, name);
  });
  if (existing == key.values.end()) {
    key.values.push_back(RegistryValue{std::u16string(name), type, {}});
    // push_back may move the vector's storage, so the iterator is taken anew.
    existing = std::prev(key.values.end());
  }
  // A replaced value keeps its position and the spelling of its first name.
  existing->type = type;
  existing->data.assign(data.begin(), data.end());
}

void Registry::SetDword(std::u16string_view path, std::u16string_view name, std::uint32_t value) {
  std::uint8_t bytes[sizeof value];
  // Lowest byte first, whatever the host's byte order: 0x12345678 is stored as 78 56 34 12.
  for (std::size_t i = 0; i < sizeof value; ++i)
    bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
  SetValue(path, name, REG_DWORD, bytes);
}

namespace {

// Writes UTF-16 little-endian with a two-byte terminator: "Hi" gives 48 00 69 00 00 00.
void AppendCharacters(std::vector<std::uint8_t>& bytes, std::u16string_view text) {
  for (char16_t character : text) {
    bytes.push_back(static_cast<std::uint8_t>(character));
    bytes.push_back(static_cast<std::uint8_t>(character >> 8));
  }
  bytes.push_back(0);
  bytes.push_back(0);
}

} // namespace

void Registry::SetString(std::u16string_view path, std::u16string_view name,
                         std::u16string_view text, std::uint32_t type) {
  assert((type == REG_SZ || type == REG_EXPAND_SZ) && "SetString writes REG_SZ or REG_EXPAND_SZ");
  std::vector<std::uint8_t> bytes;
  AppendCharacters(bytes, text);
  SetValue(path, name, type, bytes);
}

void Registry::SetMultiString(std::u16string_view path, std::u16string_view name,
                              std::span<const std::u16string_view> strings) {
  std::vector<std::uint8_t> bytes;
  for (std::u16string_view text : strings)
    AppendCharacters(bytes, text);
  // Empty text adds just a terminator, which ends the list: "A" and "B" give 41 00 00 00 42 00 00
  // 00 00 00.
  AppendCharacters(bytes, {});
  SetValue(path, name, REG_MULTI_SZ, bytes);
}

void Registry::SetBinary(std::u16string_view path, std::u16string_view name,
                         std::span<const std::uint8_t> data) {
  SetValue(path, name, REG_BINARY, data);
}

const RegistryValue* Registry::FindValue(std::u16string_view path, std::u16string_view name) const {
  const Key* key = Find(path);
  if (key == nullptr)
    return nullptr;
  // SetValue keeps names unique within a key, so the first match is the only one.
  for (const RegistryValue& value : key->values)
    if (EqualNoCase(value.name, name))
      return &value;
  return nullptr;
}

bool Registry::DeleteValue(std::u16string_view path, std::u16string_view name) {
  auto found = keys_.find(Normalize(path));
  if (found == keys_.end())
    return false;
  std::vector<RegistryValue>& values = found->second.values;
  // The key stays, even when its last value goes.
  auto erased = std::erase_if(values, [&](const RegistryValue& v) { return EqualNoCase(v.name, name); });
  return erased != 0;
}

std::span<const RegistryValue> Registry::Values(std::u16string_view path) const {
  const Key* key = Find(path);
  if (key == nullptr)
    return {};
  // The span views the key's own vector, so adding or deleting a value there invalidates it.
  return key->values;
}

} // namespace tk

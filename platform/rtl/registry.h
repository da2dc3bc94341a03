// The machine's registry: keys named by absolute kernel paths ("\Registry\Machine\System\..."),
// each holding typed values. Key and value names compare without regard to case, as the
// platform's do, so "\REGISTRY\Machine\...\SERVICES" and "...\Services" are one key. Tests and
// tools fill it before the driver runs; the registry services of the kernel read it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/machine/machine_component.h"

namespace tk {

struct RegistryValue {
  std::u16string name; // As it was first written; lookups ignore case.
  std::uint32_t type = 0;
  std::vector<std::uint8_t> data;
};

class Machine;

class Registry final : public MachineComponent {
 public:
  static constexpr const char* kComponentName = "Registry";
  // Bounds that keep a hostile path or table from growing the registry without limit.
  static constexpr std::size_t kMaxPathCharacters = 4096;
  static constexpr std::size_t kMaxValueBytes = 1 << 20;

  explicit Registry(Machine&) {}

  // Creates the key and every missing key above it.
  void CreateKey(std::u16string_view path);
  bool KeyExists(std::u16string_view path) const;
  // Deletes the key with its values and every key below it. Returns whether it existed.
  bool DeleteKey(std::u16string_view path);

  // Writes a value, creating its key as needed; an existing value of that name is replaced.
  void SetValue(std::u16string_view path, std::u16string_view name, std::uint32_t type,
                std::span<const std::uint8_t> data);
  void SetDword(std::u16string_view path, std::u16string_view name, std::uint32_t value);
  // Stores the text with its terminating zero character, as the platform's tools write strings.
  // `type` is REG_SZ or REG_EXPAND_SZ.
  void SetString(std::u16string_view path, std::u16string_view name, std::u16string_view text,
                 std::uint32_t type);
  // Stores each string terminated, and one more zero character after the last.
  void SetMultiString(std::u16string_view path, std::u16string_view name,
                      std::span<const std::u16string_view> strings);
  void SetBinary(std::u16string_view path, std::u16string_view name,
                 std::span<const std::uint8_t> data);

  // The value, or null when the key or the value does not exist. The pointer stays valid until
  // the key or the value is changed.
  const RegistryValue* FindValue(std::u16string_view path, std::u16string_view name) const;
  bool DeleteValue(std::u16string_view path, std::u16string_view name);
  // The values of a key in the order they were created; empty when the key does not exist.
  std::span<const RegistryValue> Values(std::u16string_view path) const;

  // Every later read of the key fails with `status` (an NTSTATUS), as a read of a key whose
  // security denies the reader, or of a hive that cannot be read, fails; the key itself and its
  // values stay. What the registry services answer for such a read, if anything.
  void FailReads(std::u16string_view path, std::int32_t status);
  std::optional<std::int32_t> ReadFailure(std::u16string_view path) const;

 private:
  struct Key {
    std::vector<RegistryValue> values;
  };

  // The path in the form the map is keyed by: components upcased, joined by single
  // backslashes, with a leading one.
  static std::u16string Normalize(std::u16string_view path);
  Key& CreateNormalized(const std::u16string& normalized);
  const Key* Find(std::u16string_view path) const;

  std::map<std::u16string, Key> keys_;
  std::map<std::u16string, std::int32_t> readFailures_;
};

// The platform's case folding for names: ASCII and Latin-1 letters, which is what the names
// this kernel meets are made of.
char16_t UpcaseCharacter(char16_t character);
bool EqualNoCase(std::u16string_view left, std::u16string_view right);

} // namespace tk

// A strict reader of JSON text (RFC 8259), for the tests that check what the runner writes:
// it takes the whole text or refuses it with the offset of the first fault.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tk::test {

struct JsonValue {
  enum class Type { Null, Boolean, Number, String, Array, Object };

  Type type = Type::Null;
  bool boolean = false;
  // A number as written, and a string's characters (escapes undone, as UTF-8).
  std::string text;
  std::vector<JsonValue> items;
  std::vector<std::pair<std::string, JsonValue>> members;

  // The member named `key`, or null; objects only.
  const JsonValue* Find(std::string_view key) const;
  bool Has(std::string_view key) const { return Find(key) != nullptr; }
  // The string of a member, "" when there is none or it is no string.
  std::string String(std::string_view key) const;
};

// The value the text holds, or nothing with `error` saying where it went wrong.
std::optional<JsonValue> ParseJson(std::string_view text, std::string& error);

} // namespace tk::test

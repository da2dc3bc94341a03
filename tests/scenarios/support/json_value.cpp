/*
 * Parses a whole JSON text by recursive descent into a tree of JsonValue. ParseJson makes a Reader
 * for each call; Document reads one value, whose arrays and objects call back into Value for their
 * contents, and then insists that nothing but whitespace follows. The methods share one position,
 * which only moves forward, and one failure text, where the first fault recorded wins. Failures
 * travel outwards as empty optionals, or as false from Escape.
 */
#include "tests/scenarios/support/json_value.h"

#include <cstdint>
#include <tuple>

namespace tk::test {
namespace {

// Serves one parse: nothing resets the position, the depth or the failure. It views the text
// without copying it, so the text must outlive it.
class Reader {
public:
  explicit Reader(std::string_view text) : text_(text) {}

  std::optional<JsonValue> Document(std::string& error) {
    std::optional<JsonValue> value = Value();
    Space();
    if (value && at_ != text_.size())
      Fail("text after the value");
    // The caller's error is written only on failure; on success it keeps what it held.
    if (!failure_.empty()) {
      error = failure_ + " at offset " + std::to_string(at_);
      return std::nullopt;
    }
    return value;
  }

private:
  std::optional<JsonValue> Value() {
    // Counts the values open at this point, this one included, to bound the recursion: 256 nested
    // arrays pass, but a number inside the innermost is the 257th value and fails.
    if (++depth_ > kMaxDepth)
      return Fail("nested too deep");
    Space();
    std::optional<JsonValue> value;
    const char next = Peek();
    if (next == '{')
      value = Object();
    else if (next == '[')
      value = Array();
    else if (next == '"')
      value = StringValue();
    else if (next == '-' || (next >= '0' && next <= '9'))
      value = Number();
    else
      value = Literal();
    --depth_;
    return value;
  }

  std::optional<JsonValue> Object() {
    JsonValue value;
    value.type = JsonValue::Type::Object;
    ++at_;
    Space();
    if (Take('}'))
      return value;
    // A comma promises another member, so {"a":1,} fails when Quoted meets the brace.
    do {
      Space();
      std::optional<std::string> key = Quoted();
      Space();
      if (!key || !Take(':'))
        return Fail("a member needs a string key and ':'");
      std::optional<JsonValue> member = Value();
      if (!member)
        return std::nullopt;
      value.members.emplace_back(std::move(*key), std::move(*member));
      Space();
    } while (Take(','));
    if (!Take('}'))
      return Fail("',' or '}' expected");
    return value;
  }

  std::optional<JsonValue> Array() {
    JsonValue value;
    value.type = JsonValue::Type::Array;
    ++at_;
    Space();
    if (Take(']'))
      return value;
    do {
      std::optional<JsonValue> item = Value();
      if (!item)
        return std::nullopt;
      value.items.push_back(std::move(*item));
      Space();
    } while (Take(','));
    if (!Take(']'))
      return Fail("',' or ']' expected");
    return value;
  }

  std::optional<JsonValue> StringValue() {
    std::optional<std::string> text = Quoted();
    if (!text)
      return std::nullopt;
    JsonValue value;
    value.type = JsonValue::Type::String;
    value.text = std::move(*text);
    return value;
  }

  std::optional<std::string> Quoted() {
    if (!Take('"')) {
      Fail("'\"' expected");
      return std::nullopt;
    }
    std::string text;
    while (at_ < text_.size() && text_[at_] != '"') {
      // Unsigned, because with a signed char the UTF-8 bytes above 0x7F would be negative and be
      // taken for control characters.
      const auto c = static_cast<unsigned char>(text_[at_++]);
      if (c < 0x20) {
        Fail("a control character in a string");
        return std::nullopt;
      }
      if (c != '\\') {
        text.push_back(static_cast<char>(c));
        continue;
      }
      if (!Escape(text))
        return std::nullopt;
    }
    if (!Take('"')) {
      Fail("an unterminated string");
      return std::nullopt;
    }
    return text;
  }

  bool Escape(std::string& text) {
    if (at_ >= text_.size())
      return Fail("an escape at the end"), false;
    const char c = text_[at_++];
    // The two strings run in step: n is at index 5 of the first, the newline at index 5 of the
    // second.
    const std::string_view simple = "\"\\/bfnrt";
    const std::string_view meant = "\"\\/\b\f\n\r\t";
    if (std::size_t found = simple.find(c); found != std::string_view::npos) {
      text.push_back(meant[found]);
      return true;
    }
    if (c != 'u' || at_ + 4 > text_.size())
      return Fail("a bad escape"), false;
    std::uint32_t code = 0;
    for (int i = 0; i < 4; ++i) {
      // Four bits a digit, highest first. Setting 0x20 folds A-F onto a-f, so 00E9 and 00e9 both
      // give 0xE9.
      const char digit = text_[at_++];
      code <<= 4;
      if (digit >= '0' && digit <= '9')
        code |= static_cast<std::uint32_t>(digit - '0');
      else if ((digit | 0x20) >= 'a' && (digit | 0x20) <= 'f')
        code |= static_cast<std::uint32_t>((digit | 0x20) - 'a' + 10);
      else
        return Fail("a bad \\u escape"), false;
    }
    // Surrogate pairs are taken as the code units they are; the files read here write none.
    if (code < 0x80) {
      text.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
      text.push_back(static_cast<char>(0xC0 | (code >> 6)));
      text.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
      // Three bytes carry four, six and six bits: 0x20AC becomes E2 82 AC.
      text.push_back(static_cast<char>(0xE0 | (code >> 12)));
      text.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
      text.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
    return true;
  }

  std::optional<JsonValue> Number() {
    const std::size_t start = at_;
    Take('-');
    // A leading zero stands alone: in 01 the number ends after the 0, and the caller refuses the
    // 1.
    if (Take('0')) {
    } else if (!Digits()) {
      return Fail("a number needs digits");
    }
    if (Take('.') && !Digits())
      return Fail("a fraction needs digits");
    if (Take('e') || Take('E')) {
      if (!Take('+'))
        Take('-');
      if (!Digits())
        return Fail("an exponent needs digits");
    }
    JsonValue value;
    value.type = JsonValue::Type::Number;
    // Kept as written, so no digit is lost to rounding.
    value.text = std::string(text_.substr(start, at_ - start));
    return value;
  }

  bool Digits() {
    const std::size_t start = at_;
    while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9')
      ++at_;
    return at_ > start;
  }

  std::optional<JsonValue> Literal() {
    JsonValue value;
    for (const auto& [word, type, truth] :
         {std::tuple{"true", JsonValue::Type::Boolean, true},
          std::tuple{"false", JsonValue::Type::Boolean, false},
          std::tuple{"null", JsonValue::Type::Null, false}}) {
      // Matches a prefix only: truex gives true here, and the caller then refuses the x.
      if (text_.substr(at_).starts_with(word)) {
        at_ += std::string_view(word).size();
        value.type = type;
        value.boolean = truth;
        return value;
      }
    }
    return Fail("a value expected");
  }

  void Space() {
    while (at_ < text_.size() &&
           (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r'))
      ++at_;
  }
  // The end of the text reads as NUL, which starts no token, so callers need no bounds check of
  // their own.
  char Peek() const { return at_ < text_.size() ? text_[at_] : '\0'; }
  bool Take(char c) {
    if (Peek() != c)
      return false;
    ++at_;
    return true;
  }
  // nullopt converts to each optional type the readers return, so one statement records a fault
  // and returns it. The innermost reader fails first, and its message is the one kept.
  std::nullopt_t Fail(std::string why) {
    if (failure_.empty())
      failure_ = std::move(why);
    return std::nullopt;
  }

  static constexpr int kMaxDepth = 256;
  std::string_view text_;
  std::size_t at_ = 0;
  int depth_ = 0;
  std::string failure_;
};

} // namespace

const JsonValue* JsonValue::Find(std::string_view key) const {
  // A repeated key yields its first member. The pointer leads into members and holds only while
  // they stay unchanged.
  for (const auto& [name, value] : members) {
    if (name == key)
      return &value;
  }
  return nullptr;
}

std::string JsonValue::String(std::string_view key) const {
  const JsonValue* found = Find(key);
  return found != nullptr && found->type == Type::String ? found->text : std::string();
}

std::optional<JsonValue> ParseJson(std::string_view text, std::string& error) {
  return Reader(text).Document(error);
}

} // namespace tk::test

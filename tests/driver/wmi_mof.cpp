// The MOF that describes the driver's WMI block, windows/morvalquentis.mof, read by a parser of
// the part of MOF it uses (pragmas, qualifier lists, one class of typed properties) and held
// against the driver: the class names the GUID the driver registers, its data items in the
// order of their WmiDataId lay out exactly the bytes a query returns, and the items it calls
// writable are exactly those the driver lets a consumer set.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/wmi/consumer.h"
#include "tests/driver/support/driver_machine.h"

namespace {

struct Qualifier {
  std::string name;
  std::optional<std::string> value;
};

struct Property {
  std::vector<Qualifier> qualifiers;
  std::string type;
  std::string name;

  const Qualifier* Find(const std::string& wanted) const {
    for (const Qualifier& qualifier : qualifiers) {
      if (qualifier.name.size() == wanted.size() &&
          strncasecmp(qualifier.name.c_str(), wanted.c_str(), wanted.size()) == 0)
        return &qualifier;
    }
    return nullptr;
  }
};

struct MofClass {
  Property head; // the class's own qualifiers and name
  std::vector<Property> properties;
};

// A recursive-descent reader of the MOF subset; `error` says where it stopped.
class MofReader {
 public:
  explicit MofReader(std::string text) : text_(std::move(text)) {}

  std::optional<MofClass> Read() {
    std::optional<MofClass> found;
    while (Skip(), at_ < text_.size()) {
      if (Peek('#')) {
        if (!Pragma())
          return std::nullopt;
        continue;
      }
      MofClass mofClass;
      if (!Qualifiers(mofClass.head.qualifiers) || !Word("class") ||
          !Identifier(mofClass.head.name) || !Expect('{'))
        return std::nullopt;
      while (Skip(), !Peek('}')) {
        Property property;
        if (!Qualifiers(property.qualifiers) || !Identifier(property.type) ||
            !Identifier(property.name) || !Expect(';'))
          return std::nullopt;
        mofClass.properties.push_back(std::move(property));
      }
      if (!Expect('}') || !Expect(';') || found)
        return Fail("one class only");
      found = std::move(mofClass);
    }
    return found ? found : Fail("no class");
  }

  std::string error;

 private:
  void Skip() {
    while (at_ < text_.size()) {
      if (std::isspace(static_cast<unsigned char>(text_[at_]))) {
        ++at_;
      } else if (text_.compare(at_, 2, "//") == 0) {
        at_ = text_.find('\n', at_);
      } else if (text_.compare(at_, 2, "/*") == 0) {
        at_ = text_.find("*/", at_);
        at_ = at_ == std::string::npos ? at_ : at_ + 2;
      } else {
        return;
      }
    }
  }
  bool Peek(char c) { return Skip(), at_ < text_.size() && text_[at_] == c; }
  bool Expect(char c) {
    if (!Peek(c))
      return Fail(std::string("'") + c + "' expected").has_value();
    ++at_;
    return true;
  }
  bool Identifier(std::string& out) {
    Skip();
    const std::size_t start = at_;
    while (at_ < text_.size() && (std::isalnum(static_cast<unsigned char>(text_[at_])) || text_[at_] == '_'))
      ++at_;
    out = text_.substr(start, at_ - start);
    return !out.empty() || Fail("a name expected").has_value();
  }
  bool Word(const std::string& word) {
    std::string found;
    return (Identifier(found) && found == word) || Fail("'" + word + "' expected").has_value();
  }
  // A string literal with C escapes, or a number.
  bool Value(std::string& out) {
    Skip();
    if (!Peek('"')) {
      while (at_ < text_.size() && std::isxdigit(static_cast<unsigned char>(text_[at_])))
        out.push_back(text_[at_++]);
      return !out.empty() || Fail("a value expected").has_value();
    }
    for (++at_; at_ < text_.size() && text_[at_] != '"'; ++at_) {
      if (text_[at_] == '\\' && ++at_ == text_.size())
        break;
      out.push_back(text_[at_]);
    }
    return Expect('"');
  }
  bool Qualifiers(std::vector<Qualifier>& out) {
    if (!Peek('['))
      return true;
    ++at_;
    do {
      Qualifier qualifier;
      if (!Identifier(qualifier.name))
        return false;
      if (Peek('(')) {
        ++at_;
        qualifier.value.emplace();
        if (!Value(*qualifier.value) || !Expect(')'))
          return false;
      }
      out.push_back(std::move(qualifier));
    } while (Peek(',') && ++at_);
    return Expect(']');
  }
  bool Pragma() {
    ++at_;
    std::string name, value;
    return Word("pragma") && Identifier(name) && Expect('(') && Value(value) && Expect(')');
  }
  std::optional<MofClass> Fail(const std::string& what) {
    if (error.empty())
      error = what + " at offset " + std::to_string(at_);
    return std::nullopt;
  }

  std::string text_;
  std::size_t at_ = 0;
};

std::optional<MofClass> ReadMof(std::string& error) {
  std::ifstream file(TK_SOURCE_DIR "/windows/morvalquentis.mof");
  std::stringstream text;
  text << file.rdbuf();
  MofReader reader(text.str());
  std::optional<MofClass> mofClass = reader.Read();
  error = reader.error;
  return mofClass;
}

// A GUID as MOF writes it, "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}".
std::optional<GUID> ParseGuid(const std::string& text) {
  unsigned data1 = 0, data2 = 0, data3 = 0, bytes[8] = {};
  int end = 0;
  if (std::sscanf(text.c_str(), "{%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x}%n", &data1, &data2, &data3,
                  &bytes[0], &bytes[1], &bytes[2], &bytes[3], &bytes[4], &bytes[5], &bytes[6],
                  &bytes[7], &end) != 11 ||
      static_cast<std::size_t>(end) != text.size())
    return std::nullopt;
  GUID guid{data1, static_cast<USHORT>(data2), static_cast<USHORT>(data3), {}};
  for (int i = 0; i < 8; ++i)
    guid.Data4[i] = static_cast<UCHAR>(bytes[i]);
  return guid;
}

TEST(WmiMof, TheReaderRefusesWhatIsNoMof) {
  const char* broken[] = {
      "class A { uint32 X; };\nclass B { uint32 Y; };", // two classes
      "[WMI class A { uint32 X; };",                     // an open qualifier list
      "class A { uint32 X };",                           // a property without its ';'
      "#pragma namespace(\"x\")",                        // no class at all
  };
  for (const char* text : broken) {
    MofReader reader(text);
    EXPECT_FALSE(reader.Read().has_value()) << text;
    EXPECT_FALSE(reader.error.empty()) << text;
  }
}

TEST(WmiMof, TheClassDescribesTheBlockTheDriverServes) {
  std::string error;
  std::optional<MofClass> mof = ReadMof(error);
  ASSERT_TRUE(mof.has_value()) << error;
  for (const char* qualifier : {"WMI", "Dynamic"})
    EXPECT_NE(mof->head.Find(qualifier), nullptr) << qualifier;
  ASSERT_NE(mof->head.Find("Provider"), nullptr);
  EXPECT_EQ(mof->head.Find("Provider")->value, "WMIProv");
  ASSERT_NE(mof->head.Find("guid"), nullptr);

  // The two properties WMI adds to every block, then the data items in the order of their ids.
  std::map<std::string, const Property*> byName;
  std::map<unsigned long, const Property*> items;
  for (const Property& property : mof->properties) {
    byName[property.name] = &property;
    if (const Qualifier* id = property.Find("WmiDataId"))
      items[std::stoul(id->value.value_or("0"))] = &property;
  }
  ASSERT_TRUE(byName.count("InstanceName") && byName.count("Active"));
  EXPECT_EQ(byName["InstanceName"]->type, "string");
  EXPECT_NE(byName["InstanceName"]->Find("key"), nullptr);
  EXPECT_EQ(byName["Active"]->type, "boolean");
  ASSERT_EQ(items.size(), 2u);
  ASSERT_EQ(items.begin()->first, 1u) << "data items are numbered from 1";

  drivertest::DriverMachine test;
  tk::WmiConsumer wmi(test.machine);
  test.RunClean([&] {
    tk::usb::HubPort& port = test.PlugDefault();
    std::vector<tk::WmiProvider> providers = wmi.Providers();
    ASSERT_EQ(providers.size(), 1u);
    ASSERT_EQ(providers[0].blocks.size(), 1u);
    const GUID guid = providers[0].blocks[0].guid;
    const std::optional<GUID> named = ParseGuid(mof->head.Find("guid")->value.value_or(""));
    ASSERT_TRUE(named.has_value()) << "the guid qualifier is no GUID";
    EXPECT_EQ(std::memcmp(&*named, &guid, sizeof guid), 0);
    const std::u16string instance = providers[0].blocks[0].instanceNames.at(0);

    // The items as WMI lays them out: a uint32 on a 4-byte boundary, a string counted by a
    // 16-bit byte length on a 2-byte boundary.
    tk::WmiAnswer answer = wmi.QuerySingleInstance(guid, instance);
    ASSERT_EQ(answer.instances.size(), 1u);
    const std::vector<std::uint8_t>& block = answer.instances[0].data;
    std::size_t offset = 0;
    for (const auto& [id, property] : items) {
      SCOPED_TRACE(property->name);
      if (property->type == "uint32") {
        offset = (offset + 3) & ~std::size_t{3};
        ASSERT_LE(offset + 4, block.size());
        ULONG value = 0;
        std::memcpy(&value, block.data() + offset, 4);
        EXPECT_EQ(value, 10000u);
        offset += 4;
      } else {
        ASSERT_EQ(property->type, "string");
        offset = (offset + 1) & ~std::size_t{1};
        USHORT length = 0;
        ASSERT_LE(offset + 2, block.size());
        std::memcpy(&length, block.data() + offset, 2);
        ASSERT_LE(offset + 2 + length, block.size());
        std::u16string text(length / 2, u'\0');
        std::memcpy(text.data(), block.data() + offset + 2, length);
        EXPECT_EQ(text, std::u16string(u"Ostrevain", 10));
        offset += 2 + length;
      }
      // An item the MOF calls writable is one the driver lets a consumer set, and no other.
      const bool writable = property->Find("write") != nullptr;
      const std::vector<std::uint8_t> four = {0x10, 0x27, 0, 0};
      EXPECT_EQ(wmi.SetSingleItem(guid, instance, static_cast<ULONG>(id), four).status,
                writable ? STATUS_SUCCESS : STATUS_WMI_READ_ONLY);
    }
    EXPECT_EQ(offset, block.size()) << "the items fill the block";
    port.Unplug();
  });
}

} // namespace

/*
 * Keeps one record for each combination of physical device object, interface class and reference
 * string, and finds it again by that key or by the link name built from it. Register builds the
 * link once, in the kernel's spelling; lookups by name bring both sides to one spelling and scan
 * the records in order of registration. Records are disabled but never removed, so a later
 * Register finds the old one. A returned pointer or reference holds only until the next new
 * registration, which may move the vector's elements.
 */
#include "platform/io/device_interface_table.h"

#include <cstdio>
#include <cstring>

namespace tk {
namespace {

// Folds a to z only: u'a' (97) becomes u'A' (65), while an accented letter stays as it is and must
// match exactly.
char16_t Fold(char16_t c) { return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c; }

std::u16string Canonical(std::u16string_view name) {
  std::u16string result(name);
  // An application names the object directory "\\?\"; the kernel names it "\??\".
  if (result.size() >= 4 && result.compare(0, 4, u"\\\\?\\") == 0)
    result[1] = u'?';
  for (char16_t& c : result)
    c = Fold(c);
  return result;
}

// A bytewise comparison is enough because a GUID has no padding: 4 + 2 + 2 + 8 bytes make its 16.
bool SameGuid(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }

} // namespace

std::u16string DeviceInterfaceTable::GuidString(const GUID& guid) {
  // The text takes 38 characters (32 digits, four hyphens, two braces), so 40 leaves room for the
  // terminator.
  char text[40];
  std::snprintf(text, sizeof text, "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}",
                guid.Data1, guid.Data2, guid.Data3, guid.Data4[0], guid.Data4[1], guid.Data4[2],
                guid.Data4[3], guid.Data4[4], guid.Data4[5], guid.Data4[6], guid.Data4[7]);
  return std::u16string(text, text + std::strlen(text));
}

DeviceInterfaceRecord* DeviceInterfaceTable::Find(PDEVICE_OBJECT physicalDevice,
                                                   const GUID& interfaceClass,
                                                   std::u16string_view referenceString) {
  for (DeviceInterfaceRecord& record : records_) {
    // The reference string is compared with regard to case, unlike the link names below.
    if (record.physicalDevice == physicalDevice && SameGuid(record.interfaceClass, interfaceClass) &&
        record.referenceString == referenceString)
      return &record;
  }
  return nullptr;
}

DeviceInterfaceRecord& DeviceInterfaceTable::Register(PDEVICE_OBJECT physicalDevice,
                                                      std::u16string_view instancePath,
                                                      const GUID& interfaceClass,
                                                      std::u16string_view referenceString) {
  // A repeated registration keeps the record's link and enabled state; the instance path passed
  // with it is ignored.
  if (DeviceInterfaceRecord* known = Find(physicalDevice, interfaceClass, referenceString))
    return *known;
  DeviceInterfaceRecord record;
  record.physicalDevice = physicalDevice;
  record.interfaceClass = interfaceClass;
  record.referenceString = referenceString;
  record.symbolicLink = u"\\??\\";
  for (char16_t c : instancePath)
    record.symbolicLink.push_back(c == u'\\' ? u'#' : c);
  record.symbolicLink += u"#" + GuidString(interfaceClass);
  if (!referenceString.empty())
    record.symbolicLink += u"\\" + std::u16string(referenceString);
  records_.push_back(std::move(record));
  return records_.back();
}

DeviceInterfaceRecord* DeviceInterfaceTable::FindBySymbolicLink(std::u16string_view name) {
  std::u16string wanted = Canonical(name);
  for (DeviceInterfaceRecord& record : records_) {
    if (Canonical(record.symbolicLink) == wanted)
      return &record;
  }
  return nullptr;
}

DeviceInterfaceRecord* DeviceInterfaceTable::FindEnabledPrefixOf(std::u16string_view path) {
  std::u16string wanted = Canonical(path);
  for (DeviceInterfaceRecord& record : records_) {
    if (!record.enabled)
      continue;
    std::u16string link = Canonical(record.symbolicLink);
    // compare clips the range to the path's length, so a path shorter than the link is unequal and
    // the index below stays in range.
    if (wanted.compare(0, link.size(), link) != 0)
      continue;
    // The link must end where a path component ends: a link ending in "\a" matches "\a\file" but
    // not "\ab".
    if (wanted.size() == link.size() || wanted[link.size()] == u'\\')
      return &record;
  }
  return nullptr;
}

std::vector<std::u16string> DeviceInterfaceTable::EnabledLinks(const GUID& interfaceClass) const {
  std::vector<std::u16string> links;
  for (const DeviceInterfaceRecord& record : records_) {
    if (record.enabled && SameGuid(record.interfaceClass, interfaceClass)) {
      // As an application receives it: "\\?\" in front.
      std::u16string link = record.symbolicLink;
      link[1] = u'\\';
      links.push_back(std::move(link));
    }
  }
  return links;
}

void DeviceInterfaceTable::DisableAllOf(PDEVICE_OBJECT physicalDevice) {
  for (DeviceInterfaceRecord& record : records_) {
    if (record.physicalDevice == physicalDevice)
      record.enabled = false;
  }
}

} // namespace tk

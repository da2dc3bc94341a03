#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "wdm/wdm.h"
#include "wdm/io.h"

namespace tk {

struct DeviceInterfaceRecord {
  PDEVICE_OBJECT physicalDevice = nullptr;
  GUID interfaceClass{};
  std::u16string referenceString;
  // "\??\<instance path with # for \>#{class}" and "\<reference string>" when there is one.
  std::u16string symbolicLink;
  bool enabled = false;
};

// A symbolic link name buffer handed to a driver, which owns it and frees it with
// RtlFreeUnicodeString; the pool's serial tells the block from a later one at the same address.
struct HandedOutName {
  const void* buffer = nullptr;
  std::uint64_t poolSerial = 0;
  std::u16string symbolicLink;
};

// The registered device interfaces, by class and physical device object, as the PnP manager
// keeps them; an application sees only the enabled ones.
class DeviceInterfaceTable {
public:
  // The registration of (physical device, class, reference string), if there is one.
  DeviceInterfaceRecord* Find(PDEVICE_OBJECT physicalDevice, const GUID& interfaceClass,
                              std::u16string_view referenceString);
  // The registration of (physical device, class, reference string), made on first use.
  DeviceInterfaceRecord& Register(PDEVICE_OBJECT physicalDevice, std::u16string_view instancePath,
                                  const GUID& interfaceClass, std::u16string_view referenceString);
  // Compares names without regard to case, as the object manager does, and takes the "\\?\"
  // prefix of an application's path for "\??\".
  DeviceInterfaceRecord* FindBySymbolicLink(std::u16string_view name);
  // The enabled interface whose link name `path` begins with, followed by nothing or by `\`.
  DeviceInterfaceRecord* FindEnabledPrefixOf(std::u16string_view path);
  std::vector<std::u16string> EnabledLinks(const GUID& interfaceClass) const;
  // A physical device object that goes away takes its interfaces out of sight.
  void DisableAllOf(PDEVICE_OBJECT physicalDevice);

  void RecordHandedOut(HandedOutName name) { handedOut_.push_back(std::move(name)); }
  const std::vector<HandedOutName>& HandedOut() const { return handedOut_; }

  static std::u16string GuidString(const GUID& guid);

private:
  std::vector<DeviceInterfaceRecord> records_;
  std::vector<HandedOutName> handedOut_;
};

} // namespace tk

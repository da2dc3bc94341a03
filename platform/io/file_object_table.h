#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "wdm/wdm.h"
#include "wdm/io.h"

namespace tk {

// One opened file: the FILE_OBJECT the driver sees, the name after the device's, and the
// references that keep it: the application's handle and every request in flight on it.
struct FileObjectRecord {
  std::uint32_t id = 0;
  FILE_OBJECT object{};
  std::u16string fileName;
  std::uint32_t references = 0;
};

class FileObjectTable {
public:
  // A file object on `device` (the device object the name designates: a physical device
  // object for an interface's link) with FileName set; one reference.
  FileObjectRecord& Create(PDEVICE_OBJECT device, std::u16string fileName);
  FileObjectRecord* Find(const FILE_OBJECT* object);
  void Destroy(FileObjectRecord& record);
  std::size_t LiveCount() const { return live_.size(); }

private:
  std::uint32_t nextId_ = 1;
  std::unordered_map<const FILE_OBJECT*, std::unique_ptr<FileObjectRecord>> live_;
};

} // namespace tk

/*
 * Owns the file objects and finds them by address; Create hands one out with a single reference,
 * and Destroy frees it once its count is zero.
 */
#include "platform/io/file_object_table.h"

#include <cassert>

namespace tk {
namespace {
constexpr CSHORT kIoTypeFile = 5;
} // namespace

FileObjectRecord& FileObjectTable::Create(PDEVICE_OBJECT device, std::u16string fileName) {
  auto record = std::make_unique<FileObjectRecord>();
  record->id = nextId_++;
  record->references = 1;
  record->fileName = std::move(fileName);
  FILE_OBJECT& object = record->object;
  object.Type = kIoTypeFile;
  object.Size = sizeof(FILE_OBJECT);
  object.DeviceObject = device;
  // The driver's FileName borrows the record's string, so that string must not change while the
  // object lives. Lengths are in bytes: two characters give 4.
  object.FileName.Buffer = reinterpret_cast<PWSTR>(record->fileName.data());
  object.FileName.Length = static_cast<USHORT>(record->fileName.size() * sizeof(WCHAR));
  object.FileName.MaximumLength = object.FileName.Length;
  // An empty list head points to itself both ways.
  object.IrpList.Flink = &object.IrpList;
  object.IrpList.Blink = &object.IrpList;
  // Taken before the move empties the pointer; the record itself stays where it is on the heap.
  FileObjectRecord& result = *record;
  live_.emplace(&result.object, std::move(record));
  return result;
}

FileObjectRecord* FileObjectTable::Find(const FILE_OBJECT* object) {
  auto found = live_.find(object);
  return found == live_.end() ? nullptr : found->second.get();
}

void FileObjectTable::Destroy(FileObjectRecord& record) {
  assert(record.references == 0 && "a file object goes with its last reference");
  live_.erase(&record.object);
}

} // namespace tk

/*
 * Allocates device objects and keeps a record of each until the table itself is destroyed. Create
 * links a new object into its driver's list and indexes it by address; MarkDeleted unlinks it but
 * leaves memory and record in place, so lookups by address still reach it. The extension is to be
 * poisoned once the object is deleted and nothing holds it. The two dereference methods test for
 * that themselves, while ReleaseExtension leaves the test to its caller.
 */
#include "platform/io/device_table.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <new>

#include <sanitizer/asan_interface.h>

#include "platform/verifier/address_name.h"

namespace tk {
namespace {

constexpr CSHORT kIoTypeDevice = 3;
constexpr CSHORT kIoTypeDeviceObjectExtension = 13;
constexpr std::size_t kAlignment = 16;

// Rounds up to a multiple of 16: 0 stays 0, 1 and 16 give 16, 17 gives 32.
std::size_t RoundUp(std::size_t size) { return (size + kAlignment - 1) / kAlignment * kAlignment; }

} // namespace

// Each block is allocated on its own, so references to its record stay valid while blocks_ grows.
struct DeviceTable::Block {
  DeviceRecord record;
  unsigned char* memory = nullptr;
  std::size_t size = 0;
  PVOID extension = nullptr;
};

DeviceTable::~DeviceTable() {
  for (Block* block : blocks_) {
    // Lifts the poison ReleaseExtension may have set before the memory goes back to the allocator;
    // on an unpoisoned extension this changes nothing.
    if (block->extension != nullptr)
      ASAN_UNPOISON_MEMORY_REGION(block->extension, block->record.extensionSize);
    ::operator delete(block->memory, std::align_val_t(kAlignment));
    delete block;
  }
}

DeviceRecord& DeviceTable::Create(PDRIVER_OBJECT driver, ULONG extensionSize, DEVICE_TYPE type,
                                  ULONG characteristics, bool exclusive, std::u16string name) {
  // The platform's layout: the device object, the driver's extension, the kernel's extension.
  std::size_t extensionOffset = RoundUp(sizeof(DEVICE_OBJECT));
  // Both extensions start on a 16-byte boundary: after a driver extension of 20 bytes, the
  // kernel's begins 32 bytes further on.
  std::size_t kernelOffset = extensionOffset + RoundUp(extensionSize);
  std::size_t size = kernelOffset + sizeof(_DEVOBJ_EXTENSION);
  // The aligned form of new has to be paired with the aligned delete in the destructor.
  auto* memory = static_cast<unsigned char*>(::operator new(size, std::align_val_t(kAlignment)));
  // Beyond clearing the driver's extension, this starts ReferenceCount at zero and AttachedDevice
  // at null, which Released and TopOfStack read.
  std::memset(memory, 0, size);

  auto* device = reinterpret_cast<PDEVICE_OBJECT>(memory);
  auto* kernelExtension = reinterpret_cast<_DEVOBJ_EXTENSION*>(memory + kernelOffset);
  device->Type = kIoTypeDevice;
  // Counts the extension as requested, without the padding or the kernel's extension.
  device->Size = static_cast<USHORT>(sizeof(DEVICE_OBJECT) + extensionSize);
  device->DriverObject = driver;
  device->Flags = DO_DEVICE_INITIALIZING;
  if (exclusive)
    device->Flags |= DO_EXCLUSIVE;
  if (!name.empty())
    device->Flags |= DO_DEVICE_HAS_NAME;
  device->Characteristics = characteristics;
  // Without an extension the pointer is null, and the copy in the block makes poisoning and
  // unpoisoning skip it.
  device->DeviceExtension = extensionSize == 0 ? nullptr : memory + extensionOffset;
  device->DeviceType = type;
  device->StackSize = 1;
  device->DeviceObjectExtension = kernelExtension;
  kernelExtension->Type = kIoTypeDeviceObjectExtension;
  kernelExtension->Size = sizeof(_DEVOBJ_EXTENSION);
  kernelExtension->DeviceObject = device;
  // The driver's list of its device objects, newest first.
  device->NextDevice = driver->DeviceObject;
  driver->DeviceObject = device;

  auto* block = new Block();
  block->memory = memory;
  block->size = size;
  block->extension = device->DeviceExtension;
  block->record.id = nextId_++;
  block->record.device = device;
  block->record.name = std::move(name);
  block->record.extensionSize = extensionSize;
  blocks_.push_back(block);
  // The insertion stands outside the assert so that it still happens where NDEBUG removes asserts.
  [[maybe_unused]] const bool added = byDevice_.Insert(device, block);
  assert(added && "one record per device object");
  return block->record;
}

DeviceRecord* DeviceTable::Find(const DEVICE_OBJECT* device) {
  // The map returns a pointer to its stored value, hence the double step. No address is reused
  // while the table lives, so a deleted object cannot be mistaken for a newer one.
  Block* const* found = byDevice_.Find(device);
  return found == nullptr ? nullptr : &(*found)->record;
}

DeviceRecord* DeviceTable::FindByName(std::u16string_view name) {
  for (Block* block : blocks_) {
    // A deleted object gives up its name, and unnamed ones are passed over, so an empty name finds
    // nothing.
    if (!block->record.deleted && !block->record.name.empty() && block->record.name == name)
      return &block->record;
  }
  return nullptr;
}

// Leaves the extension unpoisoned even if nothing holds the object; that takes a separate call to
// ReleaseExtension.
void DeviceTable::MarkDeleted(DeviceRecord& record) {
  assert(!record.deleted && "device object deleted twice");
  record.deleted = true;
  PDEVICE_OBJECT device = record.device;
  device->DeviceObjectExtension->ExtensionFlags |= DOE_DELETE_PENDING;
  PDRIVER_OBJECT driver = device->DriverObject;
  // Walks the links rather than the objects, so the head needs no special case: deleting B from C,
  // B, A makes C's NextDevice point at A.
  PDEVICE_OBJECT* link = &driver->DeviceObject;
  while (*link != nullptr && *link != device)
    link = &(*link)->NextDevice;
  if (*link == device)
    *link = device->NextDevice;
  device->NextDevice = nullptr;
}

void DeviceTable::ReleaseExtension(DeviceRecord& record) {
  // The record must belong to this table, as the lookup result is used unchecked.
  Block* block = *byDevice_.Find(record.device);
  if (block->extension != nullptr)
    ASAN_POISON_MEMORY_REGION(block->extension, record.extensionSize);
}

void DeviceTable::Dereference(DeviceRecord& record) {
  PDEVICE_OBJECT device = record.device;
  assert(device->ReferenceCount > 0 && "device object dereferenced more often than referenced");
  --device->ReferenceCount;
  // Released is false while the object is not deleted, so a live device whose count drops to zero
  // keeps its extension usable.
  if (record.Released())
    ReleaseExtension(record);
}

void DeviceTable::DereferenceObject(DeviceRecord& record) {
  assert(record.objectReferences > 0 && "device object dereferenced more often than referenced");
  --record.objectReferences;
  if (record.Released())
    ReleaseExtension(record);
}

bool DeviceTable::AnyReferencedDeletedOf(const DRIVER_OBJECT* driver) const {
  for (const Block* block : blocks_) {
    const DeviceRecord& record = block->record;
    // Reading DriverObject from a deleted object works because only its extension is ever
    // poisoned. A running dispatch counts as a hold here too.
    if (record.deleted && record.device->DriverObject == driver && !record.Released())
      return true;
  }
  return false;
}

std::vector<const DeviceRecord*> DeviceTable::Undeleted() const {
  std::vector<const DeviceRecord*> records;
  for (const Block* block : blocks_) {
    if (!block->record.deleted)
      records.push_back(&block->record);
  }
  return records;
}

// A device with nothing attached is its own top; the argument must not be null.
PDEVICE_OBJECT TopOfStack(PDEVICE_OBJECT device) {
  while (device->AttachedDevice != nullptr)
    device = device->AttachedDevice;
  return device;
}

std::string DeviceTable::NameAddress(std::uintptr_t address) const {
  for (const Block* block : blocks_) {
    const auto begin = reinterpret_cast<std::uintptr_t>(block->memory);
    if (address < begin || address >= begin + block->size)
      continue;
    const std::string name = "device object #" + std::to_string(block->record.id);
    const auto extension = reinterpret_cast<std::uintptr_t>(block->extension);
    // Only the requested size counts as extension: with 20 bytes, offset 16 is named from the
    // extension, while offset 24 lies in the padding and is named from the device object's start.
    if (block->extension != nullptr && address >= extension &&
        address < extension + block->record.extensionSize)
      return AddressName(name + " extension", address - extension);
    return AddressName(name, address - begin);
  }
  return {};
}

} // namespace tk

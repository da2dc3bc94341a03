#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/rtl/address_map.h"
#include "wdm/wdm.h"
#include "wdm/io.h"

// The part of a device object that only the kernel reads, after the driver's extension in the
// same block, as the platform lays it out. Drivers see just the pointer.
struct _DEVOBJ_EXTENSION {
  CSHORT Type;
  USHORT Size;
  PDEVICE_OBJECT DeviceObject;
  ULONG PowerFlags;
  PVOID Dope;
  ULONG ExtensionFlags;
  PVOID DeviceNode;
  PDEVICE_OBJECT AttachedTo;
};

// ExtensionFlags: the device is going away, so nothing may attach to its stack.
#define DOE_UNLOAD_PENDING 0x00000001
#define DOE_DELETE_PENDING 0x00000002
#define DOE_REMOVE_PENDING 0x00000004
#define DOE_REMOVE_PROCESSED 0x00000008
// The PnP manager has sent the device's start and it has not completed successfully yet: the
// I/O manager refuses to open the device meanwhile.
#define DOE_START_PENDING 0x00000010

namespace tk {

struct DeviceRecord {
  std::uint32_t id = 0;
  PDEVICE_OBJECT device = nullptr;
  std::u16string name;
  // The device instance path of a physical device object ("USB\VID_...\..."), from which its
  // interfaces' symbolic link names are made; empty for every other device object.
  std::u16string instancePath;
  ULONG extensionSize = 0;
  bool deleted = false;
  // Dispatch routines running on the device object now, on any context. Like a reference, a
  // running dispatch keeps a deleted device object's extension and its driver's image: a
  // request that reached the driver just before its removal deleted the device returns into
  // code that is still there.
  std::uint32_t dispatching = 0;
  // References taken through the object manager (ObReferenceObject, IoGetAttachedDeviceReference,
  // a queued work item). They keep the device object's memory as the open file objects that
  // ReferenceCount counts do, but they are no open handle: a removal owed after a surprise
  // removal waits for the handles alone.
  std::uint32_t objectReferences = 0;

  // Nothing holds the deleted device object any more: no file object, no reference, no
  // dispatch running.
  bool Released() const {
    return deleted && device->ReferenceCount == 0 && objectReferences == 0 && dispatching == 0;
  }
};

// Every device object of the machine. A deleted device object keeps its memory until the
// machine goes (its extension poisoned once nobody references it), so that the checks after a
// removal can still look at it and a driver touching its extension afterwards is caught.
class DeviceTable {
public:
  DeviceTable() = default;
  ~DeviceTable();

  DeviceTable(const DeviceTable&) = delete;
  DeviceTable& operator=(const DeviceTable&) = delete;

  // A device object as IoCreateDevice leaves it, with a zero-filled extension.
  DeviceRecord& Create(PDRIVER_OBJECT driver, ULONG extensionSize, DEVICE_TYPE type,
                       ULONG characteristics, bool exclusive, std::u16string name);
  // Live or deleted; null for memory that never was a device object.
  DeviceRecord* Find(const DEVICE_OBJECT* device);
  DeviceRecord* FindByName(std::u16string_view name);
  void MarkDeleted(DeviceRecord& record);
  // Poisons the extension of a deleted device object that nobody references any more.
  void ReleaseExtension(DeviceRecord& record);
  // An open file object's reference on the device object it was opened on.
  void Reference(DeviceRecord& record) { ++record.device->ReferenceCount; }
  void Dereference(DeviceRecord& record);
  void ReferenceObject(DeviceRecord& record) { ++record.objectReferences; }
  void DereferenceObject(DeviceRecord& record);
  // "device object #2", "device object #2 extension+0x10": the device object, live or deleted,
  // whose memory holds `address`; empty when none does.
  std::string NameAddress(std::uintptr_t address) const;
  // A deleted device object of `driver` that something still references.
  bool AnyReferencedDeletedOf(const DRIVER_OBJECT* driver) const;
  // Device objects not deleted, in order of creation.
  std::vector<const DeviceRecord*> Undeleted() const;

  std::uint32_t NextAutomaticName() { return nextAutomaticName_++; }

private:
  struct Block;

  std::uint32_t nextId_ = 1;
  std::uint32_t nextAutomaticName_ = 1;
  std::vector<Block*> blocks_;
  AddressMap<Block*> byDevice_;
};

// The device at the top of the stack that `device` belongs to.
PDEVICE_OBJECT TopOfStack(PDEVICE_OBJECT device);

} // namespace tk

#include <cstring>

#include "platform/ex/pool.h"
#include "platform/io/io_manager.h"
#include "platform/ke/trace.h"
#include "platform/machine/machine.h"
#include "platform/verifier/verifier.h"

namespace tk {
namespace {

// The tag of the symbolic link names handed to drivers: "IoDi".
constexpr std::uint32_t kInterfaceNameTag = 0x69446f49;

std::u16string StringOf(PUNICODE_STRING string) {
  if (string == nullptr || string->Buffer == nullptr)
    return {};
  return std::u16string(reinterpret_cast<const char16_t*>(string->Buffer),
                        string->Length / sizeof(WCHAR));
}

} // namespace
} // namespace tk

// The name comes in a paged pool buffer that the caller owns and frees with
// RtlFreeUnicodeString (that is, ExFreePool), terminated by a zero WCHAR beyond Length.
extern "C" NTSTATUS NTAPI IoRegisterDeviceInterface(PDEVICE_OBJECT PhysicalDeviceObject,
                                                    const GUID* InterfaceClassGuid,
                                                    PUNICODE_STRING ReferenceString,
                                                    PUNICODE_STRING SymbolicLinkName) {
  tk::EnterService("IoRegisterDeviceInterface");
  tk::RequireIrqlAtMost("IoRegisterDeviceInterface", tk::kPassiveLevel);
  tk::IoManager& io = tk::CurrentIoManager();
  tk::DeviceRecord* device = io.Devices().Find(PhysicalDeviceObject);
  if (device == nullptr || device->deleted || device->instancePath.empty())
    return STATUS_INVALID_DEVICE_REQUEST;
  std::u16string referenceString = tk::StringOf(ReferenceString);
  // A registration made before (by this driver's earlier AddDevice for the same device, say)
  // is answered with its name and STATUS_OBJECT_NAME_EXISTS, a success status.
  bool known = io.Interfaces().Find(PhysicalDeviceObject, *InterfaceClassGuid, referenceString) != nullptr;
  tk::DeviceInterfaceRecord& record =
      io.Interfaces().Register(PhysicalDeviceObject, device->instancePath, *InterfaceClassGuid,
                               referenceString);
  std::size_t bytes = (record.symbolicLink.size() + 1) * sizeof(WCHAR);
  auto* buffer = static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, bytes, tk::kInterfaceNameTag));
  if (buffer == nullptr)
    return STATUS_INSUFFICIENT_RESOURCES;
  std::memcpy(buffer, record.symbolicLink.c_str(), bytes);
  SymbolicLinkName->Buffer = buffer;
  SymbolicLinkName->Length = static_cast<USHORT>(bytes - sizeof(WCHAR));
  SymbolicLinkName->MaximumLength = static_cast<USHORT>(bytes);
  const tk::PoolBlock* block = io.OwnerMachine().Pool().FindBlock(buffer);
  io.Interfaces().RecordHandedOut({buffer, block != nullptr ? block->serial : 0, record.symbolicLink});
  tk::TraceF("device interface %s on device #%u", known ? "registered already" : "registered",
             device->id);
  return known ? STATUS_OBJECT_NAME_EXISTS : STATUS_SUCCESS;
}

// Enabling an enabled interface answers STATUS_OBJECT_NAME_EXISTS, and disabling one that is not
// enabled STATUS_OBJECT_NAME_NOT_FOUND, as for a name that was never registered.
extern "C" NTSTATUS NTAPI IoSetDeviceInterfaceState(PUNICODE_STRING SymbolicLinkName,
                                                    BOOLEAN Enable) {
  tk::EnterService("IoSetDeviceInterfaceState");
  tk::RequireIrqlAtMost("IoSetDeviceInterfaceState", tk::kPassiveLevel);
  tk::IoManager& io = tk::CurrentIoManager();
  tk::DeviceInterfaceRecord* record =
      io.Interfaces().FindBySymbolicLink(tk::StringOf(SymbolicLinkName));
  if (record == nullptr)
    return STATUS_OBJECT_NAME_NOT_FOUND;
  bool enable = Enable != FALSE;
  if (record->enabled == enable)
    return enable ? STATUS_OBJECT_NAME_EXISTS : STATUS_OBJECT_NAME_NOT_FOUND;
  tk::DeviceRecord* device = io.Devices().Find(record->physicalDevice);
  if (enable && device->deleted)
    return STATUS_INVALID_DEVICE_REQUEST;
  record->enabled = enable;
  tk::TraceF("device interface of device #%u %s", device->id, enable ? "enabled" : "disabled");
  return STATUS_SUCCESS;
}

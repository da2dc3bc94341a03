// The USBD library's configuration routines, as USBD.SYS exports them. Both walk descriptors a
// device sent, so both take nothing on trust beyond the documented contract that the caller's
// buffer holds wTotalLength bytes: a descriptor whose bLength is 0, is too short for its kind or
// runs past wTotalLength ends the walk.
#include <cstddef>
#include <cstring>

#include "platform/ke/trace.h"
#include "platform/usb/descriptor_walk.h"
#include "wdm/wdm.h"

namespace {

// "USBD", as the library tags its blocks.
constexpr ULONG kUsbdPoolTag = 0x44425355;
// A list longer than any configuration can have interfaces (bNumInterfaces is 8 bits, and each
// interface may be listed with one alternate setting) is missing its terminating entry.
constexpr std::size_t kMaxListEntries = 256;

bool Matches(LONG wanted, UCHAR value) { return wanted == -1 || wanted == value; }

} // namespace

extern "C" PUSB_INTERFACE_DESCRIPTOR NTAPI USBD_ParseConfigurationDescriptorEx(
    PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor, PVOID StartPosition,
    LONG InterfaceNumber, LONG AlternateSetting, LONG InterfaceClass, LONG InterfaceSubClass,
    LONG InterfaceProtocol) {
  tk::EnterService("USBD_ParseConfigurationDescriptorEx");
  if (!ConfigurationDescriptor || !StartPosition)
    return nullptr;
  const std::size_t total = ConfigurationDescriptor->wTotalLength;
  // Compared as addresses, not by pointer arithmetic, so that a start outside the descriptor is
  // refused without forming a pointer beyond it.
  const auto beginAddress = reinterpret_cast<std::uintptr_t>(ConfigurationDescriptor);
  const auto startAddress = reinterpret_cast<std::uintptr_t>(StartPosition);
  if (startAddress < beginAddress || startAddress - beginAddress >= total)
    return nullptr;
  const USB_COMMON_DESCRIPTOR* found = tk::usb::FindDescriptor(
      *ConfigurationDescriptor, startAddress - beginAddress,
      [&](const USB_COMMON_DESCRIPTOR& common, std::size_t) {
        if (!tk::usb::IsInterface(common))
          return false;
        const auto& descriptor = reinterpret_cast<const USB_INTERFACE_DESCRIPTOR&>(common);
        return Matches(InterfaceNumber, descriptor.bInterfaceNumber) &&
               Matches(AlternateSetting, descriptor.bAlternateSetting) &&
               Matches(InterfaceClass, descriptor.bInterfaceClass) &&
               Matches(InterfaceSubClass, descriptor.bInterfaceSubClass) &&
               Matches(InterfaceProtocol, descriptor.bInterfaceProtocol);
      });
  return reinterpret_cast<PUSB_INTERFACE_DESCRIPTOR>(const_cast<USB_COMMON_DESCRIPTOR*>(found));
}

extern "C" PURB NTAPI USBD_CreateConfigurationRequestEx(
    PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor, PUSBD_INTERFACE_LIST_ENTRY InterfaceList) {
  tk::EnterService("USBD_CreateConfigurationRequestEx");
  if (!ConfigurationDescriptor || !InterfaceList)
    return nullptr;
  std::size_t interfaces = 0;
  std::size_t pipes = 0;
  while (interfaces < kMaxListEntries && InterfaceList[interfaces].InterfaceDescriptor) {
    pipes += InterfaceList[interfaces].InterfaceDescriptor->bNumEndpoints;
    interfaces++;
  }
  if (interfaces == kMaxListEntries)
    return nullptr;
  // An empty list still gets a whole select-configuration record, so that whoever reads its
  // first interface entry reads zeros and not past the block.
  const std::size_t size = interfaces == 0
                               ? sizeof(struct _URB_SELECT_CONFIGURATION)
                               : GET_SELECT_CONFIGURATION_REQUEST_SIZE(interfaces, pipes);
  // Hdr.Length is 16 bits: a request that large cannot be described.
  if (size > 0xFFFF)
    return nullptr;
  auto* urb = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPool, size, kUsbdPoolTag));
  if (!urb)
    return nullptr;
  std::memset(urb, 0, size);
  urb->UrbHeader.Length = static_cast<USHORT>(size);
  urb->UrbHeader.Function = URB_FUNCTION_SELECT_CONFIGURATION;
  urb->UrbSelectConfiguration.ConfigurationDescriptor = ConfigurationDescriptor;

  auto* entry = reinterpret_cast<UCHAR*>(&urb->UrbSelectConfiguration.Interface);
  for (std::size_t i = 0; i < interfaces; ++i) {
    const PUSB_INTERFACE_DESCRIPTOR descriptor = InterfaceList[i].InterfaceDescriptor;
    auto* information = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(entry);
    information->Length = static_cast<USHORT>(GET_USBD_INTERFACE_SIZE(descriptor->bNumEndpoints));
    information->InterfaceNumber = descriptor->bInterfaceNumber;
    information->AlternateSetting = descriptor->bAlternateSetting;
    information->NumberOfPipes = descriptor->bNumEndpoints;
    for (ULONG pipe = 0; pipe < information->NumberOfPipes; ++pipe) {
      information->Pipes[pipe].MaximumTransferSize = USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE;
      information->Pipes[pipe].PipeFlags = 0;
    }
    InterfaceList[i].Interface = information;
    entry += information->Length;
  }
  return urb;
}

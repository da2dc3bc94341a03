// Hostile configuration descriptors against the USBD routines a driver runs on what a device
// sent. The routines' one contract is that the buffer holds wTotalLength bytes; the harness
// makes that true (a wTotalLength beyond the input is cut to it) and lets every other byte be
// anything. The block is exactly that long, so a read past it faults under the address
// sanitizer; a routine that loops runs into the fuzzer's time-out.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/machine/machine.h"
#include "wdm/wdm.h"

namespace {

constexpr std::size_t kHeaderSize = sizeof(USB_CONFIGURATION_DESCRIPTOR);

void Require(bool condition) {
  if (!condition)
    __builtin_trap();
}

// The routines take pool and trace their calls, so they need a machine; they are safe outside
// its run, on the host context at PASSIVE_LEVEL, and one machine serves every input.
tk::Machine& FuzzMachine() {
  static tk::Machine* machine = new tk::Machine({.seed = 1, .trace = false});
  return *machine;
}

bool Inside(const void* pointer, std::size_t length, const UCHAR* begin, std::size_t total) {
  const auto address = reinterpret_cast<std::uintptr_t>(pointer);
  const auto start = reinterpret_cast<std::uintptr_t>(begin);
  return address >= start && address - start <= total && length <= total - (address - start);
}

// Every interface the walk a driver would do finds, each one inside the set.
std::vector<PUSB_INTERFACE_DESCRIPTOR> WalkInterfaces(PUSB_CONFIGURATION_DESCRIPTOR configuration,
                                                      const UCHAR* bytes, std::size_t total) {
  std::vector<PUSB_INTERFACE_DESCRIPTOR> found;
  PVOID start = configuration;
  while (found.size() < total) {
    PUSB_INTERFACE_DESCRIPTOR interface =
        USBD_ParseConfigurationDescriptorEx(configuration, start, -1, -1, -1, -1, -1);
    if (!interface)
      break;
    Require(Inside(interface, sizeof(USB_INTERFACE_DESCRIPTOR), bytes, total));
    Require(interface->bLength >= sizeof(USB_INTERFACE_DESCRIPTOR));
    Require(interface->bDescriptorType == USB_INTERFACE_DESCRIPTOR_TYPE);
    found.push_back(interface);
    start = reinterpret_cast<UCHAR*>(interface) + interface->bLength;
    if (!Inside(start, 1, bytes, total))
      break;
  }
  return found;
}

void CheckRequest(PURB urb, const std::vector<USBD_INTERFACE_LIST_ENTRY>& list) {
  const auto* begin = reinterpret_cast<const UCHAR*>(urb);
  const std::size_t length = urb->UrbHeader.Length;
  Require(urb->UrbHeader.Function == URB_FUNCTION_SELECT_CONFIGURATION);
  Require(length >= offsetof(struct _URB_SELECT_CONFIGURATION, Interface));
  Require(!list[0].InterfaceDescriptor || list[0].Interface == &urb->UrbSelectConfiguration.Interface);
  for (const USBD_INTERFACE_LIST_ENTRY& entry : list) {
    if (!entry.InterfaceDescriptor)
      break;
    const PUSBD_INTERFACE_INFORMATION interface = entry.Interface;
    Require(interface->NumberOfPipes == entry.InterfaceDescriptor->bNumEndpoints);
    Require(interface->Length == GET_USBD_INTERFACE_SIZE(interface->NumberOfPipes));
    Require(Inside(interface, interface->Length, begin, length));
    for (ULONG pipe = 0; pipe < interface->NumberOfPipes; ++pipe)
      Require(interface->Pipes[pipe].MaximumTransferSize == USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE);
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzMachine();
  if (size < kHeaderSize || size > 0xFFFF)
    return 0;
  std::uint16_t total = static_cast<std::uint16_t>(data[2] | data[3] << 8);
  total = static_cast<std::uint16_t>(std::min<std::size_t>(total, size));
  const std::size_t blockSize = std::max<std::size_t>(total, kHeaderSize);
  auto block = std::make_unique<UCHAR[]>(blockSize);
  std::memcpy(block.get(), data, std::min(blockSize, size));
  auto* configuration = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(block.get());
  configuration->wTotalLength = total;

  // What a driver does: every interface number with alternate setting 0, then the request.
  std::vector<USBD_INTERFACE_LIST_ENTRY> list;
  for (LONG number = 0; number <= 0xFF; ++number) {
    PUSB_INTERFACE_DESCRIPTOR interface =
        USBD_ParseConfigurationDescriptorEx(configuration, configuration, number, 0, -1, -1, -1);
    if (!interface)
      continue;
    Require(Inside(interface, sizeof(USB_INTERFACE_DESCRIPTOR), block.get(), total));
    Require(interface->bInterfaceNumber == number && interface->bAlternateSetting == 0);
    list.push_back({interface, nullptr});
  }
  WalkInterfaces(configuration, block.get(), total);
  // A start outside the set finds nothing.
  Require(!USBD_ParseConfigurationDescriptorEx(configuration, block.get() + total, -1, -1, -1, -1,
                                               -1));

  list.push_back({nullptr, nullptr});
  PURB urb = USBD_CreateConfigurationRequestEx(configuration, list.data());
  if (urb) {
    CheckRequest(urb, list);
    ExFreePool(urb);
  }
  return 0;
}

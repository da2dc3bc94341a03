/*
 * Configures a device with two requests sent one after the other and waited for: the first fetches
 * the configuration descriptor set into a local buffer, the second selects the interface found in
 * it. The answered select request is the result, so that a test can take the pipes from it.
 */
#include "tests/support/select_configuration.h"

#include <cassert>
#include <vector>

#include "tests/support/submit_and_wait.h"

namespace support {
namespace {

constexpr ULONG kTag = 0x70707553; // "Supp"

} // namespace

PURB SelectFirstInterface(PDEVICE_OBJECT device, ULONG maximumTransferSize) {
  // The parsed interface descriptor points into this buffer, so it must live until the select
  // request is built.
  std::vector<UCHAR> configuration(0xFF);
  auto* read = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPool, sizeof(URB), kTag));
  assert(read && "the descriptor request");
  UsbBuildGetDescriptorRequest(read, sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST),
                               USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, configuration.data(),
                               nullptr, static_cast<ULONG>(configuration.size()), nullptr);
  [[maybe_unused]] const NTSTATUS readStatus = SubmitUrbAndWait(device, read);
  assert(NT_SUCCESS(readStatus) && "the configuration descriptor read");
  ExFreePool(read);
  auto* descriptor = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(configuration.data());
  // The empty second entry ends the list; each -1 lets any class, subclass or protocol match.
  USBD_INTERFACE_LIST_ENTRY list[2] = {
      {USBD_ParseConfigurationDescriptorEx(descriptor, descriptor, 0, 0, -1, -1, -1), nullptr}, {}};
  PURB select = USBD_CreateConfigurationRequestEx(descriptor, list);
  assert(select && "the select-configuration request");
  PUSBD_INTERFACE_INFORMATION interface = &select->UrbSelectConfiguration.Interface;
  // Set before sending, as the selection carries the limits; 0 keeps what the library filled in.
  for (ULONG pipe = 0; maximumTransferSize != 0 && pipe < interface->NumberOfPipes; ++pipe)
    interface->Pipes[pipe].MaximumTransferSize = maximumTransferSize;
  [[maybe_unused]] const NTSTATUS selectStatus = SubmitUrbAndWait(device, select);
  assert(NT_SUCCESS(selectStatus) && "the selection");
  return select;
}

} // namespace support

// The configuration a hub port's device is in, as the bus driver keeps it: the pipes of every
// selected interface, each with its handle and its host-controller queue. A select-configuration
// request is checked the way the bus checks it (the descriptor the caller passes, the interface
// entries against it, room for every pipe) before anything changes; handles are never reused,
// so a handle of an earlier configuration is told apart from every current one.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/usb/descriptor_builder.h"
#include "wdm/wdm.h"

namespace tk::usb {

class EndpointQueue;
class HostController;
class UsbDevice;

struct Pipe {
  USBD_PIPE_HANDLE handle = nullptr;
  std::uint8_t endpointAddress = 0;
  EndpointType type = EndpointType::Bulk;
  std::uint16_t maxPacketSize = 0;
  std::uint8_t interval = 0;
  // As the driver chose it at selection; the bus before Windows XP holds transfers to it.
  ULONG maximumTransferSize = 0;
  EndpointQueue* queue = nullptr;
};

class DeviceConfiguration {
 public:
  // One interface entry of a request with the descriptors it selects.
  struct InterfacePlan {
    PUSBD_INTERFACE_INFORMATION entry;
    const USB_INTERFACE_DESCRIPTOR* descriptor;
    std::vector<const USB_ENDPOINT_DESCRIPTOR*> endpoints;
  };

  // Checks a select-configuration request with a configuration descriptor; USBD_STATUS_SUCCESS
  // and the plan of every interface when the bus would accept it.
  explicit DeviceConfiguration(std::uint32_t portNumber);

  static USBD_STATUS Check(const struct _URB_SELECT_CONFIGURATION& request,
                           std::vector<InterfacePlan>& plans);

  // Opens the pipes of a checked request and fills its handles and pipe information.
  void Select(struct _URB_SELECT_CONFIGURATION& request, const std::vector<InterfacePlan>& plans,
              UsbDevice& device, HostController& controller);
  // Closes every pipe; their queues must be empty.
  void Clear(HostController& controller);

  bool Configured() const { return configurationHandle_ != nullptr; }
  Pipe* Find(USBD_PIPE_HANDLE handle);
  std::vector<Pipe>& Pipes() { return pipes_; }

 private:
  PVOID NewHandle();

  USBD_CONFIGURATION_HANDLE configurationHandle_ = nullptr;
  std::vector<Pipe> pipes_;
  std::uintptr_t handles_ = 0;
};

} // namespace tk::usb

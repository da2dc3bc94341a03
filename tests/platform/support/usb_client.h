// A small fixture driver for the USB bus tests: it sits where a function driver sits and sends
// the internal control requests to the bottom of a device's stack as a driver does, either and
// waits (a request built with IoBuildDeviceIoControlRequest), or asynchronously with a request
// of its own and a completion routine that records where and how it completed.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "platform/ke/context.h"
#include "platform/machine/machine.h"
#include "platform/usb/default_device.h"
#include "platform/usb/hub_port.h"
#include "platform/usb/usb_bus.h"
#include "wdm/wdm.h"

namespace tk::usb::fixture {

// A block of non-paged pool for a URB or a buffer, freed with the object.
class PoolBuffer {
 public:
  explicit PoolBuffer(std::size_t size);
  ~PoolBuffer();
  PoolBuffer(const PoolBuffer&) = delete;
  PoolBuffer& operator=(const PoolBuffer&) = delete;

  std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  template <class T> T* As() const { return reinterpret_cast<T*>(data_); }

 private:
  std::uint8_t* data_;
  std::size_t size_;
};

// How an asynchronous request ended.
struct AsyncRequest {
  PIRP irp = nullptr;
  KEVENT done;
  bool completed = false;
  // Completed before IofCallDriver returned to the sender.
  bool completedInsideCall = false;
  bool sent = false;
  NTSTATUS returned = STATUS_PENDING;
  NTSTATUS status = STATUS_PENDING;
  Irql completionIrql = 0;
  ContextKind completionContext = ContextKind::Thread;
  std::int64_t completionTime = 0;
  // The machine's preemption points so far when it completed: orders completions that share
  // a virtual time.
  std::uint64_t completionPoint = 0;
};

// Whether a request goes to the hub as built, or cancelled already, as a request whose
// canceller took it before its sender had sent it.
enum class SendAs : std::uint8_t { Built, CancelledBeforeSending };

class BusClient {
 public:
  explicit BusClient(PDEVICE_OBJECT physicalDevice) : physicalDevice_(physicalDevice) {}

  // Sends a request and waits for its final status.
  NTSTATUS Call(ULONG ioControlCode, PVOID argument1 = nullptr);
  NTSTATUS Submit(URB& urb) { return Call(IOCTL_INTERNAL_USB_SUBMIT_URB, &urb); }

  // Sends a request of the client's own; Wait ends it and frees it.
  std::unique_ptr<AsyncRequest> Start(ULONG ioControlCode, PVOID argument1,
                                      PVOID type3InputBuffer = nullptr, ULONG inputLength = 0,
                                      SendAs sendAs = SendAs::Built);
  std::unique_ptr<AsyncRequest> StartUrb(URB& urb) {
    return Start(IOCTL_INTERNAL_USB_SUBMIT_URB, &urb);
  }
  NTSTATUS Wait(AsyncRequest& request);

 private:
  PDEVICE_OBJECT physicalDevice_;
};

// URBs as a driver builds them, in pool.
std::unique_ptr<PoolBuffer> DescriptorRequest(UCHAR type, UCHAR index, PVOID buffer, ULONG length);
std::unique_ptr<PoolBuffer> TransferRequest(USBD_PIPE_HANDLE pipe, PVOID buffer, ULONG length,
                                           ULONG flags);
std::unique_ptr<PoolBuffer> PipeRequest(USHORT function, USBD_PIPE_HANDLE pipe);

// The configuration selected as a driver selects it: descriptor read, every interface with
// alternate setting 0, the request from the USBD library.
struct Selection {
  std::unique_ptr<PoolBuffer> descriptor;
  PURB urb = nullptr;
  NTSTATUS status = STATUS_UNSUCCESSFUL;
  ~Selection();
  PUSBD_INTERFACE_INFORMATION FirstInterface() const {
    return &urb->UrbSelectConfiguration.Interface;
  }
  USBD_PIPE_HANDLE Pipe(ULONG index) const { return FirstInterface()->Pipes[index].PipeHandle; }
};
// `adjust` may change the request before it is sent, as a driver sets transfer sizes.
std::unique_ptr<Selection> SelectFirstConfiguration(BusClient& client,
                                                    const std::function<void(URB&)>& adjust = {});

// Lets virtual time pass on the calling thread.
void Sleep(std::int64_t duration);

// A machine with the bus, for one test.
struct UsbMachine {
  explicit UsbMachine(MachineConfig config = {}, UsbBusConfig busConfig = {});
  Machine machine;
  UsbBus& bus;
};

} // namespace tk::usb::fixture

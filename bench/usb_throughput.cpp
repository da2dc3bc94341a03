// Bytes per virtual second through one high-speed bulk IN pipe, for transfers of 8 KiB with one
// and with four outstanding, against the bus's limit of 13 packets of 512 bytes per 125 us
// microframe (53,248,000 B/s). With one outstanding, each transfer can begin only in the
// microframe after the one in which the previous completed, so a gap opens between stages; with
// several, the pipe's transfers run back to back and fill the bus.
#include <benchmark/benchmark.h>

#include <utility>
#include <vector>

#include "platform/ke/clock.h"
#include "platform/machine/machine.h"
#include "platform/usb/hub_port.h"
#include "platform/usb/pattern_source.h"
#include "platform/usb/usb_bus.h"
#include "wdm/wdm.h"

namespace {

using namespace tk::usb;

constexpr double kHighSpeedLimit = 53'248'000.0;
constexpr ULONG kTransferSize = 8192;
constexpr std::int64_t kMeasuredTime = 200'000; // 20 ms of virtual time
constexpr ULONG kTag = 0x68636E42; // "Bnch"

struct Slot {
  PIRP irp = nullptr;
  KEVENT done;
  PURB urb = nullptr;
  PUCHAR buffer = nullptr;
};

NTSTATUS NTAPI SlotDone(PDEVICE_OBJECT, PIRP, PVOID context) {
  KeSetEvent(&static_cast<Slot*>(context)->done, IO_NO_INCREMENT, FALSE);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS SubmitAndWait(PDEVICE_OBJECT device, PURB urb) {
  KEVENT event;
  IO_STATUS_BLOCK status{};
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_INTERNAL_USB_SUBMIT_URB, device, nullptr, 0,
                                           nullptr, 0, TRUE, &event, &status);
  IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = urb;
  const NTSTATUS returned = IoCallDriver(device, irp);
  if (returned != STATUS_PENDING)
    return returned;
  KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
  return status.Status;
}

// The bulk IN pipe of the device's configuration, selected as a driver selects it.
USBD_PIPE_HANDLE SelectBulkIn(PDEVICE_OBJECT device, std::vector<UCHAR>& configuration, PURB& select) {
  auto* read = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPool, sizeof(URB), kTag));
  configuration.resize(0xFF);
  UsbBuildGetDescriptorRequest(read, sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST),
                               USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, configuration.data(),
                               nullptr, static_cast<ULONG>(configuration.size()), nullptr);
  SubmitAndWait(device, read);
  ExFreePool(read);
  auto* descriptor = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(configuration.data());
  USBD_INTERFACE_LIST_ENTRY list[2] = {
      {USBD_ParseConfigurationDescriptorEx(descriptor, descriptor, 0, 0, -1, -1, -1), nullptr}, {}};
  select = USBD_CreateConfigurationRequestEx(descriptor, list);
  SubmitAndWait(device, select);
  return select->UrbSelectConfiguration.Interface.Pipes[0].PipeHandle;
}

void Send(PDEVICE_OBJECT device, USBD_PIPE_HANDLE pipe, Slot& slot) {
  KeClearEvent(&slot.done);
  UsbBuildInterruptOrBulkTransferRequest(slot.urb, sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER), pipe,
                                         slot.buffer, nullptr, kTransferSize,
                                         USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK, nullptr);
  slot.irp = IoAllocateIrp(device->StackSize, FALSE);
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(slot.irp);
  next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
  next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
  next->Parameters.Others.Argument1 = slot.urb;
  IoSetCompletionRoutine(slot.irp, SlotDone, &slot, TRUE, TRUE, TRUE);
  IoCallDriver(device, slot.irp);
}

// Keeps `outstanding` transfers on the pipe for the measured time; the bytes per virtual second.
double MeasureThroughput(std::size_t outstanding) {
  tk::Machine machine({.seed = 1, .trace = false});
  UsbBus& bus = machine.Component<UsbBus>();
  bus.Config().completion = CompletionContext::HostControllerDpc;
  auto device = std::make_unique<UsbDevice>(Speed::High, BuildDeviceDescriptor({}));
  device->AddConfiguration(DescriptorBuilder().Interface(0).Endpoint(0x81, EndpointType::Bulk, 512).Build());
  device->Attach(0x81, device->Own<PatternSource>());
  HubPort& port = bus.Attach(std::move(device));
  double bytesPerSecond = 0;
  machine.Run([&] {
    PDEVICE_OBJECT pdo = port.PhysicalDevice();
    std::vector<UCHAR> configuration;
    PURB select = nullptr;
    USBD_PIPE_HANDLE pipe = SelectBulkIn(pdo, configuration, select);
    std::vector<Slot> slots(outstanding);
    for (Slot& slot : slots) {
      KeInitializeEvent(&slot.done, NotificationEvent, FALSE);
      slot.urb = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPool, sizeof(URB), kTag));
      slot.buffer = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, kTransferSize, kTag));
    }
    const std::int64_t start = machine.Clock().Now();
    for (Slot& slot : slots)
      Send(pdo, pipe, slot);
    std::uint64_t bytes = 0;
    std::int64_t last = start;
    // One pipe completes in order, so the slots are waited for in turn.
    for (std::size_t turn = 0;; turn = (turn + 1) % outstanding) {
      Slot& slot = slots[turn];
      KeWaitForSingleObject(&slot.done, Executive, KernelMode, FALSE, nullptr);
      IoFreeIrp(std::exchange(slot.irp, nullptr));
      bytes += slot.urb->UrbBulkOrInterruptTransfer.TransferBufferLength;
      last = machine.Clock().Now();
      if (last - start >= kMeasuredTime)
        break;
      Send(pdo, pipe, slot);
    }
    bytesPerSecond = static_cast<double>(bytes) * 1e7 / static_cast<double>(last - start);
    // The rest are aborted before their memory goes.
    auto* abort = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPool, sizeof(struct _URB_PIPE_REQUEST), kTag));
    abort->UrbHeader.Length = sizeof(struct _URB_PIPE_REQUEST);
    abort->UrbHeader.Function = URB_FUNCTION_ABORT_PIPE;
    abort->UrbPipeRequest.PipeHandle = pipe;
    SubmitAndWait(pdo, abort);
    ExFreePool(abort);
    for (Slot& slot : slots) {
      if (slot.irp) {
        KeWaitForSingleObject(&slot.done, Executive, KernelMode, FALSE, nullptr);
        IoFreeIrp(slot.irp);
      }
      ExFreePool(slot.urb);
      ExFreePool(slot.buffer);
    }
    ExFreePool(select);
  });
  return bytesPerSecond;
}

void BM_UsbBulkInThroughput(benchmark::State& state) {
  const auto outstanding = static_cast<std::size_t>(state.range(0));
  double bytesPerSecond = 0;
  for (auto _ : state)
    bytesPerSecond = MeasureThroughput(outstanding);
  state.counters["virtual_MB_per_s"] = bytesPerSecond / 1e6;
  state.counters["fraction_of_limit"] = bytesPerSecond / kHighSpeedLimit;
}

BENCHMARK(BM_UsbBulkInThroughput)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond);

} // namespace

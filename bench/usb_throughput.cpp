// Bytes per virtual second through one high-speed bulk IN pipe, for transfers of 8 KiB with one
// and with four outstanding, against the bus's limit of 13 packets of 512 bytes per 125 us
// microframe (53,248,000 B/s). With one outstanding, each transfer can begin only in the
// microframe after the one in which the previous completed, so a gap opens between stages; with
// several, the pipe's transfers run back to back and fill the bus.
#include <benchmark/benchmark.h>

#include <utility>
#include <vector>

#include "platform/ke/clock.h"
#include "platform/ke/virtual_time.h"
#include "platform/machine/machine.h"
#include "platform/usb/hub_port.h"
#include "platform/usb/pattern_source.h"
#include "platform/usb/usb_bus.h"
#include "tests/support/select_configuration.h"
#include "tests/support/submit_and_wait.h"
#include "wdm/wdm.h"

namespace {

using namespace tk::usb;

constexpr double kHighSpeedLimit = 53'248'000.0;
constexpr ULONG kTransferSize = 8192;
constexpr std::int64_t kMeasuredTime = 20 * tk::kMillisecond;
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
    // The device's one pipe, its bulk IN.
    PURB select = support::SelectFirstInterface(pdo);
    USBD_PIPE_HANDLE pipe = select->UrbSelectConfiguration.Interface.Pipes[0].PipeHandle;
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
    bytesPerSecond = static_cast<double>(bytes) * static_cast<double>(tk::kSecond) /
                     static_cast<double>(last - start);
    // The rest are aborted before their memory goes.
    auto* abort = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPool, sizeof(struct _URB_PIPE_REQUEST), kTag));
    abort->UrbHeader.Length = sizeof(struct _URB_PIPE_REQUEST);
    abort->UrbHeader.Function = URB_FUNCTION_ABORT_PIPE;
    abort->UrbPipeRequest.PipeHandle = pipe;
    support::SubmitUrbAndWait(pdo, abort);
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

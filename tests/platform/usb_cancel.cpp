// Cancelling requests the hub holds: IoCancelIrp completes them with STATUS_CANCELLED, inside
// the call or later on the hub's context; a request cancelled before it reached the hub is
// cancelled on arrival; and a cancel racing the request's own completion ends it exactly once.
#include <gtest/gtest.h>

#include "platform/ke/virtual_time.h"
#include "platform/usb/programmable_endpoint.h"
#include "tests/platform/support/usb_client.h"
#include "tests/support/expect.h"

namespace {

using namespace tk::usb;
using namespace tk::usb::fixture;

constexpr ULONG kRead = USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK;
constexpr ULONG kWrite = USBD_TRANSFER_DIRECTION_OUT | USBD_SHORT_TRANSFER_OK;

struct CancelCase {
  CancelCompletion cancel;
  bool completedInsideIoCancelIrp;
  tk::ContextKind completionContext;
};

TEST(Cancel, CompletesWithStatusCancelledInsideIoCancelIrpOrOnTheHubsContext) {
  const CancelCase cases[] = {
      {CancelCompletion::InsideIoCancelIrp, true, tk::ContextKind::Thread},
      {CancelCompletion::HubContext, false, tk::ContextKind::Hub},
  };
  for (const CancelCase& expected : cases) {
    UsbMachine usb({.seed = 41}, {.completion = CompletionContext::HostControllerDpc,
                                  .cancel = expected.cancel});
    HubPort& port = usb.bus.Attach(MakeDefaultDevice().device);
    tk::ExpectCompleted(usb.machine.Run([&] {
      BusClient client(port.PhysicalDevice());
      auto selection = SelectFirstConfiguration(client);
      PoolBuffer in(512);
      auto urb = TransferRequest(selection->Pipe(0), in.data(), 512, kRead);
      auto read = client.StartUrb(*urb->As<URB>());
      ASSERT_EQ(read->returned, STATUS_PENDING);
      EXPECT_TRUE(IoCancelIrp(read->irp));
      EXPECT_EQ(read->completed, expected.completedInsideIoCancelIrp);
      EXPECT_EQ(client.Wait(*read), STATUS_CANCELLED);
      EXPECT_EQ(urb->As<URB>()->UrbHeader.Status, USBD_STATUS_CANCELED);
      EXPECT_EQ(read->completionContext, expected.completionContext);
      EXPECT_EQ(port.PendingRequests(), 0u);
    }));
  }
}

// The bytes a transfer moved before it was cancelled are reported with it.
TEST(Cancel, ATransferCancelledHalfWayReportsWhatItMoved) {
  UsbMachine usb({.seed = 42}, {.completion = CompletionContext::HostControllerDpc});
  DefaultDevice model = MakeDefaultDevice();
  int sent = 0;
  ProgrammableEndpoint& onePacket = model.device->Own<ProgrammableEndpoint>(
      nullptr, [&sent](std::span<std::uint8_t> packet, std::size_t& length) {
        if (sent++ > 0)
          return Handshake::Nak;
        length = packet.size();
        return Handshake::Ack;
      });
  model.device->Attach(DefaultDevice::kBulkIn, onePacket);
  HubPort& port = usb.bus.Attach(std::move(model.device));
  tk::ExpectCompleted(usb.machine.Run([&] {
    BusClient client(port.PhysicalDevice());
    auto selection = SelectFirstConfiguration(client);
    PoolBuffer in(2048);
    auto urb = TransferRequest(selection->Pipe(0), in.data(), 2048, kRead);
    auto read = client.StartUrb(*urb->As<URB>());
    Sleep(tk::kMillisecond);
    EXPECT_FALSE(read->completed);
    IoCancelIrp(read->irp);
    EXPECT_EQ(client.Wait(*read), STATUS_CANCELLED);
    EXPECT_EQ(urb->As<URB>()->UrbBulkOrInterruptTransfer.TransferBufferLength, 512u);
  }));
}

// IoCancelIrp before the request reaches the hub only sets the flag; the hub sees it when it
// would make the request wait, and cancels it then.
TEST(Cancel, ARequestCancelledBeforeItArrivesIsCancelledOnArrival) {
  UsbMachine usb({.seed = 43}, {.completion = CompletionContext::HostControllerDpc});
  HubPort& port = usb.bus.Attach(MakeDefaultDevice().device);
  tk::ExpectCompleted(usb.machine.Run([&] {
    BusClient client(port.PhysicalDevice());
    auto selection = SelectFirstConfiguration(client);
    PoolBuffer in(512);
    auto urb = TransferRequest(selection->Pipe(0), in.data(), 512, kRead);
    AsyncRequest request;
    KeInitializeEvent(&request.done, NotificationEvent, FALSE);
    PIRP irp = IoAllocateIrp(port.PhysicalDevice()->StackSize, FALSE);
    EXPECT_FALSE(IoCancelIrp(irp));
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    next->Parameters.Others.Argument1 = urb->As<URB>();
    IoSetCompletionRoutine(
        irp,
        [](PDEVICE_OBJECT, PIRP done, PVOID context) NTAPI -> NTSTATUS {
          auto& finished = *static_cast<AsyncRequest*>(context);
          finished.status = done->IoStatus.Status;
          finished.completed = true;
          KeSetEvent(&finished.done, IO_NO_INCREMENT, FALSE);
          return STATUS_MORE_PROCESSING_REQUIRED;
        },
        &request, TRUE, TRUE, TRUE);
    EXPECT_EQ(IoCallDriver(port.PhysicalDevice(), irp), STATUS_PENDING);
    KeWaitForSingleObject(&request.done, Executive, KernelMode, FALSE, nullptr);
    EXPECT_EQ(request.status, STATUS_CANCELLED);
    IoFreeIrp(irp);
  }));
}

// The cancel comes just before, at or just after the end of the frame that finishes the read:
// before the controller took the read out of its queue, after it finished but before its DPC
// ran, or after the DPC; the seed interleaves the DPC, the canceller and the clock. In every
// case the read ends once, with its data or cancelled, and the hub lets go of it.
TEST(Cancel, ACancelRacingTheCompletionEndsTheRequestOnce) {
  int withData = 0;
  int cancelled = 0;
  for (std::uint64_t seed = 1; seed <= 30; ++seed) {
    SCOPED_TRACE(seed);
    UsbMachine usb({.seed = seed}, {.completion = CompletionContext::HostControllerDpc});
    HubPort& port = usb.bus.Attach(MakeDefaultDevice().device);
    NTSTATUS status = STATUS_PENDING;
    tk::ExpectCompleted(usb.machine.Run([&] {
      BusClient client(port.PhysicalDevice());
      auto selection = SelectFirstConfiguration(client);
      PoolBuffer out(64);
      auto write = TransferRequest(selection->Pipe(1), out.data(), 64, kWrite);
      ASSERT_EQ(client.Submit(*write->As<URB>()), STATUS_SUCCESS);
      PoolBuffer in(512);
      auto urb = TransferRequest(selection->Pipe(0), in.data(), 512, kRead);
      const std::int64_t frame = HostController::kHighSpeedFrame;
      const std::int64_t now = usb.machine.Clock().Now();
      const std::int64_t finish = (now / frame + 2) * frame + static_cast<std::int64_t>(seed % 3) - 1;
      std::unique_ptr<AsyncRequest> read;
      KEVENT cancelDone;
      KeInitializeEvent(&cancelDone, NotificationEvent, FALSE);
      usb.machine.Spawn("canceller", [&] {
        Sleep(finish - usb.machine.Clock().Now());
        IoCancelIrp(read->irp);
        KeSetEvent(&cancelDone, IO_NO_INCREMENT, FALSE);
      });
      read = client.StartUrb(*urb->As<URB>());
      KeWaitForSingleObject(&cancelDone, Executive, KernelMode, FALSE, nullptr);
      status = client.Wait(*read);
      EXPECT_EQ(port.PendingRequests(), 0u);
    }));
    EXPECT_TRUE(status == STATUS_SUCCESS || status == STATUS_CANCELLED) << std::hex << status;
    withData += status == STATUS_SUCCESS;
    cancelled += status == STATUS_CANCELLED;
  }
  // Both orders occur: the seeds do reach both sides of the race.
  EXPECT_GT(withData, 0);
  EXPECT_GT(cancelled, 0);
}

} // namespace

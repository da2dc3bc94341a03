// Requests a real hub refuses, answered as it answers them and never a fault of the platform.
#include <functional>

#include <gtest/gtest.h>

#include "platform/io/mdl_table.h"
#include "tests/platform/support/usb_client.h"
#include "tests/support/expect.h"

namespace {

using namespace tk::usb;
using namespace tk::usb::fixture;

constexpr ULONG kWrite = USBD_TRANSFER_DIRECTION_OUT | USBD_SHORT_TRANSFER_OK;
constexpr ULONG kRead = USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK;

// A device with one interface of every pipe type: the bulk function must refuse the control
// and isochronous ones.
std::unique_ptr<UsbDevice> EveryPipeType() {
  // The test cases pick pipes by position, which follows the order of the endpoints here: 0 is
  // bulk, 1 control, 2 isochronous. Reordering them would change what those cases test.
  auto device = std::make_unique<UsbDevice>(Speed::High, BuildDeviceDescriptor({}));
  device->AddConfiguration(DescriptorBuilder()
                               .Interface(0)
                               .Endpoint(0x01, EndpointType::Bulk, 512)
                               .Endpoint(0x02, EndpointType::Control, 64)
                               .Endpoint(0x83, EndpointType::Isochronous, 1024, 1)
                               .Endpoint(0x84, EndpointType::Interrupt, 64, 1)
                               .Build());
  return device;
}

// One malformed request and the pair of answers expected for it. The builder starts from a
// well-formed URB where it can and spoils one thing, so the refusal has a single cause.
struct BadRequest {
  const char* what;
  // Builds the URB from the selection's pipes; `retired` is a handle of an earlier selection.
  std::function<std::unique_ptr<PoolBuffer>(const Selection&, USBD_PIPE_HANDLE retired, PoolBuffer&)> build;
  // The status the IRP completes with; usbdStatus is what the bus leaves in the URB header.
  // Several cases share the first and differ only in the second.
  NTSTATUS status;
  USBD_STATUS usbdStatus;
};

TEST(BadRequests, GetTheAnswersAHubGives) {
  const BadRequest requests[] = {
      {"an unknown URB function",
       [](const Selection& selection, USBD_PIPE_HANDLE, PoolBuffer&) {
         auto urb = PipeRequest(URB_FUNCTION_ABORT_PIPE, selection.Pipe(0));
         // Replaced after the build, so the length and the pipe handle are still those of a valid
         // abort.
         urb->As<URB>()->UrbHeader.Function = 0x0031;
         return urb;
       },
       STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_URB_FUNCTION},
      {"a transfer with a wrong header length",
       [](const Selection& selection, USBD_PIPE_HANDLE, PoolBuffer& data) {
         auto urb = TransferRequest(selection.Pipe(0), data.data(), 8, kWrite);
         // Four bytes short, while pipe, buffer and flags remain valid.
         urb->As<URB>()->UrbHeader.Length = sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER) - 4;
         return urb;
       },
       STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER},
      {"a pipe request with a wrong header length",
       [](const Selection& selection, USBD_PIPE_HANDLE, PoolBuffer&) {
         auto urb = PipeRequest(URB_FUNCTION_RESET_PIPE, selection.Pipe(0));
         urb->As<URB>()->UrbHeader.Length = 16;
         return urb;
       },
       STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER},
      {"a transfer on a NULL pipe handle",
       [](const Selection&, USBD_PIPE_HANDLE, PoolBuffer& data) {
         return TransferRequest(nullptr, data.data(), 8, kWrite);
       },
       STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PIPE_HANDLE},
      {"an abort of a NULL pipe handle",
       [](const Selection&, USBD_PIPE_HANDLE, PoolBuffer&) {
         return PipeRequest(URB_FUNCTION_ABORT_PIPE, nullptr);
       },
       STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PIPE_HANDLE},
      {"a reset of a handle of an earlier configuration",
       [](const Selection&, USBD_PIPE_HANDLE retired, PoolBuffer&) {
         // The handle was good until the second selection replaced the first, so this checks that
         // the bus drops old handles and doesn't merely reject null ones.
         return PipeRequest(URB_FUNCTION_RESET_PIPE, retired);
       },
       STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PIPE_HANDLE},
      {"a transfer on a handle that never was one",
       [](const Selection&, USBD_PIPE_HANDLE, PoolBuffer& data) {
         // The address of a live object that isn't a pipe: neither null nor retired, so the bus
         // has to recognise its own handles.
         return TransferRequest(reinterpret_cast<USBD_PIPE_HANDLE>(&data), data.data(), 8, kWrite);
       },
       STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PIPE_HANDLE},
      {"a control pipe through the bulk function",
       [](const Selection& selection, USBD_PIPE_HANDLE, PoolBuffer& data) {
         // The handle belongs to the current selection, so the complaint is about the parameter
         // and not about the handle, unlike the cases above.
         return TransferRequest(selection.Pipe(1), data.data(), 8, kWrite);
       },
       STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER},
      {"an isochronous pipe through the bulk function",
       [](const Selection& selection, USBD_PIPE_HANDLE, PoolBuffer& data) {
         return TransferRequest(selection.Pipe(2), data.data(), 8, kWrite);
       },
       STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER},
      {"a transfer longer than its MDL",
       [](const Selection& selection, USBD_PIPE_HANDLE, PoolBuffer& data) {
         // The MDL covers 8 bytes and the URB asks for 16. The memory behind it does hold 16, so
         // only the check against the MDL can refuse this transfer. The plain buffer pointer is
         // null to leave the MDL as the only description of the data.
         auto urb = TransferRequest(selection.Pipe(0), nullptr, 16, kWrite);
         PMDL mdl = IoAllocateMdl(data.data(), 8, FALSE, FALSE, nullptr);
         tk::MdlTable::LockPages(mdl);
         urb->As<URB>()->UrbBulkOrInterruptTransfer.TransferBufferMDL = mdl;
         return urb;
       },
       STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER},
      {"a transfer without a buffer",
       [](const Selection& selection, USBD_PIPE_HANDLE, PoolBuffer&) {
         // Eight bytes are asked for with neither a buffer nor an MDL.
         return TransferRequest(selection.Pipe(0), nullptr, 8, kWrite);
       },
       STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER},
  };
  for (const BadRequest& request : requests) {
    SCOPED_TRACE(request.what);
    // A new machine for each case, so one refusal can't influence the next.
    UsbMachine usb({.seed = 71});
    HubPort& port = usb.bus.Attach(EveryPipeType());
    tk::ExpectCompleted(usb.machine.Run([&] {
      BusClient client(port.PhysicalDevice());
      // The temporary selection, with its URB, is freed at the end of this statement; only the
      // value of the handle is kept. The selection on the next line makes that handle stale.
      USBD_PIPE_HANDLE retired = SelectFirstConfiguration(client)->Pipe(0);
      auto selection = SelectFirstConfiguration(client);
      // The builders read pipe handles from the selection, so the case stops here if it failed.
      ASSERT_EQ(selection->status, STATUS_SUCCESS);
      // Sixteen bytes cover the longest transfer in the table.
      PoolBuffer data(16);
      auto urb = request.build(*selection, retired, data);
      EXPECT_EQ(client.Submit(*urb->As<URB>()), request.status);
      EXPECT_EQ(urb->As<URB>()->UrbHeader.Status, request.usbdStatus);
      // Only transfer requests have the MDL field. Pipe requests live in smaller blocks, where
      // reading it would run past the end, so the block's size tells the two apart.
      if (urb->size() == sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER)) {
        if (PMDL mdl = urb->As<URB>()->UrbBulkOrInterruptTransfer.TransferBufferMDL)
          IoFreeMdl(mdl);
      }
      // A refused request must not stay queued at the port.
      EXPECT_EQ(port.PendingRequests(), 0u);
    }));
  }
}

// No configuration is selected here, so the made-up handle, though not null, gets the same pair of
// answers as an unknown handle on a configured device.
TEST(BadRequests, AnUnconfiguredDeviceHasNoPipes) {
  UsbMachine usb({.seed = 72});
  HubPort& port = usb.bus.Attach(MakeDefaultDevice().device);
  tk::ExpectCompleted(usb.machine.Run([&] {
    BusClient client(port.PhysicalDevice());
    PoolBuffer data(8);
    // A handle a driver made up before configuring the device.
    auto urb = TransferRequest(reinterpret_cast<USBD_PIPE_HANDLE>(0x10), data.data(), 8, kWrite);
    EXPECT_EQ(client.Submit(*urb->As<URB>()), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(urb->As<URB>()->UrbHeader.Status, USBD_STATUS_INVALID_PIPE_HANDLE);
  }));
}

struct TransferSizeCase {
  ULONG maximumTransferSize;  // every pipe's, as the driver sets it before the selection
  ULONG length;
  // True where length exceeds the maximum: 8193 against 8192 is refused, 8192 against 8192 is not.
  bool refusedBeforeXp;
};

// Before Windows XP the bus holds a bulk or interrupt transfer to the MaximumTransferSize that
// the driver chose for its pipe at selection; from XP on it keeps the value and splits longer
// transfers itself.
TEST(BadRequests, TransfersAboveThePipesMaximumTransferSizeBeforeWindowsXp) {
  // The rows sit on both sides of each limit. The last one shows that a large transfer passes when
  // the driver raised the maximum first.
  const TransferSizeCase cases[] = {
      {USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE, 4096, false},
      {USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE, 4097, true},
      {USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE, 8192, true},
      {8192, 8192, false},
      {8192, 8193, true},
      {8192, 65536, true},
      {65536, 65536, false},
  };
  const tk::KernelLevel levels[] = {tk::KernelLevel::Windows98, tk::KernelLevel::WindowsMe,
                                    tk::KernelLevel::Windows2000, tk::KernelLevel::WindowsXp};
  // The bulk OUT pipe and the interrupt IN pipe of the default device.
  const ULONG pipes[] = {1, 2};
  // Four levels, seven sizes and two pipes give 56 runs, each on its own machine.
  for (tk::KernelLevel level : levels) {
    for (const TransferSizeCase& size : cases) {
      for (ULONG pipe : pipes) {
        SCOPED_TRACE(::testing::Message()
                     << "kernel level " << int(level) << ", maximum " << size.maximumTransferSize
                     << ", " << size.length << " bytes on pipe " << pipe);
        UsbMachine usb({.seed = 73, .kernelLevel = level});
        DefaultDevice model = MakeDefaultDevice();
        // Taken from the model, which outlives the run; only the device itself moves to the bus
        // below.
        InterruptEvents& events = *model.events;
        HubPort& port = usb.bus.Attach(std::move(model.device));
        tk::ExpectCompleted(usb.machine.Run([&] {
          BusClient client(port.PhysicalDevice());
          // The sizes have to be in the request before it is sent, which is why they are set in
          // the adjust callback and not on the finished selection.
          auto selection = SelectFirstConfiguration(client, [&](URB& urb) {
            PUSBD_INTERFACE_INFORMATION entry = &urb.UrbSelectConfiguration.Interface;
            for (ULONG i = 0; i < entry->NumberOfPipes; ++i)
              entry->Pipes[i].MaximumTransferSize = size.maximumTransferSize;
          });
          ASSERT_EQ(selection->status, STATUS_SUCCESS);
          // The chosen value must come back unchanged at every level, including Windows XP, where
          // it no longer limits transfers.
          EXPECT_EQ(selection->FirstInterface()->Pipes[pipe].MaximumTransferSize,
                    size.maximumTransferSize);
          // An interrupt read the bus takes ends with the event the device reports.
          events.Raise({1, 2, 3});
          PoolBuffer data(size.length + 1);
          auto urb = TransferRequest(selection->Pipe(pipe), data.data(), size.length,
                                     pipe == 1 ? kWrite : kRead);
          // For 8193 bytes against 8192 this is true on Windows 2000 and false on Windows XP.
          const bool refused = size.refusedBeforeXp && level != tk::KernelLevel::WindowsXp;
          EXPECT_EQ(client.Submit(*urb->As<URB>()),
                    refused ? STATUS_INVALID_PARAMETER : STATUS_SUCCESS);
          EXPECT_EQ(urb->As<URB>()->UrbHeader.Status,
                    refused ? USBD_STATUS_INVALID_PARAMETER : USBD_STATUS_SUCCESS);
          if (!refused) {
            // A write moves its full length. The interrupt read ends with the three raised bytes
            // however much was asked, which the short-transfer flag in kRead allows.
            EXPECT_EQ(urb->As<URB>()->UrbBulkOrInterruptTransfer.TransferBufferLength,
                      pipe == 1 ? size.length : 3u);
          }
          EXPECT_EQ(port.PendingRequests(), 0u);
        }));
      }
    }
  }
}

} // namespace

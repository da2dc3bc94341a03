// Select-configuration at the bottom of the stack: what the hub fills in, what it refuses, and
// what the null configuration and a second selection do to the handles a driver holds.
#include <cstring>
#include <functional>

#include <gtest/gtest.h>

#include "platform/usb/usbd_status.h"
#include "tests/platform/support/usb_client.h"
#include "tests/support/expect.h"

namespace {

using namespace tk::usb;
using namespace tk::usb::fixture;

// One row for each pipe, in the order in which the hub is to list them.
struct ExpectedPipe {
  UCHAR address;
  USBD_PIPE_TYPE type;
  USHORT packetSize;
  UCHAR interval;
};

// The lambda edits the request before it is sent, asking for 65536 bytes on pipe 1 alone. The hub
// has to fill in the rest of each pipe's record around that value without overwriting it.
TEST(SelectConfiguration, FillsHandlesAndEveryPipeAndKeepsTheTransferSizeAsked) {
  UsbMachine usb({.seed = 2});
  HubPort& port = usb.bus.Attach(MakeDefaultDevice().device);
  tk::ExpectCompleted(usb.machine.Run([&] {
    BusClient client(port.PhysicalDevice());
    auto selection = SelectFirstConfiguration(client, [](URB& urb) {
      urb.UrbSelectConfiguration.Interface.Pipes[1].MaximumTransferSize = 65536;
    });
    // An ASSERT leaves only the lambda, which is enough to keep the lines below from reading a
    // record the hub did not fill in.
    ASSERT_EQ(selection->status, STATUS_SUCCESS);
    EXPECT_NE(selection->urb->UrbSelectConfiguration.ConfigurationHandle, nullptr);
    PUSBD_INTERFACE_INFORMATION interface = selection->FirstInterface();
    EXPECT_NE(interface->InterfaceHandle, nullptr);
    EXPECT_EQ(interface->Class, 0xFF);
    // Fatal on a mismatch, because the loop below indexes three pipes.
    ASSERT_EQ(interface->NumberOfPipes, 3u);
    const ExpectedPipe expected[] = {
        {DefaultDevice::kBulkIn, UsbdPipeTypeBulk, 512, 0},
        {DefaultDevice::kBulkOut, UsbdPipeTypeBulk, 512, 0},
        {DefaultDevice::kInterruptIn, UsbdPipeTypeInterrupt, 16, 4},
    };
    for (ULONG i = 0; i < 3; ++i) {
      const USBD_PIPE_INFORMATION& pipe = interface->Pipes[i];
      EXPECT_EQ(pipe.EndpointAddress, expected[i].address);
      EXPECT_EQ(pipe.PipeType, expected[i].type);
      EXPECT_EQ(pipe.MaximumPacketSize, expected[i].packetSize);
      EXPECT_EQ(pipe.Interval, expected[i].interval);
      // Index 1 keeps the size asked for; the other two show the default, so the edit did not
      // spill over to its neighbours.
      EXPECT_EQ(pipe.MaximumTransferSize, i == 1 ? 65536u : USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE);
      EXPECT_NE(pipe.PipeHandle, nullptr);
      // Compares each handle with those before it: for i = 2, with pipes 0 and 1. Together the
      // turns cover all pairs.
      for (ULONG j = 0; j < i; ++j)
        EXPECT_NE(pipe.PipeHandle, interface->Pipes[j].PipeHandle);
    }
    // The selection reached the device itself and was not just recorded by the hub.
    EXPECT_EQ(port.Device().configurationValue(), 1);
  }));
}

TEST(SelectConfiguration, EveryInterfaceGetsItsOwnPipesWithAlternateSettingZero) {
  UsbMachine usb({.seed = 2});
  // Built by hand for what the default device lacks: a second setting of interface 0 that reuses
  // endpoint 0x81, a gap in the interface numbers (0, then 2), and a class-specific descriptor
  // between an interface and its endpoint.
  auto device = std::make_unique<UsbDevice>(Speed::High, BuildDeviceDescriptor({}));
  device->AddConfiguration(DescriptorBuilder()
                               .Interface(0, 0)
                               .Endpoint(0x81, EndpointType::Bulk, 512)
                               .Interface(0, 1)
                               .Endpoint(0x81, EndpointType::Bulk, 512)
                               .Endpoint(0x02, EndpointType::Bulk, 512)
                               .Interface(2, 0)
                               .ClassSpecific(0x24, std::vector<std::uint8_t>{1, 2, 3})
                               .Endpoint(0x83, EndpointType::Interrupt, 8, 1)
                               .Build());
  HubPort& port = usb.bus.Attach(std::move(device));
  tk::ExpectCompleted(usb.machine.Run([&] {
    BusClient client(port.PhysicalDevice());
    auto selection = SelectFirstConfiguration(client);
    ASSERT_EQ(selection->status, STATUS_SUCCESS);
    PUSBD_INTERFACE_INFORMATION first = selection->FirstInterface();
    // Setting 0 has one endpoint and setting 1 has two, so the count tells which one was selected.
    EXPECT_EQ(first->NumberOfPipes, 1u);
    // Interface entries vary in size with their pipes and lie one behind the other. The next one
    // is found by stepping Length bytes from the start of this one, hence the byte pointer.
    auto* second = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(
        reinterpret_cast<std::uint8_t*>(first) + first->Length);
    // The entry carries the number from the descriptor, 2, and not its position in the list, which
    // would be 1.
    EXPECT_EQ(second->InterfaceNumber, 2);
    ASSERT_EQ(second->NumberOfPipes, 1u);
    // Finding the endpoint here also shows that the class-specific descriptor before it was
    // stepped over.
    EXPECT_EQ(second->Pipes[0].EndpointAddress, 0x83);
    EXPECT_EQ(second->Pipes[0].PipeType, UsbdPipeTypeInterrupt);
    // One pipe for interface 0 and one for interface 2. With setting 1 of interface 0 it would be
    // three.
    EXPECT_EQ(port.Configuration().Pipes().size(), 2u);
  }));
}

// A request the hub refuses changes nothing: the device stays unconfigured.
struct Refusal {
  const char* what;
  // Damages one thing in a request that has just succeeded. It gets the descriptor as well as the
  // URB, because some refusals depend on what the descriptor says.
  std::function<void(URB&, USB_CONFIGURATION_DESCRIPTOR&)> spoil;
  NTSTATUS status;
  // The status in the URB's header, checked beside the request's own: two rows can share one and
  // differ in the other, as the three with STATUS_INVALID_PARAMETER do.
  USBD_STATUS usbdStatus;
};

// Each row selects the configuration properly, goes back to unconfigured and then sends the same
// request with one thing spoiled. The first success shows that the spoiling alone causes the
// refusal.
TEST(SelectConfiguration, RefusesWhatTheBusWouldRefuse) {
  const Refusal refusals[] = {
      {"a configuration value the device does not have",
       [](URB&, USB_CONFIGURATION_DESCRIPTOR& descriptor) { descriptor.bConfigurationValue = 9; },
       STATUS_UNSUCCESSFUL, kUsbdStatusSetConfigFailed},
      {"an interface the configuration does not have",
       [](URB& urb, USB_CONFIGURATION_DESCRIPTOR&) {
         urb.UrbSelectConfiguration.Interface.InterfaceNumber = 5;
       },
       STATUS_INVALID_PARAMETER, kUsbdStatusInterfaceNotFound},
      {"an interface entry without room for its pipes",
       [](URB& urb, USB_CONFIGURATION_DESCRIPTOR&) {
         // Room for two pipes, where the interface has three. The length of the whole request
         // stays right, so only the entry's own length can give this away.
         urb.UrbSelectConfiguration.Interface.Length = GET_USBD_INTERFACE_SIZE(2);
       },
       STATUS_BUFFER_TOO_SMALL, kUsbdStatusBufferTooSmall},
      {"a request cut short of its interface entries",
       [](URB& urb, USB_CONFIGURATION_DESCRIPTOR&) {
         // The reverse of the row above: the entry still claims three pipes, but the request ends
         // too early. The structure already contains one pipe record, so one more makes two.
         urb.UrbHeader.Length = sizeof(struct _URB_SELECT_CONFIGURATION) + sizeof(USBD_PIPE_INFORMATION);
       },
       STATUS_BUFFER_TOO_SMALL, kUsbdStatusBufferTooSmall},
      {"a header shorter than the record's fixed part",
       [](URB& urb, USB_CONFIGURATION_DESCRIPTOR&) {
         // One byte less than the fields in front of the first interface entry. This counts as a
         // malformed request and not as a small buffer, hence the other status.
         urb.UrbHeader.Length = offsetof(struct _URB_SELECT_CONFIGURATION, Interface) - 1;
       },
       STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER},
      {"a descriptor that is not a configuration descriptor",
       [](URB&, USB_CONFIGURATION_DESCRIPTOR& descriptor) { descriptor.bDescriptorType = 1; },
       STATUS_INVALID_PARAMETER, kUsbdStatusInvalidConfigurationDescriptor},
  };
  for (const Refusal& refusal : refusals) {
    SCOPED_TRACE(refusal.what);
    // A new machine for each row, so that no refusal can affect the next.
    UsbMachine usb({.seed = 4});
    HubPort& port = usb.bus.Attach(MakeDefaultDevice().device);
    tk::ExpectCompleted(usb.machine.Run([&] {
      BusClient client(port.PhysicalDevice());
      auto selection = SelectFirstConfiguration(client);
      ASSERT_EQ(selection->status, STATUS_SUCCESS);
      // Back to unconfigured, then the spoiled request.
      PoolBuffer null(sizeof(struct _URB_SELECT_CONFIGURATION));
      // A null descriptor asks for the unconfigured state.
      UsbBuildSelectConfigurationRequest(null.As<URB>(), sizeof(struct _URB_SELECT_CONFIGURATION), nullptr);
      // Without this step the device would still hold value 1 from the good selection, and the
      // check for 0 below could not tell a refusal from a change.
      ASSERT_EQ(client.Submit(*null.As<URB>()), STATUS_SUCCESS);
      refusal.spoil(*selection->urb, *selection->descriptor->As<USB_CONFIGURATION_DESCRIPTOR>());
      EXPECT_EQ(client.Submit(*selection->urb), refusal.status);
      EXPECT_EQ(selection->urb->UrbHeader.Status, refusal.usbdStatus);
      // The device and the hub's record of it are checked separately; a refusal has to leave both
      // unconfigured.
      EXPECT_EQ(port.Device().configurationValue(), 0);
      EXPECT_FALSE(port.Configuration().Configured());
    }));
  }
}

TEST(SelectConfiguration, TheNullConfigurationAndASecondSelectionRetireTheOldHandles) {
  UsbMachine usb({.seed = 6});
  HubPort& port = usb.bus.Attach(MakeDefaultDevice().device);
  tk::ExpectCompleted(usb.machine.Run([&] {
    BusClient client(port.PhysicalDevice());
    auto first = SelectFirstConfiguration(client);
    ASSERT_EQ(first->status, STATUS_SUCCESS);
    // Copied now, to be used after the second selection has replaced it.
    const USBD_PIPE_HANDLE oldOut = first->Pipe(1);
    auto second = SelectFirstConfiguration(client);
    ASSERT_EQ(second->status, STATUS_SUCCESS);
    // The same configuration is selected again, and still the handles are new ones: a driver has
    // to fetch them after each selection.
    EXPECT_NE(second->Pipe(1), oldOut);

    PoolBuffer data(16);
    auto stale = TransferRequest(oldOut, data.data(), 16, USBD_SHORT_TRANSFER_OK);
    // The hub refuses the old handle although the endpoint behind it exists again under a new one.
    EXPECT_EQ(client.Submit(*stale->As<URB>()), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(stale->As<URB>()->UrbHeader.Status, USBD_STATUS_INVALID_PIPE_HANDLE);
    // The same transfer through the new handle works, so the refusal above was due to the handle
    // alone.
    auto current = TransferRequest(second->Pipe(1), data.data(), 16, USBD_SHORT_TRANSFER_OK);
    EXPECT_EQ(client.Submit(*current->As<URB>()), STATUS_SUCCESS);

    PoolBuffer null(sizeof(struct _URB_SELECT_CONFIGURATION));
    UsbBuildSelectConfigurationRequest(null.As<URB>(), sizeof(struct _URB_SELECT_CONFIGURATION), nullptr);
    EXPECT_EQ(client.Submit(*null.As<URB>()), STATUS_SUCCESS);
    EXPECT_EQ(port.Device().configurationValue(), 0);
    // This handle worked a moment ago; the null configuration retired it without putting another
    // in its place.
    auto unconfigured = TransferRequest(second->Pipe(1), data.data(), 16, USBD_SHORT_TRANSFER_OK);
    EXPECT_EQ(client.Submit(*unconfigured->As<URB>()), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(unconfigured->As<URB>()->UrbHeader.Status, USBD_STATUS_INVALID_PIPE_HANDLE);
  }));
}

// Selecting again ends the transfers pending on the pipes it retires.
TEST(SelectConfiguration, ANewSelectionCancelsTransfersOfTheOldPipes) {
  // Completions come from the host controller's DPC here, and the read below has to be pending
  // when the second selection is made.
  UsbMachine usb({.seed = 6}, {.completion = CompletionContext::HostControllerDpc});
  HubPort& port = usb.bus.Attach(MakeDefaultDevice().device);
  tk::ExpectCompleted(usb.machine.Run([&] {
    BusClient client(port.PhysicalDevice());
    auto first = SelectFirstConfiguration(client);
    PoolBuffer data(512);
    auto read = TransferRequest(first->Pipe(0), data.data(), 512,
                                USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK);
    auto pending = client.StartUrb(*read->As<URB>());
    // Makes sure that the read really is outstanding; one already completed would leave the new
    // selection nothing to cancel.
    EXPECT_EQ(pending->returned, STATUS_PENDING);
    auto second = SelectFirstConfiguration(client);
    EXPECT_EQ(second->status, STATUS_SUCCESS);
    // The retired pipe's read ends as cancelled in both the request and the URB. The buffer and
    // the URB have to stay alive until this wait returns.
    EXPECT_EQ(client.Wait(*pending), STATUS_CANCELLED);
    EXPECT_EQ(read->As<URB>()->UrbHeader.Status, USBD_STATUS_CANCELED);
  }));
}

} // namespace

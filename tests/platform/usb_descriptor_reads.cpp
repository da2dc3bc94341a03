// Descriptor reads at the bottom of the stack: every length a driver may ask for gets the
// smaller of what it asked and what the device has, and TransferBufferLength says how much.
#include <cstring>
#include <optional>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

#include <gtest/gtest.h>

#include "tests/platform/support/usb_client.h"
#include "tests/support/expect.h"

namespace {

using namespace tk::usb;
using namespace tk::usb::fixture;

struct ReadCase {
  UCHAR type;
  ULONG asked;
};

// The parameter is the context in which the bus completes requests; the lengths and bytes must not
// depend on it.
class DescriptorReads : public ::testing::TestWithParam<tk::usb::CompletionContext> {};

TEST_P(DescriptorReads, MoveTheSmallerOfAskedAndRealLength) {
  UsbMachine usb({.seed = 3}, {.completion = GetParam()});
  DefaultDevice model = MakeDefaultDevice();
  // Both descriptors are copied before the device moves to the bus, to compare with later.
  const Bytes device = model.device->DeviceDescriptor();
  const Bytes configuration = *model.device->GetDescriptor(USB_CONFIGURATION_DESCRIPTOR_TYPE, 0);
  HubPort& port = usb.bus.Attach(std::move(model.device));
  std::vector<ReadCase> cases;
  // The lengths close in on the real 18 bytes from both sides: 17, 18 and 19.
  for (ULONG asked : {0u, 1u, 8u, 9u, 17u, 18u, 19u, 64u, 255u})
    cases.push_back({USB_DEVICE_DESCRIPTOR_TYPE, asked});
  // The same around the default configuration's 39 bytes, plus 9 for the bare header and lengths
  // far beyond the end.
  for (ULONG asked : {0u, 1u, 9u, 31u, 32u, 39u, 40u, 41u, 512u, 4096u})
    cases.push_back({USB_CONFIGURATION_DESCRIPTOR_TYPE, asked});
  tk::ExpectCompleted(usb.machine.Run([&] {
    BusClient client(port.PhysicalDevice());
    for (const ReadCase& read : cases) {
      const Bytes& real = read.type == USB_DEVICE_DESCRIPTOR_TYPE ? device : configuration;
      // A read of zero bytes passes a null buffer in the URB. The one-byte block only gives memcmp
      // below a valid pointer.
      PoolBuffer buffer(read.asked == 0 ? 1 : read.asked);
      auto urb = DescriptorRequest(read.type, 0, read.asked ? buffer.data() : nullptr, read.asked);
      EXPECT_EQ(client.Submit(*urb->As<URB>()), STATUS_SUCCESS);
      // Asking for 64 bytes of the device descriptor expects min(64, 18) = 18; asking for 8
      // expects 8.
      const ULONG expected = std::min<ULONG>(read.asked, static_cast<ULONG>(real.size()));
      URB& answer = *urb->As<URB>();
      EXPECT_EQ(answer.UrbControlDescriptorRequest.TransferBufferLength, expected)
          << "type " << int(read.type) << ", asked " << read.asked;
      EXPECT_EQ(answer.UrbHeader.Status, USBD_STATUS_SUCCESS);
      // Compares only the bytes that were moved; the rest of the buffer isn't examined here.
      EXPECT_EQ(0, std::memcmp(buffer.data(), real.data(), expected));
    }
  }));
}

INSTANTIATE_TEST_SUITE_P(BothCompletionContexts, DescriptorReads,
                         ::testing::Values(tk::usb::CompletionContext::Caller,
                                           tk::usb::CompletionContext::HostControllerDpc));

} // namespace

namespace {

struct RefusalCase {
  const char* what;
  UCHAR type;
  UCHAR index;
  ULONG asked;
  // When empty, the device model answers by itself; otherwise the control endpoint gives this
  // answer.
  std::optional<ScriptedAnswer> script;
  NTSTATUS status;
  USBD_STATUS usbdStatus;
  // The expected TransferBufferLength, which must fall to 0 on failure although the request went
  // out with the asked length.
  ULONG moved;
};

TEST(DescriptorReads, AnswerAsTheDeviceAndTheHubDo) {
  // A stall and a bus error both fail the IRP with STATUS_UNSUCCESSFUL, and only the USBD status
  // tells them apart. A short answer is a success: 18 bytes asked, 4 moved, so a driver has to
  // look at the length.
  const RefusalCase cases[] = {
      {"no second configuration", USB_CONFIGURATION_DESCRIPTOR_TYPE, 1, 9, std::nullopt,
       STATUS_UNSUCCESSFUL, USBD_STATUS_STALL_PID, 0},
      {"a type the device lacks", 6, 0, 10, std::nullopt, STATUS_UNSUCCESSFUL,
       USBD_STATUS_STALL_PID, 0},
      {"a scripted stall", USB_DEVICE_DESCRIPTOR_TYPE, 0, 18, ScriptedAnswer::Stall(),
       STATUS_UNSUCCESSFUL, USBD_STATUS_STALL_PID, 0},
      {"a scripted error", USB_DEVICE_DESCRIPTOR_TYPE, 0, 18,
       ScriptedAnswer::Error(USBD_STATUS_CRC), STATUS_UNSUCCESSFUL, USBD_STATUS_CRC, 0},
      {"a scripted short answer", USB_DEVICE_DESCRIPTOR_TYPE, 0, 18, ScriptedAnswer::Short(4),
       STATUS_SUCCESS, USBD_STATUS_SUCCESS, 4},
  };
  for (const RefusalCase& refusal : cases) {
    SCOPED_TRACE(refusal.what);
    UsbMachine usb({.seed = 5});
    DefaultDevice model = MakeDefaultDevice();
    // The script is set while the test still owns the device, before Attach takes it.
    if (refusal.script)
      model.device->Script(UsbDevice::kControlEndpoint).Then(*refusal.script);
    HubPort& port = usb.bus.Attach(std::move(model.device));
    tk::ExpectCompleted(usb.machine.Run([&] {
      BusClient client(port.PhysicalDevice());
      PoolBuffer buffer(refusal.asked);
      auto urb = DescriptorRequest(refusal.type, refusal.index, buffer.data(), refusal.asked);
      EXPECT_EQ(client.Submit(*urb->As<URB>()), refusal.status);
      EXPECT_EQ(urb->As<URB>()->UrbHeader.Status, refusal.usbdStatus);
      EXPECT_EQ(urb->As<URB>()->UrbControlDescriptorRequest.TransferBufferLength, refusal.moved);
    }));
  }
}

TEST(DescriptorReads, MalformedRequestsAreRefusedBeforeTheDeviceSeesThem) {
  UsbMachine usb({.seed = 5});
  DefaultDevice model = MakeDefaultDevice();
  // Moving the owning pointer leaves the device where it is, so this reference still works for the
  // check after the run.
  UsbDevice& device = *model.device;
  HubPort& port = usb.bus.Attach(std::move(model.device));
  tk::ExpectCompleted(usb.machine.Run([&] {
    BusClient client(port.PhysicalDevice());
    PoolBuffer buffer(18);
    auto shortHeader = DescriptorRequest(USB_DEVICE_DESCRIPTOR_TYPE, 0, buffer.data(), 18);
    // One byte less than the structure needs; everything else is valid.
    shortHeader->As<URB>()->UrbHeader.Length -= 1;
    EXPECT_EQ(client.Submit(*shortHeader->As<URB>()), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(shortHeader->As<URB>()->UrbHeader.Status, USBD_STATUS_INVALID_PARAMETER);
    // A null buffer is refused because 18 bytes are asked for; the zero-length reads above succeed
    // with one.
    auto noBuffer = DescriptorRequest(USB_DEVICE_DESCRIPTOR_TYPE, 0, nullptr, 18);
    EXPECT_EQ(client.Submit(*noBuffer->As<URB>()), STATUS_INVALID_PARAMETER);
    // With no URB there is nowhere to put a USBD status, so only the IRP's status is checked.
    EXPECT_EQ(client.Call(IOCTL_INTERNAL_USB_SUBMIT_URB, nullptr), STATUS_INVALID_PARAMETER);
  }));
  // Proves the three refusals came from the bus: none of them reached the control endpoint.
  EXPECT_EQ(device.Script(UsbDevice::kControlEndpoint).RequestsSeen(), 0u);
}

// A hostile device may send one header for the length read and another for the full read;
// the bus hands over exactly what the device sent each time.
TEST(DescriptorReads, AHeaderThatDiffersBetweenReadsReachesTheDriverAsSent) {
  UsbMachine usb({.seed = 9});
  DefaultDevice model = MakeDefaultDevice();
  Bytes first = DescriptorBuilder().Interface(0).Build();
  // The header claims 0x4000 bytes and seven interfaces, but only one interface follows. The bus
  // must neither correct nor reject this.
  Bytes second = DescriptorBuilder().TotalLength(0x4000).NumInterfaces(7).Interface(0).Build();
  model.device->SetConfigurationAnswers(0, {first, second});
  HubPort& port = usb.bus.Attach(std::move(model.device));
  tk::ExpectCompleted(usb.machine.Run([&] {
    BusClient client(port.PhysicalDevice());
    // Two answers serve three reads: the last one repeats once the list is used up.
    for (const Bytes* expected : {&first, &second, &second}) {
      PoolBuffer header(sizeof(USB_CONFIGURATION_DESCRIPTOR));
      auto urb = DescriptorRequest(USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, header.data(),
                                   sizeof(USB_CONFIGURATION_DESCRIPTOR));
      EXPECT_EQ(client.Submit(*urb->As<URB>()), STATUS_SUCCESS);
      EXPECT_EQ(0, std::memcmp(header.data(), expected->data(), sizeof(USB_CONFIGURATION_DESCRIPTOR)));
    }
  }));
}

#if defined(__SANITIZE_ADDRESS__)
// With poisoning on, a driver that reads beyond what the device sent trips the address sanitizer.
// Of 64 bytes asked, the device descriptor fills 0 to 17, and 18 to 63 become unaddressable.
TEST(DescriptorReads, TheBytesTheDeviceDidNotFillAreUnaddressable) {
  UsbMachine usb({.seed = 9}, {.poisonUnfilledDescriptorBytes = true});
  HubPort& port = usb.bus.Attach(MakeDefaultDevice().device);
  tk::ExpectCompleted(usb.machine.Run([&] {
    BusClient client(port.PhysicalDevice());
    PoolBuffer buffer(64);
    auto urb = DescriptorRequest(USB_DEVICE_DESCRIPTOR_TYPE, 0, buffer.data(), 64);
    EXPECT_EQ(client.Submit(*urb->As<URB>()), STATUS_SUCCESS);
    // Checks the last filled byte, the first unfilled one and the end of the buffer.
    EXPECT_FALSE(__asan_address_is_poisoned(buffer.data() + 17));
    EXPECT_TRUE(__asan_address_is_poisoned(buffer.data() + 18));
    EXPECT_TRUE(__asan_address_is_poisoned(buffer.data() + 63));
    // A second read into the same buffer is the bus's to write.
    auto again = DescriptorRequest(USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, buffer.data(), 64);
    EXPECT_EQ(client.Submit(*again->As<URB>()), STATUS_SUCCESS);
    // The 39-byte configuration descriptor now fills bytes 0 to 38. Bytes 18 to 38 were poisoned
    // by the first read, so the bus must lift the old poison before it writes and then mark only
    // the new tail.
    EXPECT_FALSE(__asan_address_is_poisoned(buffer.data() + 38));
    EXPECT_TRUE(__asan_address_is_poisoned(buffer.data() + 39));
  }));
}
#endif

} // namespace

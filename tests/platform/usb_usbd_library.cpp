// The USBD library's configuration routines on well-formed and hostile descriptor sets.
#include <gtest/gtest.h>

#include "platform/ex/fault.h"
#include "platform/usb/descriptor_builder.h"
#include "tests/platform/support/usb_client.h"
#include "tests/support/expect.h"

namespace {

using namespace tk::usb;
using namespace tk::usb::fixture;

// Drives the USBD parser and the select-configuration request builder inside a test machine, on
// descriptor sets that are well formed, damaged or cut short. DescriptorBuilder packs a
// configuration header and the descriptors after it into one byte buffer, which AsConfiguration
// hands to the library as a header pointer. What the parser returns points into that same buffer,
// so results are compared as byte offsets and the buffer has to stay in place meanwhile. The
// expected offsets follow from the descriptor sizes: 9 bytes for the header, 9 for an interface
// and 7 for an endpoint.
PUSB_CONFIGURATION_DESCRIPTOR AsConfiguration(Bytes& bytes) {
  return reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(bytes.data());
}

// Maps null to -1, an offset no match can have, so "not found" and "found at" are checked by one
// comparison. A non-null pointer must lie in the storage of these very bytes, not in a copy.
std::ptrdiff_t OffsetOf(const void* found, const Bytes& bytes) {
  return found ? static_cast<const std::uint8_t*>(found) - bytes.data() : -1;
}

// In number, alternate and interfaceClass a value of -1 matches anything, so the search by class
// alone passes -1, -1, 0x03.
struct ParseCase {
  const char* what;
  Bytes bytes;
  LONG number;
  LONG alternate;
  LONG interfaceClass;
  std::ptrdiff_t expectedOffset; // -1: none found
};

TEST(UsbdParse, FindsTheMatchingInterfaceAndStopsAtAnythingMalformed) {
  // A length of 0 gives the walk no next descriptor to step to, so it has to end there with null,
  // although a good interface follows.
  const std::uint8_t zeroLength[] = {0, 4};
  // Typed as an interface but 5 bytes long instead of 9. The walk must step over it by its own
  // length, so the real interface is found at 9 + 5 = 14.
  const std::uint8_t tooShortInterface[] = {5, USB_INTERFACE_DESCRIPTOR_TYPE, 0, 0, 0};
  // Offsets: header 0, interface 0 at 9, its endpoint at 18, alternate setting 1 at 25, interface
  // 1 at 34.
  const Bytes wellFormed = DescriptorBuilder()
                               .Interface(0, 0, 0xFF)
                               .Endpoint(0x81, EndpointType::Bulk, 512)
                               .Interface(0, 1, 0xFF)
                               .Interface(1, 0, 0x03)
                               .Build();
  ParseCase cases[] = {
      {"interface 0", wellFormed, 0, 0, -1, 9},
      {"its alternate setting", wellFormed, 0, 1, -1, 25},
      {"by class", wellFormed, -1, -1, 0x03, 34},
      {"an interface it lacks", wellFormed, 2, 0, -1, -1},
      {"a zero bLength before the interface",
       DescriptorBuilder().Raw(zeroLength).Interface(0).Build(), 0, 0, -1, -1},
      {"an interface too short to be one",
       DescriptorBuilder().Raw(tooShortInterface).Interface(0, 0, 7).Build(), 0, 0, -1, 14},
      {"an interface past wTotalLength",
       DescriptorBuilder().Interface(0).TotalLength(12).Build(), 0, 0, -1, -1},
      {"a wTotalLength below the header", DescriptorBuilder().Interface(0).TotalLength(3).Build(),
       0, 0, -1, -1},
  };
  for (ParseCase& parse : cases) {
    SCOPED_TRACE(parse.what);
    UsbMachine usb({.seed = 81});
    tk::ExpectCompleted(usb.machine.Run([&] {
      PUSB_CONFIGURATION_DESCRIPTOR configuration = AsConfiguration(parse.bytes);
      PUSB_INTERFACE_DESCRIPTOR found = USBD_ParseConfigurationDescriptorEx(
          configuration, configuration, parse.number, parse.alternate, parse.interfaceClass, -1, -1);
      EXPECT_EQ(OffsetOf(found, parse.bytes), parse.expectedOffset);
    }));
  }
}

TEST(UsbdParse, StartsWhereItIsToldAndNowhereOutsideTheSet) {
  Bytes bytes = DescriptorBuilder().Interface(0).Interface(1).Build();
  UsbMachine usb({.seed = 82});
  tk::ExpectCompleted(usb.machine.Run([&] {
    PUSB_CONFIGURATION_DESCRIPTOR configuration = AsConfiguration(bytes);
    // The second interface starts at 9 + 9 = 18, and with every criterion a wildcard the start
    // position itself is the match.
    EXPECT_EQ(OffsetOf(USBD_ParseConfigurationDescriptorEx(configuration, bytes.data() + 18, -1, -1,
                                                           -1, -1, -1),
                       bytes),
              18);
    // Interface 0 lies before the start position, and the search does not turn back for it.
    EXPECT_EQ(USBD_ParseConfigurationDescriptorEx(configuration, bytes.data() + 18, 0, -1, -1, -1, -1),
              nullptr);
    EXPECT_EQ(USBD_ParseConfigurationDescriptorEx(configuration, bytes.data() + bytes.size(), -1,
                                                  -1, -1, -1, -1),
              nullptr);
    // The copy has equal contents at another address, so only a check of the start pointer against
    // the set's own range can refuse it.
    Bytes elsewhere = bytes;
    EXPECT_EQ(USBD_ParseConfigurationDescriptorEx(configuration, elsewhere.data(), -1, -1, -1, -1, -1),
              nullptr);
  }));
}

TEST(UsbdCreateRequest, LaysOutOneEntryPerListedInterfaceWithRoomForItsPipes) {
  Bytes bytes = DescriptorBuilder()
                    .Interface(0, 0)
                    .Endpoint(0x81, EndpointType::Bulk, 512)
                    .Endpoint(0x02, EndpointType::Bulk, 512)
                    .Endpoint(0x83, EndpointType::Interrupt, 8, 1)
                    .Interface(1, 0)
                    .Interface(2, 3)
                    .Endpoint(0x84, EndpointType::Bulk, 64)
                    .Build();
  UsbMachine usb({.seed = 83});
  tk::ExpectCompleted(usb.machine.Run([&] {
    PUSB_CONFIGURATION_DESCRIPTOR configuration = AsConfiguration(bytes);
    // The fourth entry stays zero: its null InterfaceDescriptor ends the list.
    USBD_INTERFACE_LIST_ENTRY list[4] = {};
    list[0].InterfaceDescriptor = reinterpret_cast<PUSB_INTERFACE_DESCRIPTOR>(bytes.data() + 9);
    // Interface 0 has three endpoints, so the next interface starts at 9 + 9 + 3 * 7 = 39 and the
    // one after it at 48.
    list[1].InterfaceDescriptor = reinterpret_cast<PUSB_INTERFACE_DESCRIPTOR>(bytes.data() + 39);
    list[2].InterfaceDescriptor = reinterpret_cast<PUSB_INTERFACE_DESCRIPTOR>(bytes.data() + 48);
    PURB urb = USBD_CreateConfigurationRequestEx(configuration, list);
    ASSERT_NE(urb, nullptr);
    EXPECT_EQ(urb->UrbHeader.Function, URB_FUNCTION_SELECT_CONFIGURATION);
    EXPECT_EQ(urb->UrbHeader.Length, GET_SELECT_CONFIGURATION_REQUEST_SIZE(3, 4));
    EXPECT_EQ(urb->UrbSelectConfiguration.ConfigurationDescriptor, configuration);
    const ULONG pipes[] = {3, 0, 1};
    // Entries are packed back to back, each starting where the Length of the one before ends, so
    // the expected address is advanced by each entry's Length.
    auto* expected = reinterpret_cast<std::uint8_t*>(&urb->UrbSelectConfiguration.Interface);
    for (int i = 0; i < 3; ++i) {
      PUSBD_INTERFACE_INFORMATION entry = list[i].Interface;
      EXPECT_EQ(reinterpret_cast<std::uint8_t*>(entry), expected) << "entry " << i;
      EXPECT_EQ(entry->NumberOfPipes, pipes[i]);
      EXPECT_EQ(entry->Length, GET_USBD_INTERFACE_SIZE(pipes[i]));
      EXPECT_EQ(entry->InterfaceNumber, list[i].InterfaceDescriptor->bInterfaceNumber);
      EXPECT_EQ(entry->AlternateSetting, list[i].InterfaceDescriptor->bAlternateSetting);
      for (ULONG pipe = 0; pipe < entry->NumberOfPipes; ++pipe)
        EXPECT_EQ(entry->Pipes[pipe].MaximumTransferSize, USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE);
      expected += entry->Length;
    }
    EXPECT_LE(expected - reinterpret_cast<std::uint8_t*>(urb), urb->UrbHeader.Length);
    ExFreePool(urb);
  }));
}

TEST(UsbdCreateRequest, AnEmptyListStillGetsAWholeRecordAndNoPoolGetsNone) {
  Bytes bytes = DescriptorBuilder().Interface(0).Build();
  UsbMachine usb({.seed = 84});
  tk::ExpectCompleted(usb.machine.Run([&] {
    USBD_INTERFACE_LIST_ENTRY empty[1] = {};
    PURB urb = USBD_CreateConfigurationRequestEx(AsConfiguration(bytes), empty);
    ASSERT_NE(urb, nullptr);
    EXPECT_EQ(urb->UrbHeader.Length, sizeof(struct _URB_SELECT_CONFIGURATION));
    EXPECT_EQ(urb->UrbSelectConfiguration.Interface.NumberOfPipes, 0u);
    ExFreePool(urb);

    // The count is read after the first request was built, so count + 1 picks out the next pool
    // allocation, the one made by the call below.
    usb.machine.Faults().FailNth(tk::FaultSite::PoolAllocation,
                                 usb.machine.Faults().Requests(tk::FaultSite::PoolAllocation) + 1);
    USBD_INTERFACE_LIST_ENTRY list[2] = {
        {reinterpret_cast<PUSB_INTERFACE_DESCRIPTOR>(bytes.data() + 9), nullptr}, {}};
    EXPECT_EQ(USBD_CreateConfigurationRequestEx(AsConfiguration(bytes), list), nullptr);
    EXPECT_EQ(list[0].Interface, nullptr);
  }));
}

} // namespace

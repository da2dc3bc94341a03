// The device models on their own: the descriptor builder's counts and overrides, the loopback's
// packets and its full buffer, the event FIFO's bound, and the default devices.
#include <gtest/gtest.h>

#include "platform/usb/default_device.h"
#include "platform/usb/descriptor_builder.h"
#include "platform/usb/interrupt_events.h"
#include "platform/usb/loopback.h"
#include "wdm/wdm.h"

namespace {

using namespace tk::usb;

const USB_CONFIGURATION_DESCRIPTOR& Header(const Bytes& bytes) {
  return *reinterpret_cast<const USB_CONFIGURATION_DESCRIPTOR*>(bytes.data());
}

TEST(DescriptorBuilder, CountsInterfacesEndpointsAndLengthsUnlessTold) {
  const std::uint8_t functional[] = {0x01, 0x02, 0x03};
  const std::uint8_t raw[] = {4, 0x42, 0, 0};
  Bytes built = DescriptorBuilder(3, kConfigurationReserved | kConfigurationRemoteWakeup, 10)
                    .Interface(0, 0)
                    .ClassSpecific(0x24, functional)
                    .Endpoint(0x81, EndpointType::Bulk, 512)
                    .Interface(0, 1)
                    .Endpoint(0x81, EndpointType::Bulk, 512)
                    .Endpoint(0x02, EndpointType::Bulk, 512)
                    .Interface(4, 0)
                    .Raw(raw)
                    .Build();
  ASSERT_EQ(built.size(), 9u + 9 + 5 + 7 + 9 + 7 + 7 + 9 + 4);
  EXPECT_EQ(Header(built).wTotalLength, built.size());
  // Alternate settings are one interface.
  EXPECT_EQ(Header(built).bNumInterfaces, 2);
  EXPECT_EQ(Header(built).bConfigurationValue, 3);
  EXPECT_EQ(Header(built).bmAttributes, 0xA0);
  EXPECT_EQ(built[9 + 4], 1);       // interface 0, setting 0: one endpoint
  EXPECT_EQ(built[18], 5);          // the class-specific descriptor's bLength
  EXPECT_EQ(built[30 + 4], 2);      // interface 0, setting 1: two endpoints
  EXPECT_EQ(built[53 + 4], 0);      // interface 4: none

  Bytes hostile = DescriptorBuilder().Interface(0).Endpoint(0x81, EndpointType::Bulk, 64)
                      .NumEndpoints(9).TotalLength(0xFFFF).NumInterfaces(0).Build();
  EXPECT_EQ(Header(hostile).wTotalLength, 0xFFFF);
  EXPECT_EQ(Header(hostile).bNumInterfaces, 0);
  EXPECT_EQ(hostile[9 + 4], 9);
  EXPECT_EQ(hostile.size(), 25u);
}

TEST(DeviceDescriptor, HasTheFieldsAsked) {
  DeviceDescriptorFields fields;
  fields.vendorId = 0x1234;
  fields.maxPacketSize0 = 8;
  Bytes bytes = BuildDeviceDescriptor(fields);
  const auto& descriptor = *reinterpret_cast<const USB_DEVICE_DESCRIPTOR*>(bytes.data());
  EXPECT_EQ(descriptor.bLength, 18);
  EXPECT_EQ(descriptor.bDescriptorType, USB_DEVICE_DESCRIPTOR_TYPE);
  EXPECT_EQ(descriptor.idVendor, 0x1234);
  EXPECT_EQ(descriptor.bMaxPacketSize0, 8);
  EXPECT_EQ(descriptor.bcdUSB, 0x0200);
}

TEST(Loopback, GivesBackWhatItTookPacketByPacketAndRefusesWhenFull) {
  Loopback loop(1000);
  int inReady = 0;
  int outReady = 0;
  loop.In().SetReadyHandler([&] { inReady++; });
  loop.Out().SetReadyHandler([&] { outReady++; });
  std::uint8_t packet[512] = {};
  packet[0] = 0xAA;
  EXPECT_EQ(loop.Out().ReceivePacket(std::span(packet, 512)), Handshake::Ack);
  EXPECT_EQ(inReady, 1);
  EXPECT_EQ(loop.Out().ReceivePacket(std::span(packet, 0)), Handshake::Ack);
  EXPECT_EQ(loop.Out().ReceivePacket(std::span(packet, 400)), Handshake::Ack);
  EXPECT_EQ(loop.Out().ReceivePacket(std::span(packet, 100)), Handshake::Nak) << "1012 > 1000";
  EXPECT_EQ(loop.StoredBytes(), 912u);

  std::uint8_t in[64];
  std::size_t length = 0;
  // A 512-byte packet read through a 64-byte endpoint comes back as eight full pieces.
  for (int piece = 0; piece < 8; ++piece) {
    ASSERT_EQ(loop.In().SendPacket(std::span(in, 64), length), Handshake::Ack);
    EXPECT_EQ(length, 64u);
  }
  EXPECT_EQ(outReady, 1) << "a refused writer hears when there is room";
  ASSERT_EQ(loop.In().SendPacket(std::span(in, 64), length), Handshake::Ack);
  EXPECT_EQ(length, 0u) << "the zero-length packet";
  ASSERT_EQ(loop.In().SendPacket(std::span(in, 64), length), Handshake::Ack);
  EXPECT_EQ(length, 64u);
  EXPECT_EQ(loop.StoredBytes(), 336u);
}

// Written ahead of its reader, never empty: the bytes wrap round the store's end, and the store
// grows while they do, so every byte and every boundary has to survive being moved.
TEST(Loopback, KeepsBytesAndBoundariesWhileWrittenAheadOfItsReader) {
  Loopback loop(1 << 16);
  std::uint8_t next = 0;
  std::uint8_t expected = 0;
  // A round is a 200-byte and a 30-byte packet, each the bytes that follow the last written.
  auto writeRound = [&] {
    for (std::size_t size : {200u, 30u}) {
      std::uint8_t packet[200];
      for (std::size_t i = 0; i < size; ++i)
        packet[i] = next++;
      ASSERT_EQ(loop.Out().ReceivePacket(std::span(packet, size)), Handshake::Ack);
    }
  };
  // Through a 64-byte endpoint: 64, 64, 64 and 8 of the first packet, then the second.
  auto readRound = [&] {
    for (std::size_t want : {64u, 64u, 64u, 8u, 30u}) {
      std::uint8_t in[64];
      std::size_t length = 0;
      ASSERT_EQ(loop.In().SendPacket(std::span(in, 64), length), Handshake::Ack);
      ASSERT_EQ(length, want);
      for (std::size_t i = 0; i < length; ++i)
        ASSERT_EQ(in[i], expected++) << "byte " << i << " of a " << want << "-byte piece";
    }
  };
  writeRound();
  for (int round = 0; round < 50; ++round) {
    writeRound();
    readRound();
    ASSERT_EQ(loop.StoredBytes(), 230u) << "round " << round;
    ASSERT_EQ(loop.StoredPackets(), 2u) << "round " << round;
  }
  // Far ahead of the reader now: beyond the room the store had while it wrapped.
  for (int round = 0; round < 40; ++round)
    writeRound();
  for (int round = 0; round < 41; ++round)
    readRound();
  EXPECT_EQ(loop.StoredBytes(), 0u);
  EXPECT_EQ(loop.StoredPackets(), 0u);
}

TEST(InterruptEvents, SendsOneEventPerPollAndDropsWhatItCannotHold) {
  InterruptEvents events;
  for (std::size_t i = 0; i < InterruptEvents::kMaxPending; ++i)
    EXPECT_TRUE(events.Raise({static_cast<std::uint8_t>(i), 1, 2}));
  EXPECT_FALSE(events.Raise({9}));
  EXPECT_EQ(events.Dropped(), 1u);
  std::uint8_t packet[16];
  std::size_t length = 0;
  ASSERT_EQ(events.SendPacket(std::span(packet, 16), length), Handshake::Ack);
  EXPECT_EQ(length, 3u);
  EXPECT_EQ(packet[0], 0);
  EXPECT_EQ(events.Pending(), InterruptEvents::kMaxPending - 1);
}

TEST(DefaultDevice, DeclaresRemoteWakeupOnlyInItsVariant) {
  for (RemoteWakeup wake : {RemoteWakeup::NotDeclared, RemoteWakeup::Declared}) {
    DefaultDevice model = MakeDefaultDevice(wake);
    Bytes configuration = *model.device->GetDescriptor(USB_CONFIGURATION_DESCRIPTOR_TYPE, 0);
    const bool declared = wake == RemoteWakeup::Declared;
    EXPECT_EQ((Header(configuration).bmAttributes & USB_CONFIG_REMOTE_WAKEUP) != 0, declared);
    EXPECT_EQ(model.device->capabilities().deviceWake != DeviceState::Unspecified, declared);
    EXPECT_EQ(model.device->speed(), Speed::High);
    EXPECT_EQ(model.device->Endpoint(DefaultDevice::kBulkIn), &model.loopback->In());
    EXPECT_EQ(model.device->Endpoint(DefaultDevice::kBulkOut), &model.loopback->Out());
    EXPECT_EQ(model.device->Endpoint(DefaultDevice::kInterruptIn), model.events);
  }
}

} // namespace

// The start's configuration of the device: descriptors that a broken or hostile device sends
// are refused before anything parses them; a sound configuration gives the pipe table of its
// lowest-numbered interface and the remote wakeup bit.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/driver/support/driver_machine.h"

namespace drivertest {
namespace {

using tk::usb::Bytes;
using tk::usb::DescriptorBuilder;
using tk::usb::EndpointType;

std::unique_ptr<tk::usb::UsbDevice> DeviceAnswering(std::vector<Bytes> answers) {
  auto device = DeviceWithConfiguration(answers.front());
  device->SetConfigurationAnswers(0, std::move(answers));
  return device;
}

struct RefusalCase {
  const char* name;
  std::function<std::unique_ptr<tk::usb::UsbDevice>()> device;
  // A configuration that passed the checks is kept until the removal; one that failed them
  // is not kept at all.
  bool descriptorKept;
};

class RefusedDevice : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(RefusedDevice, FailsTheStartAndLeavesOnlyWhatTheRemovalReleases) {
  const RefusalCase& param = GetParam();
  DriverMachine test;
  test.RunClean([&] {
    tk::usb::HubPort& port = test.Plug(param.device());
    DEVICE_CONTEXT& context = ContextOf(port);

    EXPECT_EQ(test.pnp.Start(*port.Node()), STATUS_DEVICE_DATA_ERROR);

    EXPECT_EQ(context.ConfigDescriptor != nullptr, param.descriptorKept);
    EXPECT_EQ(context.InterfaceInfo, nullptr);
    EXPECT_EQ(context.PipeOpenFlags, nullptr);
    EXPECT_EQ(context.PnpState, StateNotStarted);
    EXPECT_EQ(test.pnp.Remove(*port.Node()), STATUS_SUCCESS);
  });
}

// The default configuration, 39 bytes, with one change.
Bytes Default() { return DefaultConfiguration().Build(); }

INSTANTIATE_TEST_SUITE_P(
    Descriptors, RefusedDevice,
    ::testing::Values(
        RefusalCase{"ShortDeviceDescriptor",
                    [] {
                      Bytes device = tk::usb::BuildDeviceDescriptor({});
                      device.resize(8);
                      auto model = std::make_unique<tk::usb::UsbDevice>(tk::usb::Speed::High, device);
                      model->AddConfiguration(Default());
                      return model;
                    },
                    false},
        RefusalCase{"TotalLengthBelowTheHeader",
                    [] { return DeviceWithConfiguration(DefaultConfiguration().TotalLength(5).Build()); },
                    false},
        RefusalCase{"ShorterThanItsTotalLength",
                    [] { return DeviceWithConfiguration(DefaultConfiguration().TotalLength(60).Build()); },
                    false},
        RefusalCase{"TotalLengthChangedBetweenTheReads",
                    [] {
                      const std::uint8_t body[] = {1, 2, 3, 4, 5, 6, 7};
                      return DeviceAnswering(
                          {Default(), DefaultConfiguration().ClassSpecific(0x24, body).Build()});
                    },
                    false},
        RefusalCase{"ZeroLengthDescriptor",
                    [] {
                      const std::uint8_t raw[] = {0x00, 0x24};
                      return DeviceWithConfiguration(DefaultConfiguration().Raw(raw).Build());
                    },
                    false},
        RefusalCase{"DescriptorPastTheEnd",
                    [] {
                      const std::uint8_t raw[] = {0x09, 0x24, 0x01, 0x02};
                      return DeviceWithConfiguration(DefaultConfiguration().Raw(raw).Build());
                    },
                    false},
        RefusalCase{"ShortInterfaceDescriptor",
                    [] {
                      const std::uint8_t raw[] = {0x08, 0x04, 0x01, 0x00, 0x00, 0xFF, 0x00, 0x00};
                      return DeviceWithConfiguration(DefaultConfiguration().Raw(raw).Build());
                    },
                    false},
        RefusalCase{"ShortEndpointDescriptor",
                    [] {
                      const std::uint8_t raw[] = {0x06, 0x05, 0x84, 0x02, 0x00, 0x02};
                      return DeviceWithConfiguration(DefaultConfiguration().Raw(raw).Build());
                    },
                    false},
        RefusalCase{"FewerEndpointsThanDeclared",
                    [] { return DeviceWithConfiguration(DefaultConfiguration().NumEndpoints(4).Build()); },
                    false},
        RefusalCase{"NoInterfaces",
                    [] { return DeviceWithConfiguration(DefaultConfiguration().NumInterfaces(0).Build()); },
                    false},
        RefusalCase{"FewerInterfacesThanDeclared",
                    [] { return DeviceWithConfiguration(DefaultConfiguration().NumInterfaces(2).Build()); },
                    true}),
    [](const auto& info) { return std::string(info.param.name); });

// Starts a device with `configuration` and hands its record to `check`.
void StartAndCheck(Bytes configuration, const std::function<void(DEVICE_CONTEXT&)>& check) {
  DriverMachine test;
  test.RunClean([&] {
    tk::usb::HubPort& port = test.Plug(DeviceWithConfiguration(std::move(configuration)));
    ASSERT_EQ(test.pnp.Start(*port.Node()), STATUS_SUCCESS);
    check(ContextOf(port));
    test.pnp.SurpriseRemove(*port.Node());
  });
}

TEST(PipeTable, IsTheFirstInterfacesWithEveryTransferSizeAtTheStageSizeAndNoPipeOpen) {
  StartAndCheck(DefaultConfiguration().Build(), [](DEVICE_CONTEXT& context) {
    ASSERT_NE(context.InterfaceInfo, nullptr);
    ASSERT_EQ(context.InterfaceInfo->NumberOfPipes, 3u);
    const UCHAR addresses[] = {0x81, 0x02, 0x83};
    for (ULONG i = 0; i < 3; ++i) {
      EXPECT_EQ(context.InterfaceInfo->Pipes[i].EndpointAddress, addresses[i]);
      EXPECT_EQ(context.InterfaceInfo->Pipes[i].MaximumTransferSize,
                static_cast<ULONG>(TRANSFER_STAGE_SIZE));
      EXPECT_EQ(context.PipeOpenFlags[i], 0);
    }
  });
}

TEST(PipeTable, OfAnInterfaceWithoutEndpointsIsEmptyAndHasNoMarkers) {
  DescriptorBuilder builder;
  builder.Interface(0);
  StartAndCheck(builder.Build(), [](DEVICE_CONTEXT& context) {
    ASSERT_NE(context.InterfaceInfo, nullptr);
    EXPECT_EQ(context.InterfaceInfo->NumberOfPipes, 0u);
    EXPECT_EQ(context.PipeOpenFlags, nullptr);
  });
}

// The scan goes on past a missing interface number until it has found all it was told of.
TEST(PipeTable, ComesFromInterfaceZeroWhenTheInterfacesAreNumberedZeroAndTwo) {
  DescriptorBuilder builder;
  builder.Interface(0).Endpoint(0x81, EndpointType::Bulk, 512);
  builder.Interface(2).Endpoint(0x02, EndpointType::Bulk, 512).Endpoint(0x03, EndpointType::Bulk, 512);
  StartAndCheck(builder.Build(), [](DEVICE_CONTEXT& context) {
    EXPECT_EQ(context.InterfaceInfo->InterfaceNumber, 0);
    EXPECT_EQ(context.InterfaceInfo->NumberOfPipes, 1u);
  });
}

TEST(PipeTable, ComesFromTheLowestInterfaceThatHasAlternateSettingZero) {
  DescriptorBuilder builder;
  builder.Interface(0, 1).Endpoint(0x81, EndpointType::Bulk, 512);
  builder.Interface(1, 0).Endpoint(0x02, EndpointType::Bulk, 512).Endpoint(0x03, EndpointType::Bulk, 512);
  builder.NumInterfaces(1);
  StartAndCheck(builder.Build(), [](DEVICE_CONTEXT& context) {
    EXPECT_EQ(context.InterfaceInfo->InterfaceNumber, 1);
    EXPECT_EQ(context.InterfaceInfo->NumberOfPipes, 2u);
  });
}

TEST(PipeTable, UsesAlternateSettingZeroOfAnInterfaceThatHasTwo) {
  DescriptorBuilder builder;
  builder.Interface(0, 0).Endpoint(0x81, EndpointType::Bulk, 512);
  builder.Interface(0, 1).Endpoint(0x81, EndpointType::Bulk, 512).Endpoint(0x02, EndpointType::Bulk, 512);
  builder.NumInterfaces(1);
  const std::uint8_t classSpecific[] = {0x01, 0x00, 0x01};
  builder.ClassSpecific(0x25, classSpecific);
  StartAndCheck(builder.Build(), [](DEVICE_CONTEXT& context) {
    EXPECT_EQ(context.InterfaceInfo->AlternateSetting, 0);
    EXPECT_EQ(context.InterfaceInfo->NumberOfPipes, 1u);
  });
}

struct WakeCase {
  std::uint8_t attributes;
  ULONG wakeCapable;
};

class RemoteWakeupBit : public ::testing::TestWithParam<WakeCase> {};

TEST_P(RemoteWakeupBit, SetsWakeCapable) {
  const WakeCase& param = GetParam();
  DescriptorBuilder builder(1, param.attributes);
  builder.Interface(0).Endpoint(0x81, EndpointType::Bulk, 512);
  StartAndCheck(builder.Build(), [&](DEVICE_CONTEXT& context) {
    EXPECT_EQ(context.WakeCapable, param.wakeCapable);
  });
}

INSTANTIATE_TEST_SUITE_P(Attributes, RemoteWakeupBit,
                         ::testing::Values(WakeCase{0xA0, 1}, WakeCase{0x80, 0}, WakeCase{0xE0, 1},
                                           WakeCase{0xC0, 0}));

} // namespace
} // namespace drivertest

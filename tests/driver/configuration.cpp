// The start's configuration of the device. The bus poisons every byte of a descriptor read's
// buffer that the device did not fill, so a driver that reads one faults at once: a device whose
// reads fail or come back short, and descriptors that a broken or hostile device sends, are
// refused before anything parses them. A sound configuration gives the pipe table of its
// lowest-numbered interface and the remote wakeup bit; interface numbers run out at 255; a new
// start reads everything again.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/ex/pool.h"
#include "platform/usb/usbd_status.h"
#include "tests/driver/support/driver_machine.h"
#include "tests/driver/support/take_down.h"

namespace drivertest {
namespace {

using tk::usb::Bytes;
using tk::usb::DescriptorBuilder;
using tk::usb::EndpointType;
using tk::usb::ScriptedAnswer;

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
        // The endpoint counts add up over the configuration, but not per interface.
        RefusalCase{"AnInterfaceStillOwesEndpointsWhenTheNextBegins",
                    [] {
                      DescriptorBuilder builder;
                      builder.Interface(0).Endpoint(0x81, EndpointType::Bulk, 512).NumEndpoints(2);
                      builder.Interface(1).NumEndpoints(0).Endpoint(0x02, EndpointType::Bulk, 512);
                      return DeviceWithConfiguration(builder.Build());
                    },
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

// Configurations a device may send that the pipe table must read past: a descriptor of any other
// type among the endpoints of the first interface, and a last descriptor as short as a descriptor
// can be, ending exactly at wTotalLength.
struct SoundCase {
  const char* name;
  Bytes configuration;
};

class SoundConfiguration : public ::testing::TestWithParam<SoundCase> {};

TEST_P(SoundConfiguration, StartsWithTheFirstInterfacesEndpointsAsItsPipes) {
  const Bytes& configuration = GetParam().configuration;
  StartAndCheck(configuration, [&](DEVICE_CONTEXT& context) {
    ASSERT_NE(context.ConfigDescriptor, nullptr);
    EXPECT_EQ(context.ConfigDescriptor->wTotalLength, configuration.size());
    EXPECT_EQ(std::memcmp(context.ConfigDescriptor, configuration.data(), configuration.size()), 0);
    ASSERT_NE(context.InterfaceInfo, nullptr);
    ASSERT_EQ(context.InterfaceInfo->NumberOfPipes, 3u);
    const UCHAR addresses[] = {0x81, 0x02, 0x83};
    for (ULONG i = 0; i < 3; ++i)
      EXPECT_EQ(context.InterfaceInfo->Pipes[i].EndpointAddress, addresses[i]);
  });
}

Bytes WithClassSpecificBetweenInterfaceAndEndpoints() {
  const std::uint8_t functional[] = {0x00, 0x10, 0x01};
  DescriptorBuilder builder;
  builder.Interface(0)
      .ClassSpecific(0x24, functional)
      .Endpoint(0x81, EndpointType::Bulk, 512)
      .ClassSpecific(0x25, functional)
      .Endpoint(0x02, EndpointType::Bulk, 512)
      .Endpoint(0x83, EndpointType::Interrupt, 16, 4);
  return builder.Build();
}

Bytes EndingInATwoByteDescriptor() {
  const std::uint8_t last[] = {0x02, 0x24};
  return DefaultConfiguration().Raw(last).Build();
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, SoundConfiguration,
    ::testing::Values(SoundCase{"ClassSpecificBetweenTheInterfaceAndItsEndpoints",
                                WithClassSpecificBetweenInterfaceAndEndpoints()},
                      SoundCase{"LastDescriptorTwoBytesLong", EndingInATwoByteDescriptor()}),
    [](const auto& info) { return std::string(info.param.name); });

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

// ---- Descriptor reads, interface numbers, a new start ------------------------------------------

// The control pipe's requests of a start, in order: the device descriptor, the configuration
// header, the whole configuration, the selection of the configuration.
struct ReadCase {
  const char* name;
  std::size_t normalBefore; // requests answered as usual before the scripted one
  ScriptedAnswer answer;
  NTSTATUS status;
  std::size_t requests; // control requests the start made
  bool descriptorKept;  // read whole and sound, it stays with the device until the removal
};

class DescriptorRead : public ::testing::TestWithParam<ReadCase> {};

TEST_P(DescriptorRead, ThatFailsOrComesBackShortFailsTheStartWithNoPipeTable) {
  const ReadCase& param = GetParam();
  DriverMachine test;
  test.usb.Config().poisonUnfilledDescriptorBytes = true;
  test.RunClean([&] {
    tk::usb::HubPort& port = test.Plug(tk::usb::MakeDefaultDevice().device);
    tk::usb::RequestScript& control = port.Device().Script(tk::usb::UsbDevice::kControlEndpoint);
    control.ThenNormal(param.normalBefore).Then(param.answer);
    DEVICE_CONTEXT& context = ContextOf(port);

    EXPECT_EQ(test.pnp.Start(*port.Node()), param.status);

    EXPECT_EQ(control.RequestsSeen(), param.requests);
    EXPECT_EQ(context.ConfigDescriptor != nullptr, param.descriptorKept);
    EXPECT_EQ(context.InterfaceInfo, nullptr);
    EXPECT_EQ(context.PipeOpenFlags, nullptr);
    EXPECT_EQ(context.PnpState, StateNotStarted);
    EXPECT_EQ(port.Device().configurationValue(), 0) << "the device was configured";
    EXPECT_EQ(test.pnp.Remove(*port.Node()), STATUS_SUCCESS);
  });
}

const NTSTATUS kStalled = tk::usb::NtStatusFromUsbd(USBD_STATUS_STALL_PID);

INSTANTIATE_TEST_SUITE_P(
    Reads, DescriptorRead,
    ::testing::Values(
        ReadCase{"DeviceDescriptorStalls", 0, ScriptedAnswer::Stall(), kStalled, 1, false},
        ReadCase{"DeviceDescriptorShort", 0, ScriptedAnswer::Short(8), STATUS_DEVICE_DATA_ERROR, 1,
                 false},
        ReadCase{"ConfigurationHeaderStalls", 1, ScriptedAnswer::Stall(), kStalled, 2, false},
        ReadCase{"ConfigurationHeaderShort", 1, ScriptedAnswer::Short(4), STATUS_DEVICE_DATA_ERROR, 2,
                 false},
        ReadCase{"ConfigurationHeaderEmpty", 1, ScriptedAnswer::Short(0), STATUS_DEVICE_DATA_ERROR, 2,
                 false},
        ReadCase{"WholeConfigurationShort", 2, ScriptedAnswer::Short(20), STATUS_DEVICE_DATA_ERROR, 3,
                 false},
        ReadCase{"WholeConfigurationOnlyItsHeader", 2, ScriptedAnswer::Short(9),
                 STATUS_DEVICE_DATA_ERROR, 3, false},
        ReadCase{"SelectionStalls", 3, ScriptedAnswer::Stall(), kStalled, 4, true}),
    [](const auto& info) { return std::string(info.param.name); });

struct NumberingCase {
  const char* name;
  std::uint8_t declared;
  NTSTATUS status;
};

class InterfaceNumbers : public ::testing::TestWithParam<NumberingCase> {};

// Interfaces numbered 0 and 255: the scan finds the last number there is, and when more
// interfaces are declared than there are, it ends with the numbers and the start fails; the
// descriptor read stays with the device until the removal frees it.
TEST_P(InterfaceNumbers, RunOutAt255) {
  const NumberingCase& param = GetParam();
  DescriptorBuilder builder;
  builder.Interface(0).Endpoint(0x81, EndpointType::Bulk, 512);
  builder.Interface(255).Endpoint(0x02, EndpointType::Bulk, 512);
  builder.NumInterfaces(param.declared);
  DriverMachine test;
  test.RunClean([&] {
    tk::usb::HubPort& port = test.Plug(DeviceWithConfiguration(builder.Build()));
    DEVICE_CONTEXT& context = ContextOf(port);

    EXPECT_EQ(test.pnp.Start(*port.Node()), param.status);

    EXPECT_NE(context.ConfigDescriptor, nullptr);
    EXPECT_EQ(context.InterfaceInfo != nullptr, NT_SUCCESS(param.status));
    if (NT_SUCCESS(param.status)) {
      EXPECT_EQ(context.InterfaceInfo->InterfaceNumber, 0);
      TakeDown(test.pnp, port);
      return;
    }
    EXPECT_EQ(test.pnp.Remove(*port.Node()), STATUS_SUCCESS);
  });
}

INSTANTIATE_TEST_SUITE_P(
    Declared, InterfaceNumbers,
    ::testing::Values(NumberingCase{"AsMany", 2, STATUS_SUCCESS},
                      NumberingCase{"OneMore", 3, STATUS_DEVICE_DATA_ERROR},
                      NumberingCase{"AllNumbers", 255, STATUS_DEVICE_DATA_ERROR}),
    [](const auto& info) { return std::string(info.param.name); });

// A device whose configuration changes between two starts: the second start reads it again and
// builds a new table from it, zeroed whatever the old one held, and takes its remote wakeup bit.
TEST(Restart, ReadsTheConfigurationAgainAndBuildsANewTable) {
  DescriptorBuilder first(1, tk::usb::kConfigurationReserved | tk::usb::kConfigurationRemoteWakeup);
  first.Interface(0)
      .Endpoint(0x81, EndpointType::Bulk, 512)
      .Endpoint(0x02, EndpointType::Bulk, 512)
      .Endpoint(0x83, EndpointType::Interrupt, 16, 4);
  DescriptorBuilder second(1, tk::usb::kConfigurationReserved);
  second.Interface(0).Endpoint(0x84, EndpointType::Bulk, 512);
  const Bytes before = first.Build();
  const Bytes after = second.Build();
  DriverMachine test;
  test.RunClean([&] {
    auto device = DeviceWithConfiguration(before);
    // Each start reads the header, then the whole configuration.
    device->SetConfigurationAnswers(0, {before, before, after, after});
    tk::usb::HubPort& port = test.Plug(std::move(device));
    tk::DeviceNode& node = *port.Node();
    DEVICE_CONTEXT& context = ContextOf(port);
    ASSERT_EQ(test.pnp.Start(node), STATUS_SUCCESS);
    EXPECT_EQ(context.WakeCapable, 1u);
    ASSERT_EQ(context.InterfaceInfo->NumberOfPipes, 3u);
    context.PipeOpenFlags[2] = 1;
    ASSERT_EQ(test.pnp.QueryStop(node), STATUS_SUCCESS);
    ASSERT_EQ(test.pnp.Stop(node), STATUS_SUCCESS);

    EXPECT_TRUE(NT_SUCCESS(test.pnp.Start(node)));

    EXPECT_EQ(context.WakeCapable, 0u);
    ASSERT_NE(context.ConfigDescriptor, nullptr);
    const tk::PoolBlock* block = test.machine.Pool().FindBlock(context.ConfigDescriptor);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(block->size, after.size()) << "the descriptor's block is exactly wTotalLength";
    EXPECT_EQ(std::memcmp(context.ConfigDescriptor, after.data(), after.size()), 0);
    ASSERT_NE(context.InterfaceInfo, nullptr);
    ASSERT_EQ(context.InterfaceInfo->NumberOfPipes, 1u);
    EXPECT_EQ(context.InterfaceInfo->Pipes[0].EndpointAddress, 0x84);
    EXPECT_EQ(context.PipeOpenFlags[0], 0);
    TakeDown(test.pnp, port);
  });
}

} // namespace
} // namespace drivertest

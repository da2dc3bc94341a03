// The start's descriptor reads and the configuration built from them. The bus poisons every byte
// of a read's buffer that the device did not fill, so a driver that reads one faults at once:
// a device whose reads come back short is refused without a look at what it did not send.
// Interface numbers run out at 255; a new start reads everything again.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>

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

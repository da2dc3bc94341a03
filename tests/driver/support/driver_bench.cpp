#include "tests/driver/support/driver_bench.h"

#include <gtest/gtest.h>

#include "platform/bench/expect.h"

namespace drivertest {

std::unique_ptr<tk::usb::UsbDevice> DeviceWithConfiguration(tk::usb::Bytes configuration) {
  auto device = std::make_unique<tk::usb::UsbDevice>(
      tk::usb::Speed::High, tk::usb::BuildDeviceDescriptor(tk::usb::DeviceDescriptorFields{}));
  device->AddConfiguration(std::move(configuration));
  return device;
}

tk::usb::DescriptorBuilder DefaultConfiguration() {
  using tk::usb::DefaultDevice;
  using tk::usb::EndpointType;
  tk::usb::DescriptorBuilder builder;
  builder.Interface(0)
      .Endpoint(DefaultDevice::kBulkIn, EndpointType::Bulk, DefaultDevice::kBulkPacketSize)
      .Endpoint(DefaultDevice::kBulkOut, EndpointType::Bulk, DefaultDevice::kBulkPacketSize)
      .Endpoint(DefaultDevice::kInterruptIn, EndpointType::Interrupt,
                DefaultDevice::kInterruptPacketSize, DefaultDevice::kInterruptInterval);
  return builder;
}

Bench::Bench(tk::MachineConfig config)
    : machine(config), usb(machine.Component<tk::usb::UsbBus>()),
      pnp(machine.Component<tk::PnpManager>()) {}

tk::usb::HubPort& Bench::Plug(std::unique_ptr<tk::usb::UsbDevice> device) {
  tk::usb::HubPort& port = usb.Plug(std::move(device), TK_DRIVER_IMAGE);
  EXPECT_EQ(port.Node()->state, tk::DeviceNodeState::Added) << port.Node()->loadError;
  return port;
}

tk::usb::HubPort& Bench::PlugDefault() {
  tk::usb::HubPort& port = Plug(tk::usb::MakeDefaultDevice().device);
  EXPECT_TRUE(NT_SUCCESS(pnp.Start(*port.Node())));
  return port;
}

void Bench::RunClean(std::function<void()> body) {
  EXPECT_TRUE(tk::RanToCompletion(machine.Run(std::move(body))));
  EXPECT_TRUE(tk::RanToCompletion(machine.TearDown()));
}

void SleepFor(std::int64_t duration) {
  KEVENT never;
  KeInitializeEvent(&never, NotificationEvent, FALSE);
  LARGE_INTEGER timeout;
  timeout.QuadPart = -duration;
  EXPECT_EQ(KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, &timeout), STATUS_TIMEOUT);
}

DEVICE_CONTEXT& ContextOf(const tk::usb::HubPort& port) {
  PDEVICE_OBJECT functional = port.PhysicalDevice()->AttachedDevice;
  return *static_cast<DEVICE_CONTEXT*>(functional->DeviceExtension);
}

std::u16string OnlyLink(tk::Application& application) {
  auto links = application.EnumerateInterfaces(kDeviceInterface);
  EXPECT_EQ(links.size(), 1u);
  return links.empty() ? std::u16string() : links.front();
}

} // namespace drivertest

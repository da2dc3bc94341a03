// The driver's start on a device whose configuration descriptor is the input, byte for byte, on
// a fresh machine per input: the device answers every configuration read with the input (cut to
// the length asked), the bus poisons the bytes of a read that the device did not fill, and the
// verifier watches every call. The start either succeeds with a pipe table consistent with
// what the device sent, or fails leaving no configuration; then the removal, the unload and
// the machine's teardown must find nothing left. Anything else traps.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "driver.h"
#include "platform/ex/pool.h"
#include "platform/io/io_manager.h"
#include "platform/machine/machine.h"
#include "platform/pnp/pnp_manager.h"
#include "platform/usb/descriptor_builder.h"
#include "platform/usb/hub_port.h"
#include "platform/usb/usb_bus.h"
#include "public.h"
#include "tests/fuzz/require.h"
#include "tests/fuzz/support/fresh_machine.h"

namespace {

// A configuration longer than this cannot be a USB one (wTotalLength is 16-bit).
constexpr std::size_t kMaxInput = 0xFFFF;

std::size_t BlockSize(tk::Machine& machine, const void* address) {
  const tk::PoolBlock* block = machine.Pool().FindBlock(address);
  REQUIRE(block != nullptr);
  return block->size;
}

// Whether the configuration holds an endpoint descriptor with this address inside it.
bool HasEndpoint(const std::uint8_t* bytes, std::size_t length, UCHAR address) {
  for (std::size_t offset = 0; offset + 2 <= length && bytes[offset] != 0; offset += bytes[offset]) {
    if (bytes[offset + 1] == USB_ENDPOINT_DESCRIPTOR_TYPE && offset + 3 <= length &&
        bytes[offset + 2] == address)
      return true;
  }
  return false;
}

// A started device: the descriptor is exactly what the device sent, and the pipe table is the
// first interface's, each pipe an endpoint of the configuration.
void CheckStarted(tk::Machine& machine, const DEVICE_CONTEXT& context, const tk::usb::Bytes& sent) {
  REQUIRE(context.PnpState == StateWorking);
  REQUIRE(context.ConfigDescriptor != nullptr);
  const std::size_t total = context.ConfigDescriptor->wTotalLength;
  REQUIRE(total >= sizeof(USB_CONFIGURATION_DESCRIPTOR) && total <= sent.size());
  REQUIRE(BlockSize(machine, context.ConfigDescriptor) == total);
  REQUIRE(std::memcmp(context.ConfigDescriptor, sent.data(), total) == 0);
  REQUIRE(context.WakeCapable == ((sent[7] & USB_CONFIG_REMOTE_WAKEUP) ? 1u : 0u));

  const USBD_INTERFACE_INFORMATION* table = context.InterfaceInfo;
  REQUIRE(table != nullptr);
  const ULONG pipes = table->NumberOfPipes;
  REQUIRE(table->Length >= offsetof(USBD_INTERFACE_INFORMATION, Pipes) + pipes * sizeof(USBD_PIPE_INFORMATION));
  REQUIRE(BlockSize(machine, table) == table->Length);
  for (ULONG i = 0; i < pipes; ++i) {
    REQUIRE(table->Pipes[i].MaximumTransferSize == PIPE_MAX_TRANSFER_SIZE);
    REQUIRE(table->Pipes[i].PipeHandle != nullptr);
    REQUIRE(HasEndpoint(sent.data(), total, table->Pipes[i].EndpointAddress));
  }
  if (pipes == 0) {
    REQUIRE(context.PipeOpenFlags == nullptr);
    return;
  }
  REQUIRE(context.PipeOpenFlags != nullptr);
  REQUIRE(BlockSize(machine, context.PipeOpenFlags) == pipes * sizeof(*context.PipeOpenFlags));
  for (ULONG i = 0; i < pipes; ++i)
    REQUIRE(context.PipeOpenFlags[i] == 0);
}

void StartAndRemove(tk::Machine& machine, const tk::usb::Bytes& configuration) {
  tk::usb::UsbBus& usb = machine.Component<tk::usb::UsbBus>();
  tk::PnpManager& pnp = machine.Component<tk::PnpManager>();
  auto device = std::make_unique<tk::usb::UsbDevice>(
      tk::usb::Speed::High, tk::usb::BuildDeviceDescriptor(tk::usb::DeviceDescriptorFields{}));
  device->AddConfiguration(configuration);
  tk::usb::HubPort& port = usb.Plug(std::move(device), TK_DRIVER_IMAGE);
  tk::DeviceNode& node = *port.Node();
  if (node.state != tk::DeviceNodeState::Added)
    std::fprintf(stderr, "driver_start: no driver: %s\n", node.loadError.c_str());
  REQUIRE(node.state == tk::DeviceNodeState::Added);
  const auto& context = *static_cast<const DEVICE_CONTEXT*>(port.PhysicalDevice()->AttachedDevice->DeviceExtension);
  tk::IoManager& io = machine.Component<tk::IoManager>();

  const NTSTATUS status = pnp.Start(node);

  REQUIRE(context.OutstandingIo == 1);
  if (NT_SUCCESS(status)) {
    CheckStarted(machine, context, configuration);
    REQUIRE(io.Interfaces().EnabledLinks(DEVICE_INTERFACE_GUID).size() == 1);
    REQUIRE(pnp.QueryRemove(node) == STATUS_SUCCESS);
  } else {
    REQUIRE(context.PnpState == StateNotStarted);
    REQUIRE(context.InterfaceInfo == nullptr && context.PipeOpenFlags == nullptr);
    REQUIRE(io.Interfaces().EnabledLinks(DEVICE_INTERFACE_GUID).empty());
  }
  REQUIRE(pnp.Remove(node) == STATUS_SUCCESS);
  REQUIRE(pnp.FindDriver(u"Morvalquentis") == nullptr);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > kMaxInput)
    return -1;
  const tk::usb::Bytes configuration(data, data + size);
  fuzz::RunOnFreshMachine({.seed = 1}, [&](tk::Machine& machine) {
    machine.Component<tk::usb::UsbBus>().Config().poisonUnfilledDescriptorBytes = true;
    StartAndRemove(machine, configuration);
  });
  return 0;
}

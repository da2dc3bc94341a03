// WMI requests as the WMI service could send them, built from the input, against the driver's
// data block through the WMI library, on a fresh machine per input with one started device.
// Each request is a real IRP_MJ_SYSTEM_CONTROL request: any minor code, for the driver or for
// another provider, any GUID, any buffer size and contents; some are well-formed WNODEs the
// harness can predict the answer to, and for those the answer must be exactly the driver's
// (the status, the block with the value the earlier sets left, the size a too-small buffer
// needs). Every request must leave the device's I/O count at its rest; the removal, the unload
// and the machine's teardown must find nothing left, and the verifier must report nothing.
// Anything else traps.
#include <cstdint>
#include <cstdio>
#include <cstddef>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "driver.h"
#include "platform/machine/machine.h"
#include "platform/pnp/pnp_manager.h"
#include "platform/usb/default_device.h"
#include "platform/usb/hub_port.h"
#include "platform/usb/usb_bus.h"
#include "tests/fuzz/require.h"
#include "tests/fuzz/support/fresh_machine.h"
#include "tests/fuzz/support/fuzz_input.h"
#include "tests/fuzz/support/started_device.h"
#include "platform/wmi/consumer.h"

namespace {

constexpr GUID kBlock = {0xBBA21300, 0x6DD3, 0x11D2, {0xB8, 0x44, 0x00, 0xC0, 0x4F, 0xAD, 0x51, 0x71}};
constexpr GUID kOtherBlock = {0xBBA21300, 0x6DD3, 0x11D2, {0xB8, 0x44, 0x00, 0xC0, 0x4F, 0xAD, 0x51, 0x72}};
constexpr ULONG kBlockSize = 26;
constexpr ULONG kValueAtLoad = 10000;
// What WMI_ALL_DATA needs in all for the driver's one instance: the slots end at 68, the data
// starts at 72.
constexpr ULONG kAllDataNeeded = 72 + kBlockSize;
constexpr std::size_t kMaxRequests = 64;
constexpr std::size_t kMaxInput = 8192;

using Input = fuzz::FuzzInput;

std::vector<std::uint8_t> Block(ULONG value) {
  std::vector<std::uint8_t> block(kBlockSize);
  const USHORT length = 20;
  std::memcpy(block.data(), &value, sizeof value);
  std::memcpy(block.data() + 4, &length, sizeof length);
  std::memcpy(block.data() + 6, u"Ostrevain", length);
  return block;
}

// How the harness builds a request from the input.
enum class Shape : std::uint8_t { Raw, Instance, AllData, Registration };

struct Built {
  tk::WmiRequest request;
  // The answer the driver must give, when the request is one the harness can predict.
  std::optional<NTSTATUS> status;
  std::optional<std::vector<std::uint8_t>> block;
  std::optional<ULONG> dataSizeNeeded;
  std::optional<ULONG> sizeNeeded;
  std::optional<ULONG> newValue;
};

bool IsWmiMinor(UCHAR minor) { return minor <= IRP_MN_EXECUTE_METHOD || minor == IRP_MN_REGINFO_EX; }

NTSTATUS InstanceStatus(UCHAR minor, ULONG item, std::size_t size, ULONG room) {
  switch (minor) {
  case IRP_MN_QUERY_SINGLE_INSTANCE:
    return room >= kBlockSize ? STATUS_SUCCESS : STATUS_BUFFER_TOO_SMALL;
  case IRP_MN_CHANGE_SINGLE_INSTANCE:
    return size == sizeof(ULONG) ? STATUS_SUCCESS : STATUS_INFO_LENGTH_MISMATCH;
  case IRP_MN_CHANGE_SINGLE_ITEM:
    if (item != 1)
      return STATUS_WMI_READ_ONLY;
    return size == sizeof(ULONG) ? STATUS_SUCCESS : STATUS_INFO_LENGTH_MISMATCH;
  case IRP_MN_EXECUTE_METHOD:
    return STATUS_INVALID_DEVICE_REQUEST;
  }
  return STATUS_SUCCESS; // the enable and disable codes, which the driver leaves to the library
}

Built Build(Input& input, PDEVICE_OBJECT device, ULONG value) {
  const std::uint8_t how = input.Byte();
  const auto shape = static_cast<Shape>(how & 3);
  const bool forAnother = (how & 0x04) != 0;
  const unsigned guidChoice = (how >> 3) & 3;
  const bool mutate = (how & 0x20) != 0;
  const UCHAR minor = input.Byte();
  GUID guid = guidChoice == 1 ? kOtherBlock : kBlock;
  if (guidChoice >= 2) {
    std::vector<std::uint8_t> bytes = input.Bytes(sizeof(GUID));
    std::memcpy(&guid, bytes.data(), sizeof guid);
  }
  const bool ours = std::memcmp(&guid, &kBlock, sizeof guid) == 0;

  Built built;
  switch (shape) {
  case Shape::Raw:
  case Shape::Registration: {
    const std::size_t size = input.Word() % 600;
    built.request.minor = shape == Shape::Registration ? (minor & 1 ? IRP_MN_REGINFO_EX : IRP_MN_REGINFO) : minor;
    built.request.guid = guid;
    built.request.buffer = input.Bytes(size);
    break;
  }
  case Shape::AllData: {
    const ULONG size = input.Word() % 160;
    built.request = tk::WmiConsumer::AllDataRequest(device, guid, size);
    if (!ours) {
      built.status = STATUS_WMI_GUID_NOT_FOUND;
    } else if (size < sizeof(WNODE_TOO_SMALL)) {
      built.status = STATUS_BUFFER_TOO_SMALL;
    } else if (size < kAllDataNeeded) {
      built.status = STATUS_BUFFER_TOO_SMALL;
      built.sizeNeeded = kAllDataNeeded;
    } else {
      built.status = STATUS_SUCCESS;
      built.block = Block(value);
    }
    break;
  }
  case Shape::Instance: {
    const std::uint8_t index = input.Byte();
    const ULONG instance = index < 224 ? 0 : index;
    const ULONG item = input.Byte();
    const ULONG room = input.Byte() % 48;
    const std::vector<std::uint8_t> data = input.Bytes(input.Byte() % 12);
    const UCHAR instanceMinor = minor % 10 == IRP_MN_REGINFO ? IRP_MN_QUERY_SINGLE_INSTANCE : minor % 10;
    const UCHAR sent = instanceMinor == IRP_MN_QUERY_ALL_DATA ? IRP_MN_EXECUTE_METHOD : instanceMinor;
    built.request = tk::WmiConsumer::InstanceRequest(sent, device, guid, instance, u"", item, data,
                                                     room);
    const ULONG given = std::max<ULONG>(room, static_cast<ULONG>(data.size()));
    if (!ours) {
      built.status = STATUS_WMI_GUID_NOT_FOUND;
    } else if (instance != 0 && (sent <= IRP_MN_CHANGE_SINGLE_ITEM || sent == IRP_MN_EXECUTE_METHOD)) {
      // The enable and disable codes name no instance.
      built.status = STATUS_WMI_INSTANCE_NOT_FOUND;
    } else {
      built.status = InstanceStatus(sent, item, data.size(), given);
      if (sent == IRP_MN_QUERY_SINGLE_INSTANCE && *built.status == STATUS_SUCCESS)
        built.block = Block(value);
      if (sent == IRP_MN_QUERY_SINGLE_INSTANCE && *built.status == STATUS_BUFFER_TOO_SMALL)
        built.dataSizeNeeded = kBlockSize;
      if (sent != IRP_MN_QUERY_SINGLE_INSTANCE && sent != IRP_MN_EXECUTE_METHOD &&
          *built.status == STATUS_SUCCESS && sent <= IRP_MN_CHANGE_SINGLE_ITEM) {
        ULONG set = 0;
        std::memcpy(&set, data.data(), sizeof set);
        built.newValue = set;
      }
    }
    break;
  }
  }
  built.request.providerId = reinterpret_cast<ULONG_PTR>(device);
  if (mutate) {
    // A changed byte makes the request one the harness no longer predicts.
    const std::size_t changes = input.Byte() % 4 + 1;
    for (std::size_t i = 0; i < changes && !built.request.buffer.empty(); ++i) {
      const std::size_t offset = input.Word() % built.request.buffer.size();
      built.request.buffer[offset] ^= input.Byte() | 1;
    }
    Built unpredicted;
    unpredicted.request = std::move(built.request);
    built = std::move(unpredicted);
  }
  if (forAnother || !IsWmiMinor(built.request.minor)) {
    // Another provider's request, and what is no WMI request, pass through to the bus, which
    // leaves the status as it came, whatever the buffer says.
    if (forAnother)
      built.request.providerId += 8;
    Built passed;
    passed.request = std::move(built.request);
    passed.status = STATUS_NOT_SUPPORTED;
    built = std::move(passed);
  }
  return built;
}

// The value a change that the harness did not predict stored, when it succeeded: the ULONG at
// the data offset its WNODE names, where the library gave the driver its data.
std::optional<ULONG> ValueSetBy(const tk::WmiRequest& request) {
  std::size_t field = 0;
  if (request.minor == IRP_MN_CHANGE_SINGLE_INSTANCE)
    field = offsetof(WNODE_SINGLE_INSTANCE, DataBlockOffset);
  else if (request.minor == IRP_MN_CHANGE_SINGLE_ITEM)
    field = offsetof(WNODE_SINGLE_ITEM, DataBlockOffset);
  else
    return std::nullopt;
  ULONG offset = 0;
  ULONG value = 0;
  REQUIRE(field + sizeof offset <= request.buffer.size());
  std::memcpy(&offset, request.buffer.data() + field, sizeof offset);
  REQUIRE(offset <= request.buffer.size() && request.buffer.size() - offset >= sizeof value);
  std::memcpy(&value, request.buffer.data() + offset, sizeof value);
  return value;
}

void SendAll(tk::Machine& machine, std::span<const std::uint8_t> data) {
  tk::usb::HubPort& port = fuzz::PlugStarted(machine, tk::usb::MakeDefaultDevice().device);
  PDEVICE_OBJECT device = port.PhysicalDevice()->AttachedDevice;
  const auto& context = *static_cast<const DEVICE_CONTEXT*>(device->DeviceExtension);
  tk::WmiConsumer wmi(machine);

  Input input(data);
  ULONG value = kValueAtLoad;
  for (std::size_t i = 0; i < kMaxRequests && !input.Empty(); ++i) {
    Built built = Build(input, device, value);
    tk::WmiAnswer answer = wmi.Send(device, built.request);
    REQUIRE(context.OutstandingIo == 1);
    REQUIRE(answer.status != STATUS_PENDING);
    if (built.status && answer.status != *built.status) {
      std::fprintf(stderr, "wmi_requests: request %zu, minor 0x%02X: 0x%08X instead of 0x%08X\n", i,
                   built.request.minor, static_cast<unsigned>(answer.status),
                   static_cast<unsigned>(*built.status));
      __builtin_trap();
    }
    if (built.block) {
      REQUIRE(answer.malformed.empty());
      REQUIRE(answer.instances.size() == 1);
      REQUIRE(answer.instances[0].data == *built.block);
    }
    if (built.dataSizeNeeded)
      REQUIRE(answer.dataSizeNeeded == built.dataSizeNeeded);
    if (built.sizeNeeded)
      REQUIRE(answer.sizeNeeded == built.sizeNeeded);
    if (built.newValue)
      value = *built.newValue;
    if (!built.status && answer.status == STATUS_SUCCESS)
      value = ValueSetBy(built.request).value_or(value);
  }
  // Whatever came before, the block still reads as the model says.
  tk::WmiAnswer last = wmi.Send(device, tk::WmiConsumer::AllDataRequest(device, kBlock, kAllDataNeeded));
  REQUIRE(last.status == STATUS_SUCCESS && last.instances.size() == 1);
  REQUIRE(last.instances[0].data == Block(value));
  fuzz::UnplugAndUnload(machine, port);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > kMaxInput)
    return -1;
  fuzz::RunOnFreshMachine({.seed = 1}, [&](tk::Machine& machine) {
    SendAll(machine, std::span<const std::uint8_t>(data, size));
  });
  return 0;
}

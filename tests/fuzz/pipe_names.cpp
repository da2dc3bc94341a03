// Opens of the driver's device interface under any file name an application can give, of any
// length up to what a file name holds and of any contents, built from the input, on a fresh
// machine per input with one started device of 3, 8 or no pipes. Between the opens the input
// closes handles and resets their pipes. Every open must answer as the naming rule says (the
// last run of ASCII digits, taken modulo 2^32, names the pipe; the pipe must be below 6 and
// exist), a pipe handle must point at its pipe, and after every request the handle count, each
// pipe's count of open handles and the device's I/O count must be what the handles open say;
// the removal, the unload and the teardown must find nothing left. Anything else traps.
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "driver.h"
#include "platform/io/application.h"
#include "platform/pnp/pnp_manager.h"
#include "platform/usb/default_device.h"
#include "platform/usb/descriptor_builder.h"
#include "platform/usb/hub_port.h"
#include "platform/usb/usb_bus.h"
#include "public.h"
#include "tests/fuzz/require.h"
#include "tests/fuzz/support/fresh_machine.h"
#include "tests/fuzz/support/fuzz_input.h"
#include "tests/fuzz/support/started_device.h"

namespace {

using fuzz::FuzzInput;

constexpr std::size_t kMaxInput = 4096;
constexpr std::size_t kMaxRequests = 64;
constexpr std::size_t kMaxShortName = 48;
// FileName.Length counts bytes in 16 bits, and the name the driver gets starts with the
// backslash after the link.
constexpr std::size_t kMaxNameUnits = 0xFFFE / sizeof(char16_t) - 1;
constexpr std::uint32_t kPipeLimit = 6;

// What names are made of when they are not raw code units: the ASCII digits, the characters next
// to them, separators, and what only looks like a digit (Arabic-Indic and fullwidth zero,
// superscript two), a NUL, a lone surrogate and the largest unit.
constexpr char16_t kAlphabet[] = {u'0', u'1', u'2', u'3', u'4', u'5', u'6', u'7', u'8', u'9',
                                  u'/', u':', u'\\', u'.', u'P', u'I', u'E', u'p', u' ', u'_',
                                  0x0660, 0xFF10, 0x00B2, 0x0000, 0xD800, 0xFFFF};

char16_t FromAlphabet(std::uint8_t byte) { return kAlphabet[byte % std::size(kAlphabet)]; }

std::u16string AlphabetRun(FuzzInput& input, std::size_t count) {
  std::u16string run;
  for (std::size_t i = 0; i < count; ++i)
    run += FromAlphabet(input.Byte());
  return run;
}

// The part of the path after the link and its backslash.
std::u16string BuildName(FuzzInput& input) {
  const std::uint8_t how = input.Byte();
  switch (how % 4) {
  case 0: {
    std::u16string name;
    const std::size_t count = input.Byte() % kMaxShortName;
    for (std::size_t i = 0; i < count; ++i)
      name += static_cast<char16_t>(input.Word());
    return name;
  }
  case 1:
    return AlphabetRun(input, input.Byte() % kMaxShortName);
  case 2: {
    // A long name: a unit repeated up to the longest name there is, between two short runs.
    std::u16string name = AlphabetRun(input, input.Byte() % 8);
    const char16_t repeated = FromAlphabet(input.Byte());
    const std::size_t count = input.Word() % (kMaxNameUnits + 1);
    name.append(count, repeated);
    name += AlphabetRun(input, input.Byte() % 8);
    return name.substr(0, kMaxNameUnits);
  }
  default: {
    // A run of digits long enough to wrap, then whatever follows it.
    std::u16string name = AlphabetRun(input, input.Byte() % 4);
    const std::size_t digits = input.Byte() % 24;
    for (std::size_t i = 0; i < digits; ++i)
      name += static_cast<char16_t>(u'0' + input.Byte() % 10);
    name += AlphabetRun(input, input.Byte() % 4);
    return name;
  }
  }
}

bool IsAsciiDigit(char16_t unit) { return unit >= u'0' && unit <= u'9'; }

// The pipe number a file name names, if any: its last run of ASCII digits, modulo 2^32.
std::optional<std::uint32_t> PipeNumberOf(const std::u16string& fileName) {
  std::size_t end = fileName.size();
  while (end > 0 && !IsAsciiDigit(fileName[end - 1]))
    --end;
  if (end == 0)
    return std::nullopt;
  std::size_t begin = end;
  while (begin > 0 && IsAsciiDigit(fileName[begin - 1]))
    --begin;
  std::uint32_t value = 0;
  for (std::size_t i = begin; i < end; ++i)
    value = value * 10 + static_cast<std::uint32_t>(fileName[i] - u'0');
  return value;
}

std::unique_ptr<tk::usb::UsbDevice> DeviceWithBulkPipes(std::uint8_t count) {
  tk::usb::DescriptorBuilder builder;
  builder.Interface(0);
  for (std::uint8_t i = 1; i <= count; ++i)
    builder.Endpoint(i, tk::usb::EndpointType::Bulk, 512);
  auto device = std::make_unique<tk::usb::UsbDevice>(
      tk::usb::Speed::High, tk::usb::BuildDeviceDescriptor(tk::usb::DeviceDescriptorFields{}));
  device->AddConfiguration(builder.Build());
  return device;
}

std::unique_ptr<tk::usb::UsbDevice> DeviceOfChoice(std::uint8_t choice, ULONG& pipes) {
  switch (choice % 3) {
  case 0:
    pipes = 3;
    return tk::usb::MakeDefaultDevice().device;
  case 1:
    pipes = 8;
    return DeviceWithBulkPipes(8);
  default:
    pipes = 0;
    return DeviceWithBulkPipes(0);
  }
}

struct OpenHandle {
  tk::Handle handle;
  std::optional<std::uint32_t> pipe; // none for a whole-device handle
};

class Harness {
 public:
  Harness(tk::Machine& machine, tk::usb::HubPort& port, ULONG pipes)
      : pipes_(pipes), application_(machine),
        context_(*static_cast<const DEVICE_CONTEXT*>(port.PhysicalDevice()->AttachedDevice->DeviceExtension)) {
    const std::vector<std::u16string> links = application_.EnumerateInterfaces(DEVICE_INTERFACE_GUID);
    REQUIRE(links.size() == 1);
    link_ = links[0];
    REQUIRE(context_.InterfaceInfo != nullptr && context_.InterfaceInfo->NumberOfPipes == pipes_);
  }

  void Open(FuzzInput& input) {
    const bool wholeDevice = input.Byte() % 8 == 0;
    const std::u16string name = wholeDevice ? std::u16string() : BuildName(input);
    const std::u16string fileName = wholeDevice ? std::u16string() : u"\\" + name;
    const tk::OpenResult opened = application_.Open(link_ + fileName);

    std::optional<std::uint32_t> pipe;
    if (!wholeDevice) {
      pipe = PipeNumberOf(fileName);
      if (pipe && (*pipe >= kPipeLimit || *pipe >= pipes_))
        pipe.reset();
      if (!pipe) {
        if (opened.status != STATUS_INVALID_PARAMETER)
          std::fprintf(stderr, "pipe_names: a name of %zu units that names no pipe opened with 0x%08X\n",
                       name.size(), static_cast<unsigned>(opened.status));
        REQUIRE(opened.status == STATUS_INVALID_PARAMETER && opened.handle == 0);
        return;
      }
    }
    if (opened.status != STATUS_SUCCESS)
      std::fprintf(stderr, "pipe_names: a name of %zu units for pipe %d failed with 0x%08X\n", name.size(),
                   pipe ? static_cast<int>(*pipe) : -1, static_cast<unsigned>(opened.status));
    REQUIRE(opened.status == STATUS_SUCCESS && opened.handle != 0);
    const void* expected = pipe ? &context_.InterfaceInfo->Pipes[*pipe] : nullptr;
    REQUIRE(application_.FileObjectOf(opened.handle)->FsContext == expected);
    open_.push_back({opened.handle, pipe});
  }

  void Close(FuzzInput& input) {
    if (open_.empty())
      return;
    const std::size_t index = input.Byte() % open_.size();
    REQUIRE(application_.Close(open_[index].handle) == STATUS_SUCCESS);
    open_.erase(open_.begin() + static_cast<std::ptrdiff_t>(index));
  }

  void ResetPipe(FuzzInput& input) {
    if (open_.empty())
      return;
    const OpenHandle& open = open_[input.Byte() % open_.size()];
    const tk::IoResult result =
        application_.DeviceIoControl(open.handle, IOCTL_RESET_PIPE, nullptr, 0, nullptr, 0);
    REQUIRE(result.status == (open.pipe ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER));
    REQUIRE(result.information == 0);
  }

  // The counts the driver keeps are those of the handles open.
  void Check() const {
    REQUIRE(context_.OutstandingIo == 1);
    REQUIRE(context_.OpenHandleCount == static_cast<LONG>(open_.size()));
    for (ULONG pipe = 0; pipe < pipes_; ++pipe) {
      LONG handles = 0;
      for (const OpenHandle& open : open_)
        handles += open.pipe == pipe ? 1 : 0;
      REQUIRE(context_.PipeOpenFlags[pipe] == handles);
    }
  }

  void CloseAll() {
    for (const OpenHandle& open : open_)
      REQUIRE(application_.Close(open.handle) == STATUS_SUCCESS);
    open_.clear();
  }

 private:
  const ULONG pipes_;
  tk::Application application_;
  const DEVICE_CONTEXT& context_;
  std::u16string link_;
  std::vector<OpenHandle> open_;
};

void OpenAll(tk::Machine& machine, FuzzInput& input) {
  ULONG pipes = 0;
  std::unique_ptr<tk::usb::UsbDevice> device = DeviceOfChoice(input.Byte(), pipes);
  tk::usb::HubPort& port = fuzz::PlugStarted(machine, std::move(device));
  {
    Harness harness(machine, port, pipes);
    for (std::size_t i = 0; i < kMaxRequests && !input.Empty(); ++i) {
      switch (input.Byte() % 4) {
      case 0:
      case 1:
        harness.Open(input);
        break;
      case 2:
        harness.Close(input);
        break;
      default:
        harness.ResetPipe(input);
        break;
      }
      harness.Check();
    }
    harness.CloseAll();
    harness.Check();
  }
  fuzz::UnplugAndUnload(machine, port);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > kMaxInput)
    return -1;
  fuzz::RunOnFreshMachine({.seed = 1}, [&](tk::Machine& machine) {
    FuzzInput input(std::span<const std::uint8_t>(data, size));
    OpenAll(machine, input);
  });
  return 0;
}

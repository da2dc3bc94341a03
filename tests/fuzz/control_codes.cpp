// Control requests as an application sends them, any code with any input and output sizes and
// contents, on whole-device and pipe handles, in every PnP state the device passes through while
// handles are open, on a fresh machine per input at the kernel level the input chooses, with the
// default device. The input interleaves opens, closes and control requests with the PnP
// manager's requests (stop and removal queries, their cancellations, the stop and a new start,
// the device reported failed or unplugged) and with the port's misfortunes (disabled, a port
// request that fails). Each answer must be exactly what the driver owes in the state the model
// says the device is in: the descriptor read's status, byte count and bytes, the resets'
// statuses, and no bus request for a request it refuses; the device's I/O count must be back at
// rest after each; the removal, the unload and the teardown must find nothing left. Anything
// else traps.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <iterator>
#include <optional>
#include <vector>

#include "driver.h"
#include "platform/io/application.h"
#include "platform/pnp/pnp_manager.h"
#include "platform/usb/default_device.h"
#include "platform/usb/hub_port.h"
#include "platform/usb/usb_bus.h"
#include "public.h"
#include "tests/fuzz/require.h"
#include "tests/fuzz/support/fresh_machine.h"
#include "tests/fuzz/support/fuzz_input.h"
#include "tests/fuzz/support/started_device.h"

namespace {

using fuzz::FuzzInput;
using tk::usb::DefaultDevice;
using tk::usb::UsbDevice;

constexpr std::size_t kMaxInput = 4096;
constexpr std::size_t kMaxRequests = 48;
constexpr ULONG kPipes = 3;
constexpr std::uint8_t kUntouched = 0xA5;

constexpr tk::KernelLevel kLevels[] = {tk::KernelLevel::Windows98, tk::KernelLevel::WindowsMe,
                                       tk::KernelLevel::Windows2000, tk::KernelLevel::WindowsXp};

// What a port request that fails answers with.
constexpr NTSTATUS kPortFailures[] = {STATUS_UNSUCCESSFUL, STATUS_DEVICE_NOT_CONNECTED,
                                      STATUS_DEVICE_BUSY, STATUS_INSUFFICIENT_RESOURCES};

// The device's PnP state as the requests sent so far leave it; Gone once its device object is.
enum class State { Working, StopPending, Stopped, RemovePending, SurpriseRemoved, Removed, Gone };

bool Withdrawn(State state) {
  return state == State::SurpriseRemoved || state == State::Removed || state == State::Gone;
}

// A control code near one of the three, or any code at all.
ULONG ControlCode(FuzzInput& input) {
  static constexpr ULONG kCodes[] = {IOCTL_GET_CONFIG_DESCRIPTOR, IOCTL_RESET_DEVICE, IOCTL_RESET_PIPE};
  const std::uint8_t how = input.Byte();
  const ULONG code = kCodes[how % 3];
  switch ((how >> 2) % 4) {
  case 0:
  case 1:
    return code;
  case 2:
    // Another method, access or device type, or a neighbouring function.
    return code ^ (ULONG{1} << (input.Byte() % 32));
  default:
    return input.Dword();
  }
}

// A buffer size: small, near the configuration's length, or anything a 16-bit length holds.
ULONG BufferSize(FuzzInput& input, ULONG configurationLength) {
  const std::uint8_t how = input.Byte();
  switch (how % 4) {
  case 0:
    return 0;
  case 1:
    return input.Byte() % 64;
  case 2:
    return configurationLength - 2 + input.Byte() % 5;
  default:
    return input.Word();
  }
}

struct OpenHandle {
  tk::Handle handle;
  std::optional<ULONG> pipe;
  // Opened on a pipe table that a stop has released since.
  bool stale = false;
};

class Harness {
 public:
  Harness(tk::Machine& machine, tk::usb::HubPort& port, tk::KernelLevel level)
      : pnp_(machine.Component<tk::PnpManager>()), port_(port), level_(level), application_(machine),
        context_(static_cast<const DEVICE_CONTEXT*>(port.PhysicalDevice()->AttachedDevice->DeviceExtension)),
        configuration_(*tk::usb::MakeDefaultDevice().device->GetDescriptor(USB_CONFIGURATION_DESCRIPTOR_TYPE, 0)) {
    const std::vector<std::u16string> links = application_.EnumerateInterfaces(DEVICE_INTERFACE_GUID);
    REQUIRE(links.size() == 1);
    link_ = links[0];
  }

  void Open(FuzzInput& input) {
    const std::uint8_t which = input.Byte() % 5;
    const bool wholeDevice = which == 4;
    const ULONG pipe = which;
    const tk::OpenResult opened =
        application_.Open(wholeDevice ? link_ : link_ + u"\\PIPE0" + static_cast<char16_t>(u'0' + pipe));
    if (Withdrawn(state_)) {
      REQUIRE(opened.status == STATUS_OBJECT_NAME_NOT_FOUND);
      return;
    }
    if (state_ != State::Working) {
      REQUIRE(opened.status == STATUS_INVALID_DEVICE_STATE);
      return;
    }
    if (!wholeDevice && pipe >= kPipes) {
      REQUIRE(opened.status == STATUS_INVALID_PARAMETER);
      return;
    }
    REQUIRE(opened.status == STATUS_SUCCESS);
    open_.push_back({opened.handle, wholeDevice ? std::nullopt : std::optional<ULONG>(pipe)});
  }

  void Close(FuzzInput& input) {
    if (open_.empty())
      return;
    const std::size_t index = input.Byte() % open_.size();
    REQUIRE(application_.Close(open_[index].handle) == STATUS_SUCCESS);
    open_.erase(open_.begin() + static_cast<std::ptrdiff_t>(index));
    // A surprise removal's removal waits for the last handle.
    if (open_.empty() && (state_ == State::SurpriseRemoved || state_ == State::Removed)) {
      pnp_.WaitUntilIdle();
      state_ = State::Gone;
    }
  }

  void Control(FuzzInput& input) {
    if (open_.empty())
      return;
    const OpenHandle& open = open_[input.Byte() % open_.size()];
    const ULONG code = ControlCode(input);
    const ULONG configurationLength = static_cast<ULONG>(configuration_.size());
    const ULONG inputLength = BufferSize(input, configurationLength);
    const ULONG outputLength = BufferSize(input, configurationLength);
    std::vector<std::uint8_t> in = input.Bytes(std::min<ULONG>(inputLength, 64));
    in.resize(inputLength, kUntouched);
    std::vector<std::uint8_t> out(outputLength, kUntouched);
    const std::size_t busBefore = BusActivity();
    const ULONG portResetsBefore = port_.PortResets();

    const tk::IoResult result = application_.DeviceIoControl(
        open.handle, code, in.empty() ? nullptr : in.data(), inputLength,
        out.empty() ? nullptr : out.data(), outputLength);

    const std::optional<NTSTATUS> expected = Expected(open, code, outputLength);
    if (expected && result.status != *expected) {
      std::fprintf(stderr, "control_codes: code 0x%08X, output %u, state %d: 0x%08X instead of 0x%08X\n",
                   static_cast<unsigned>(code), static_cast<unsigned>(outputLength), static_cast<int>(state_),
                   static_cast<unsigned>(result.status), static_cast<unsigned>(*expected));
      __builtin_trap();
    }
    REQUIRE(result.status != STATUS_PENDING);
    REQUIRE(state_ != State::Removed || !NT_SUCCESS(result.status));
    const bool copied = code == IOCTL_GET_CONFIG_DESCRIPTOR && result.status == STATUS_SUCCESS;
    REQUIRE(result.information == (copied ? configurationLength : 0));
    const std::size_t written = copied ? configurationLength : 0;
    if (copied)
      REQUIRE(std::memcmp(out.data(), configuration_.data(), written) == 0);
    REQUIRE(std::all_of(out.begin() + static_cast<std::ptrdiff_t>(written), out.end(),
                        [](std::uint8_t byte) { return byte == kUntouched; }));
    if (state_ != State::Working || code == IOCTL_GET_CONFIG_DESCRIPTOR)
      REQUIRE(BusActivity() == busBefore);
    REQUIRE(port_.PortResets() == portResetsBefore + (resetPort_ ? 1u : 0u));
    resetPort_ = false;
  }

  void Pnp(FuzzInput& input) {
    const std::uint8_t step = input.Byte() % 6;
    switch (state_) {
    case State::Working:
      if (step == 0)
        Expect(pnp_.QueryStop(*port_.Node()), State::StopPending);
      else if (step == 1)
        Expect(pnp_.QueryRemove(*port_.Node()), State::RemovePending);
      else
        Leave(step);
      return;
    case State::StopPending:
      if (step == 0)
        Expect(pnp_.CancelStop(*port_.Node()), State::Working);
      else if (step == 1)
        Stop();
      else
        Leave(step);
      return;
    case State::RemovePending:
      if (step <= 1)
        Expect(pnp_.CancelRemove(*port_.Node()), State::Working);
      else
        Leave(step);
      return;
    case State::Stopped:
      // A start through a disabled port cannot read the device.
      if (step <= 1 && !enabled_)
        return;
      if (step <= 1)
        Expect(pnp_.Start(*port_.Node()), State::Working);
      else
        Leave(step);
      return;
    case State::SurpriseRemoved:
    case State::Removed:
    case State::Gone:
      return;
    }
  }

  void Port(FuzzInput& input) {
    const std::uint8_t how = input.Byte();
    const NTSTATUS failure = kPortFailures[(how >> 2) % std::size(kPortFailures)];
    switch (how % 3) {
    case 0:
      port_.DisablePort();
      enabled_ = false;
      return;
    case 1:
      port_.FailNextPortRequest(IOCTL_INTERNAL_USB_GET_PORT_STATUS, failure);
      statusFailures_.push_back(failure);
      return;
    default:
      port_.FailNextPortRequest(IOCTL_INTERNAL_USB_RESET_PORT, failure);
      resetFailures_.push_back(failure);
      return;
    }
  }

  // The device's counts while its device object lives: at rest after every request, and one
  // handle counted for each open one.
  void Check() const {
    if (state_ == State::Removed || state_ == State::Gone)
      return;
    REQUIRE(context_->OutstandingIo == 1);
    REQUIRE(context_->OpenHandleCount == static_cast<LONG>(open_.size()));
  }

  void CloseAll() {
    while (!open_.empty()) {
      REQUIRE(application_.Close(open_.back().handle) == STATUS_SUCCESS);
      open_.pop_back();
    }
  }

 private:
  std::size_t BusActivity() {
    std::size_t seen = 0;
    for (std::uint8_t endpoint : {UsbDevice::kControlEndpoint, DefaultDevice::kBulkIn,
                                  DefaultDevice::kBulkOut, DefaultDevice::kInterruptIn})
      seen += port_.Device().Script(endpoint).RequestsSeen();
    return seen;
  }

  // What the driver owes for a request in the state the model is in, updating the model with
  // what the port does; none where the answer is the bus's to choose (a pipe reset on a
  // disabled port, any request once the driver has left the stack).
  std::optional<NTSTATUS> Expected(const OpenHandle& open, ULONG code, ULONG outputLength) {
    // The driver has left the stack: what the bus's device object answers is the bus's.
    if (state_ == State::Removed)
      return std::nullopt;
    if (state_ != State::Working)
      return STATUS_INVALID_DEVICE_STATE;
    switch (code) {
    case IOCTL_GET_CONFIG_DESCRIPTOR:
      return outputLength < configuration_.size() ? STATUS_BUFFER_TOO_SMALL : STATUS_SUCCESS;
    case IOCTL_RESET_DEVICE:
      return ExpectedDeviceReset();
    case IOCTL_RESET_PIPE:
      if (!open.pipe || open.stale)
        return STATUS_INVALID_PARAMETER;
      if (!enabled_)
        return std::nullopt;
      return STATUS_SUCCESS;
    default:
      return STATUS_INVALID_DEVICE_REQUEST;
    }
  }

  // The port's failures come in the order they were asked for, one per request of their code.
  static std::optional<NTSTATUS> NextFailure(std::deque<NTSTATUS>& failures) {
    if (failures.empty())
      return std::nullopt;
    const NTSTATUS failure = failures.front();
    failures.pop_front();
    return failure;
  }

  NTSTATUS ExpectedDeviceReset() {
    if (const std::optional<NTSTATUS> failure = NextFailure(statusFailures_))
      return *failure;
    if (enabled_)
      return STATUS_SUCCESS;
    if (const std::optional<NTSTATUS> failure = NextFailure(resetFailures_))
      return *failure;
    enabled_ = true;
    resetPort_ = true;
    return STATUS_SUCCESS;
  }

  // A restart answers with the status of enabling an interface the stop left enabled, a success
  // that says so (STATUS_OBJECT_NAME_EXISTS).
  void Expect(NTSTATUS status, State next) {
    if (!NT_SUCCESS(status))
      std::fprintf(stderr, "control_codes: a PnP request in state %d failed with 0x%08X\n",
                   static_cast<int>(state_), static_cast<unsigned>(status));
    REQUIRE(NT_SUCCESS(status));
    state_ = next;
  }

  // A stop releases the pipe table: the pipe handles open now name nothing any more, even once
  // a new start has built another.
  void Stop() {
    Expect(pnp_.Stop(*port_.Node()), State::Stopped);
    for (OpenHandle& open : open_)
      open.stale = open.stale || open.pipe.has_value();
  }

  // The device reported failed (it stays attached) or unplugged. Before Windows 2000 either is
  // the removal at once, with the handles open; from then on a surprise removal, whose removal
  // waits for the last handle.
  void Leave(std::uint8_t step) {
    const bool old = level_ == tk::KernelLevel::Windows98 || level_ == tk::KernelLevel::WindowsMe;
    if (step % 2 == 0)
      port_.ReportFailed();
    else
      port_.Unplug();
    pnp_.WaitUntilIdle();
    if (open_.empty())
      state_ = State::Gone;
    else
      state_ = old ? State::Removed : State::SurpriseRemoved;
  }

  tk::PnpManager& pnp_;
  tk::usb::HubPort& port_;
  const tk::KernelLevel level_;
  tk::Application application_;
  const DEVICE_CONTEXT* context_;
  const tk::usb::Bytes configuration_;
  std::u16string link_;
  std::vector<OpenHandle> open_;
  State state_ = State::Working;
  bool enabled_ = true;
  bool resetPort_ = false;
  std::deque<NTSTATUS> statusFailures_;
  std::deque<NTSTATUS> resetFailures_;
};

void SendAll(tk::Machine& machine, tk::KernelLevel level, FuzzInput& input) {
  tk::usb::HubPort& port = fuzz::PlugStarted(machine, tk::usb::MakeDefaultDevice().device);
  Harness harness(machine, port, level);
  for (std::size_t i = 0; i < kMaxRequests && !input.Empty(); ++i) {
    switch (input.Byte() % 8) {
    case 0:
    case 1:
      harness.Open(input);
      break;
    case 2:
      harness.Close(input);
      break;
    case 3:
    case 4:
    case 5:
      harness.Control(input);
      break;
    case 6:
      harness.Pnp(input);
      break;
    default:
      harness.Port(input);
      break;
    }
    harness.Check();
  }
  harness.CloseAll();
  fuzz::UnplugAndUnload(machine, port);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > kMaxInput)
    return -1;
  FuzzInput input(std::span<const std::uint8_t>(data, size));
  const tk::KernelLevel level = kLevels[input.Byte() % std::size(kLevels)];
  fuzz::RunOnFreshMachine({.seed = 1, .kernelLevel = level},
                          [&](tk::Machine& machine) { SendAll(machine, level, input); });
  return 0;
}

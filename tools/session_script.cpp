#include "tools/session_script.h"

#include <algorithm>
#include <cassert>
#include <cstdio>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "driver.h"
#include "platform/ex/pool.h"
#include "platform/io/application.h"
#include "platform/io/device_table.h"
#include "platform/ke/clock.h"
#include "platform/ke/random.h"
#include "platform/ke/scheduler.h"
#include "platform/ke/timeline.h"
#include "platform/ke/trace.h"
#include "platform/ke/virtual_time.h"
#include "platform/machine/machine.h"
#include "platform/pnp/driver_image.h"
#include "platform/pnp/driver_image_cache.h"
#include "platform/pnp/kernel_level.h"
#include "platform/pnp/pnp_manager.h"
#include "platform/po/power_state.h"
#include "platform/po/system_power.h"
#include "platform/rtl/registry.h"
#include "platform/rtl/status_names.h"
#include "platform/usb/hub_port.h"
#include "platform/usb/usb_bus.h"
#include "platform/wmi/consumer.h"
#include "public.h"
#include "tools/descriptors/descriptor_print.h"
#include "tools/page_buffer.h"
#include "tools/session_log.h"
#include "tools/session_report.h"
#include "tools/session_suspend.h"
#include "tools/io_count_watch.h"
#include "tools/timeline_json.h"
#include "tools/usb_pcap.h"
#include "tools/wmi_block.h"

namespace tk::session {
namespace {

constexpr std::u16string_view kService = u"Morvalquentis";

// The sizes the data steps write and read back: the largest request, one byte past a stage,
// one byte, and none at all.
constexpr ULONG kTransferSizes[] = {MAX_TRANSFER_TOTAL, TRANSFER_STAGE_SIZE + 1, 1, 0};
// How long the session waits for a data transfer before it cancels it: far beyond the few
// milliseconds the largest one takes.
constexpr std::int64_t kPatience = kSecond;
// The read left in flight when the device is pulled out.
constexpr ULONG kReadInFlight = 512;
// Buffers of the configuration descriptor requests: one too small for any configuration set,
// one large enough for the default device's.
constexpr ULONG kSmallDescriptorBuffer = 9;
constexpr ULONG kDescriptorBuffer = 256;
// What a read buffer holds before the read, so that bytes the read did not write show.
constexpr std::uint8_t kReadFill = 0xEE;

// The driver's WMI data block: its size, the value every load starts with, the one item that
// can be set, and the values the session sets through each device.
constexpr GUID kWmiBlock = {
    0xBBA21300, 0x6DD3, 0x11D2, {0xB8, 0x44, 0x00, 0xC0, 0x4F, 0xAD, 0x51, 0x71}};
constexpr ULONG kWmiBlockSize = 26;
constexpr ULONG kWmiValueAtLoad = 10000;
constexpr ULONG kWmiValueItem = 1;
constexpr ULONG kWmiNameItem = 2;
constexpr ULONG kWmiValueThroughFirst = 12345;
constexpr ULONG kWmiValueThroughSecond = 777;

// The pipes of the default device's interface, in the driver's order.
struct PipeName {
  const char* name;
  const char* what;
};
constexpr PipeName kPipes[] = {
    {"PIPE00", "bulk IN 0x81"}, {"PIPE01", "bulk OUT 0x02"}, {"PIPE02", "interrupt IN 0x83"}};
constexpr std::size_t kBulkIn = 0;
constexpr std::size_t kInterruptIn = 2;
// The read left waiting for an event on the interrupt pipe while the system sleeps, and the
// data moved once it has resumed.
constexpr ULONG kEventRead = 16;
constexpr ULONG kAfterWake = TRANSFER_STAGE_SIZE + 1;
constexpr std::size_t kBulkOut = 1;

std::string Narrow(std::u16string_view text) {
  std::string narrow;
  for (char16_t character : text)
    narrow.push_back(character < 0x80 ? static_cast<char>(character) : '?');
  return narrow;
}

std::u16string Widen(std::string_view text) { return std::u16string(text.begin(), text.end()); }

std::string GuidText(const GUID& guid) {
  char text[40];
  std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                static_cast<unsigned>(guid.Data1), guid.Data2, guid.Data3, guid.Data4[0],
                guid.Data4[1], guid.Data4[2], guid.Data4[3], guid.Data4[4], guid.Data4[5],
                guid.Data4[6], guid.Data4[7]);
  return text;
}

Outcome Moved(const IoResult& result) { return {result.status, result.information}; }
Outcome Status(NTSTATUS status) { return {status, std::nullopt}; }
Outcome Done(ULONG bytes) { return {STATUS_SUCCESS, bytes}; }
// A request that moves no data: its status, and no bytes.
Outcome Answer(NTSTATUS status) { return {status, 0}; }

const char* SpeedName(usb::Speed speed) {
  switch (speed) {
  case usb::Speed::Full:
    return "full-speed";
  case usb::Speed::High:
    return "high-speed";
  }
  return "?";
}

// The first byte at which two buffers differ, if any.
std::optional<std::size_t> FirstDifference(PageBuffer& written, PageBuffer& read,
                                           std::size_t length) {
  if (length == 0 || std::memcmp(written.data(), read.data(), length) == 0)
    return std::nullopt;
  return static_cast<std::size_t>(
      std::mismatch(written.data(), written.data() + length, read.data()).first - written.data());
}

// The bytes of the data steps and the virtual time they took, one after another.
struct Throughput {
  std::uint64_t bytes = 0;
  std::int64_t time = 0;
};

// Bytes per millisecond of virtual time, from integers so that every build prints the same.
std::string RateText(std::uint64_t bytes, std::int64_t time) {
  if (time <= 0)
    return "no time";
  return std::to_string(bytes * kMillisecond / static_cast<std::uint64_t>(time)) + " B/ms";
}

// What the device's bus carries at most: its frames full of bulk packets.
std::uint64_t BusLimit(usb::Speed speed) {
  switch (speed) {
  case usb::Speed::Full:
    return usb::HostController::kFullSpeedPackets * 64ull;
  case usb::Speed::High:
    return usb::HostController::kHighSpeedPackets * 512ull *
           (kMillisecond / usb::HostController::kHighSpeedFrame);
  }
  return 0;
}

// A string descriptor the device holds, by its index.
struct StringDescriptor {
  std::uint8_t index;
  usb::Bytes bytes;
};

// The strings the device descriptor names (iManufacturer, iProduct, iSerialNumber), with the
// languages of string 0 first; none when it names none.
std::vector<StringDescriptor> Strings(usb::UsbDevice& device, const usb::Bytes& descriptor) {
  std::vector<std::uint8_t> indices;
  for (std::size_t field = 14; field < 17 && field < descriptor.size(); ++field) {
    if (descriptor[field] != 0)
      indices.push_back(descriptor[field]);
  }
  if (indices.empty())
    return {};
  indices.insert(indices.begin(), 0);
  std::vector<StringDescriptor> strings;
  for (std::uint8_t index : indices) {
    std::optional<usb::Bytes> bytes = device.GetDescriptor(USB_STRING_DESCRIPTOR_TYPE, index);
    strings.push_back({index, bytes ? *bytes : usb::Bytes{}});
  }
  return strings;
}

class Session {
public:
  Session(Machine& machine, const SessionOptions& options, SessionLog& log)
      : machine_(machine), options_(options), log_(log), app_(machine), random_(options.seed) {}

  void Run() {
    if (BringUp() && FindInterface() && OpenHandles()) {
      ReadConfiguration();
      MoveData();
      Resets();
      SleepAndWake();
      SelectiveSuspend();
      WmiDataBlock();
      UnplugWithReadInFlight();
    }
    WindDown();
  }

  const Throughput& Transfers() const { return transfers_; }
  const usb::Bytes& DeviceDescriptor() const { return deviceDescriptor_; }
  const std::vector<StringDescriptor>& StringDescriptors() const { return strings_; }
  const usb::Bytes& Configuration() const { return configuration_; }

private:
  struct OpenHandle {
    std::string name;
    Handle handle = 0;
  };

  bool BringUp() {
    usb::DefaultDevice model =
        usb::MakeDefaultDevice(options_.remoteWakeup, options_.speed);
    // The descriptors as the device holds them, read before a test may script its answers.
    deviceDescriptor_ = *model.device->GetDescriptor(USB_DEVICE_DESCRIPTOR_TYPE, 0);
    configuration_ = *model.device->GetDescriptor(USB_CONFIGURATION_DESCRIPTOR_TYPE, 0);
    strings_ = Strings(*model.device, deviceDescriptor_);
    if (options_.prepareDevice)
      options_.prepareDevice(model);
    PlantOnDevice(options_.faults, model);

    if (options_.selectiveSuspend)
      machine_.Component<Registry>().SetDword(u"" MORVALQUENTIS_PARAMETERS_KEY,
                                              u"" MORVALQUENTIS_SUSPEND_VALUE, 1);
    usb::UsbBus& bus = machine_.Component<usb::UsbBus>();
    port_ = &bus.Plug(std::move(model.device), options_.driverImage);
    PlantOnPort(options_.faults, machine_, *port_);
    node_ = port_->Node();
    std::string request = "plug the device into port " + std::to_string(port_->Number());
    // An image that takes a routine the kernel level does not export cannot load there: the
    // session then expects the loader's refusal, and nothing after it.
    const std::vector<std::string> unexported = UnexportedImports();
    if (!unexported.empty()) {
      const bool refused = node_ != nullptr && node_->state == DeviceNodeState::NoDriver &&
                           node_->loadError.find(unexported.front()) != std::string::npos;
      log_.Fact(request, DescribeLoad(), refused,
                "the loader refusing the image, which imports " + unexported.front());
      return false;
    }
    const bool added = node_ != nullptr && node_->state == DeviceNodeState::Added;
    if (!log_.Fact(request, added ? "driver loaded, AddDevice STATUS_SUCCESS" : DescribeLoad(),
                   added, "the driver loaded and its AddDevice succeeding"))
      return false;
    WatchIoCount(*port_);

    PnpManager& pnp = machine_.Component<PnpManager>();
    // The bus alone answers the capability query of the device's arrival.
    ExpectPnpRequests({{IRP_MN_QUERY_CAPABILITIES, STATUS_SUCCESS}});
    const bool started =
        log_.Request("IRP_MN_START_DEVICE", Status(STATUS_SUCCESS), Status(pnp.Start(*node_)));
    ++requestsSeen_;
    // Once the start has completed the whole stack is asked again, and for the device's
    // state, which nobody in this stack reports.
    if (started)
      ExpectPnpRequests({{IRP_MN_QUERY_CAPABILITIES, STATUS_SUCCESS},
                         {IRP_MN_QUERY_PNP_DEVICE_STATE, STATUS_NOT_SUPPORTED}});
    return started;
  }

  // The routines the driver image imports that the session's kernel level does not export,
  // read from the image file itself (once, when the sessions share a cache of images).
  std::vector<std::string> UnexportedImports() const {
    const std::vector<std::string> names =
        options_.images != nullptr ? options_.images->ImportedRoutines(options_.driverImage)
                                   : DriverImage::ReadImportedRoutines(options_.driverImage);
    std::vector<std::string> missing = NotExportedAt(options_.kernel, names);
    std::sort(missing.begin(), missing.end());
    return missing;
  }

  // The driver's count for the device on `port`, on the timeline when the run records one.
  void WatchIoCount(const usb::HubPort& port) {
    Timeline& timeline = machine_.Timeline();
    if (timeline.Enabled())
      session::WatchIoCount(timeline, TopOfStack(port.PhysicalDevice()),
                            "port " + std::to_string(port.Number()));
  }

  std::string DescribeLoad() const {
    if (node_ == nullptr)
      return "no device node";
    std::string text = std::string("device node ") + DeviceNodeStateName(node_->state);
    if (!node_->loadError.empty())
      text += ": " + node_->loadError;
    if (!NT_SUCCESS(node_->addDeviceStatus))
      text += ", AddDevice " + NtStatusText(node_->addDeviceStatus);
    return text;
  }

  bool FindInterface() {
    std::vector<std::u16string> links = app_.EnumerateInterfaces(DEVICE_INTERFACE_GUID);
    std::string result = std::to_string(links.size()) + (links.size() == 1 ? " link" : " links");
    const bool one = links.size() == 1;
    log_.Fact("list interfaces " + GuidText(DEVICE_INTERFACE_GUID), result, one, "1 link");
    for (const std::u16string& link : links)
      log_.Note(Narrow(link));
    if (!one)
      return false;
    link_ = links.front();
    return true;
  }

  bool OpenHandles() {
    OpenResult device = app_.Open(link_);
    if (!log_.Request("open the device", Status(STATUS_SUCCESS), Status(device.status)))
      return false;
    handles_.push_back({"the device", device.handle});
    deviceHandle_ = device.handle;

    for (const PipeName& pipe : kPipes) {
      const std::string name = std::string("\\") + pipe.name;
      OpenResult opened = app_.Open(link_ + Widen(name));
      if (!log_.Request("open " + name + " (" + pipe.what + ")", Status(STATUS_SUCCESS),
                        Status(opened.status)))
        return false;
      handles_.push_back({name, opened.handle});
    }
    // The interface has three pipes: a name that selects a fourth opens nothing.
    OpenResult missing = app_.Open(link_ + u"\\PIPE03");
    log_.Request("open \\PIPE03 (no such pipe)", Status(STATUS_INVALID_PARAMETER),
                 Status(missing.status));
    if (NT_SUCCESS(missing.status))
      handles_.push_back({"\\PIPE03", missing.handle});
    return true;
  }

  // The handles are the device's, then the pipes' in order.
  static std::size_t PipeSlot(std::size_t pipe) { return 1 + pipe; }
  Handle Pipe(std::size_t pipe) const { return handles_[PipeSlot(pipe)].handle; }
  const std::string& PipeLabel(std::size_t pipe) const { return handles_[PipeSlot(pipe)].name; }

  // A buffer at a place in its page that the seed chooses.
  PageBuffer Buffer(std::size_t size) {
    return PageBuffer(size, random_.Below(PageBuffer::kPageSize), kReadFill);
  }

  void ReadConfiguration() {
    PageBuffer small = Buffer(kSmallDescriptorBuffer);
    IoResult tooSmall = app_.DeviceIoControl(deviceHandle_, IOCTL_GET_CONFIG_DESCRIPTOR, nullptr, 0,
                                             small.data(), kSmallDescriptorBuffer);
    log_.Request("IOCTL_GET_CONFIG_DESCRIPTOR, " + std::to_string(kSmallDescriptorBuffer) +
                     "-byte buffer",
                 Answer(STATUS_BUFFER_TOO_SMALL), Moved(tooSmall));

    PageBuffer buffer = Buffer(kDescriptorBuffer);
    IoResult read = app_.DeviceIoControl(deviceHandle_, IOCTL_GET_CONFIG_DESCRIPTOR, nullptr, 0,
                                         buffer.data(), kDescriptorBuffer);
    const std::span<const std::uint8_t> received =
        buffer.bytes().first(std::min<std::size_t>(read.information, buffer.size()));
    const bool same =
        std::equal(received.begin(), received.end(), configuration_.begin(), configuration_.end());
    log_.Request("IOCTL_GET_CONFIG_DESCRIPTOR, " + std::to_string(kDescriptorBuffer) +
                     "-byte buffer",
                 Done(static_cast<ULONG>(configuration_.size())), Moved(read),
                 same ? "as the device holds it" : "not what the device holds", same);
    const descriptors::Speed speed = options_.speed == usb::Speed::High
                                         ? descriptors::Speed::High
                                         : descriptors::Speed::Full;
    for (const std::string& line : descriptors::DescribeConfiguration(received, speed))
      log_.Note("  " + line);
  }

  void MoveData() {
    for (ULONG size : kTransferSizes)
      WriteAndReadBack(size);
    // Refusals the driver answers at once, before anything reaches the bus.
    PageBuffer oversized = Buffer(MAX_TRANSFER_TOTAL + 1);
    log_.Request(
        "WriteFile " + PipeLabel(kBulkOut) + ", " + std::to_string(oversized.size()) + " bytes",
        Answer(STATUS_INVALID_PARAMETER),
        Moved(app_.Write(Pipe(kBulkOut), oversized.data(), static_cast<ULONG>(oversized.size()))));
    log_.Request("ReadFile the device handle, 1 byte", Answer(STATUS_INVALID_HANDLE),
                 Moved(app_.Read(deviceHandle_, oversized.data(), 1)));
  }

  void WriteAndReadBack(ULONG size) {
    PageBuffer written = Buffer(size);
    // By whole words (the hosts are all little-endian, so a seed writes the same bytes in every
    // build); a random number per byte cost more than the rest of a session.
    random_.Fill(written.bytes());
    const std::string bytes = ", " + std::to_string(size) + (size == 1 ? " byte" : " bytes");
    const std::int64_t writeSent = machine_.Clock().Now();
    IoResult write = Patiently(app_.WriteAsync(Pipe(kBulkOut), written.data(), size));
    log_.Request("WriteFile " + PipeLabel(kBulkOut) + bytes, Done(size), Moved(write));
    Count(write, writeSent);

    PageBuffer read = Buffer(size);
    const std::int64_t readSent = machine_.Clock().Now();
    IoResult result = Patiently(app_.ReadAsync(Pipe(kBulkIn), read.data(), size));
    Count(result, readSent);
    const std::size_t compared = std::min<std::size_t>(result.information, size);
    std::optional<std::size_t> difference = FirstDifference(written, read, compared);
    std::string detail = "data as written";
    if (compared == 0 && size != 0)
      detail = "no data";
    if (difference)
      detail = "data differs from byte " + std::to_string(*difference);
    log_.Request("ReadFile " + PipeLabel(kBulkIn) + bytes, Done(size), Moved(result), detail,
                 !difference);
  }

  // A transfer that may never end once something has put the session out of step (the loopback
  // device asked for bytes that were never written after a write failed, or to take a write it
  // has no room for after a read failed; a read left waiting through a sleep that was refused):
  // as an application would, the session gives up on it after a while and cancels it, so that
  // it goes on to its end.
  IoResult Patiently(const Overlapped& request) {
    if (!app_.WaitUntil(request, machine_.Clock().Now() + kPatience)) {
      app_.Cancel(request);
      log_.Note("no answer in " + MillisecondsText(kPatience) + ": cancelled");
    }
    return app_.Wait(request);
  }

  void Resets() {
    log_.Request(
        "IOCTL_RESET_PIPE " + PipeLabel(kBulkIn), Answer(STATUS_SUCCESS),
        Moved(app_.DeviceIoControl(Pipe(kBulkIn), IOCTL_RESET_PIPE, nullptr, 0, nullptr, 0)));
    log_.Request(
        "IOCTL_RESET_PIPE the device handle", Answer(STATUS_INVALID_PARAMETER),
        Moved(app_.DeviceIoControl(deviceHandle_, IOCTL_RESET_PIPE, nullptr, 0, nullptr, 0)));
    // The port is enabled, so the reset asks for its status and leaves it as it is.
    const std::uint32_t resets = port_->PortResets();
    IoResult reset =
        app_.DeviceIoControl(deviceHandle_, IOCTL_RESET_DEVICE, nullptr, 0, nullptr, 0);
    const bool untouched = port_->PortResets() == resets;
    log_.Request("IOCTL_RESET_DEVICE", Answer(STATUS_SUCCESS), Moved(reset),
                 untouched ? "port enabled, not reset" : "port reset", untouched);
  }

  // The system sleeps in S3 (in S1, standby, on Windows 98, which offers no S3) with the handles
  // open and a read waiting for an event on the interrupt pipe, then resumes; a device that
  // declares remote wakeup wakes the system with its wake signal. The driver takes the device to
  // the state its capabilities give the sleep and ends the read it cannot keep through it. Each
  // step shows the system's state and the device state the driver reported.
  void SleepAndWake() {
    SystemPower& system = machine_.Component<SystemPower>();
    const SYSTEM_POWER_STATE sleep = SystemPower::Offers(options_.kernel, PowerSystemSleeping3)
                                         ? PowerSystemSleeping3
                                         : PowerSystemSleeping1;
    assert(SystemPower::Offers(options_.kernel, sleep) && "every kernel level offers standby");
    const std::string name = SystemStateText(sleep);
    PageBuffer events = Buffer(kEventRead);
    Overlapped read = app_.ReadAsync(Pipe(kInterruptIn), events.data(), kEventRead);
    log_.Request("ReadFile " + PipeLabel(kInterruptIn) + ", " + std::to_string(kEventRead) +
                     " bytes, overlapped",
                 Status(STATUS_PENDING),
                 read->Done() ? Moved(read->Result()) : Status(STATUS_PENDING));
    const DEVICE_POWER_STATE asleep = SleepingDeviceState(sleep);
    const NTSTATUS slept = system.Sleep(sleep);
    log_.Request("power manager: query " + name, Status(STATUS_SUCCESS),
                 Status(SentToDevice(IRP_MN_QUERY_POWER, sleep)));
    log_.Request("power manager: sleep in " + name, Status(STATUS_SUCCESS), Status(slept),
                 PowerText(), ReportedDeviceState() == asleep);
    log_.Request("the read in flight ends", Answer(STATUS_CANCELLED), Moved(Patiently(read)));
    if (NT_SUCCESS(slept))
      Wake();
    else
      log_.Note("the sleep was refused: the system stays in S0");
    WriteAndReadBack(kAfterWake);
  }

  void Wake() {
    SystemPower& system = machine_.Component<SystemPower>();
    if (options_.remoteWakeup == usb::RemoteWakeup::Declared) {
      port_->Device().SignalRemoteWakeup();
      system.WaitAwake();
      log_.Fact("the device signals remote wakeup", "the system wakes, " + PowerText(),
                ReportedDeviceState() == PowerDeviceD0, "device D0");
      return;
    }
    system.Wake();
    log_.Request("power manager: resume in S0", Status(STATUS_SUCCESS),
                 Status(SentToDevice(IRP_MN_SET_POWER, PowerSystemWorking)), PowerText(),
                 ReportedDeviceState() == PowerDeviceD0);
  }

  // With every handle closed the device goes idle, is suspended and comes back; the handles
  // are then opened again for the steps that follow.
  void SelectiveSuspend() {
    if (!options_.selectiveSuspend)
      return;
    if (options_.kernel != KernelLevel::WindowsXp) {
      log_.Note(std::string("selective suspend skipped: ") + KernelLevelTitle(options_.kernel) +
                " has none");
      return;
    }
    for (std::size_t slot = 0; slot < handles_.size(); ++slot)
      Close(slot);
    ShowSelectiveSuspend(machine_, log_, *port_, app_, link_, options_.remoteWakeup);
    handles_.clear();
    OpenHandles();
  }

  // The status the device's stack gave the last system request of this kind, as the power
  // manager sent it; a failure when none went to it.
  NTSTATUS SentToDevice(UCHAR minor, SYSTEM_POWER_STATE state) const {
    const auto& sent = machine_.Component<SystemPower>().SentRequests();
    for (auto it = sent.rbegin(); it != sent.rend(); ++it)
      if (it->node == node_->id && it->minor == minor && it->state == state)
        return it->status;
    return STATUS_UNSUCCESSFUL;
  }

  // The device state that the capabilities the PnP manager learned give a sleep state; the
  // driver's own choice, D3, where they name none.
  DEVICE_POWER_STATE SleepingDeviceState(SYSTEM_POWER_STATE state) const {
    const DEVICE_POWER_STATE mapped = node_->capabilities.DeviceState[state];
    return mapped >= PowerDeviceD0 && mapped <= PowerDeviceD3 ? mapped : PowerDeviceD3;
  }

  DEVICE_POWER_STATE ReportedDeviceState() const {
    return machine_.Component<PowerStates>().DeviceState(TopOfStack(port_->PhysicalDevice()));
  }

  // "S3".
  static std::string SystemStateText(SYSTEM_POWER_STATE state) {
    return "S" + std::to_string(state - PowerSystemWorking);
  }

  // "S3, device D2".
  std::string PowerText() const {
    return SystemStateText(machine_.Component<SystemPower>().State()) + ", device D" +
           std::to_string(ReportedDeviceState() - PowerDeviceD0);
  }

  // A second device of the same driver, then the data block through the WMI service: read, set
  // item 1 and read back, set through the second device and read through the first, and the
  // refusals. The second device goes again before the first is unplugged.
  void WmiDataBlock() {
    usb::UsbBus& bus = machine_.Component<usb::UsbBus>();
    usb::DefaultDevice model =
        usb::MakeDefaultDevice(usb::RemoteWakeup::NotDeclared, options_.speed);
    second_ = &bus.Plug(std::move(model.device), options_.driverImage);
    const std::string port = "port " + std::to_string(second_->Number());
    const bool added = second_->Node() != nullptr && second_->Node()->state == DeviceNodeState::Added;
    if (!log_.Fact("plug a second device into " + port,
                   added ? "AddDevice STATUS_SUCCESS" : "not added", added,
                   "AddDevice STATUS_SUCCESS"))
      return;
    WatchIoCount(*second_);
    PnpManager& pnp = machine_.Component<PnpManager>();
    if (!log_.Request("IRP_MN_START_DEVICE, " + port, Status(STATUS_SUCCESS),
                      Status(pnp.Start(*second_->Node()))))
      return;

    WmiConsumer wmi(machine_);
    const std::optional<std::u16string> first = WmiInstanceOf(wmi, *port_);
    const std::optional<std::u16string> second = WmiInstanceOf(wmi, *second_);
    const std::vector<std::u16string> names = wmi.InstanceNames(kWmiBlock);
    log_.Fact("WMI: instances of the data block", std::to_string(names.size()) + " instances",
              first && second && names.size() == 2, "2, one per device");
    log_.Note(GuidText(kWmiBlock));
    for (const std::u16string& name : names)
      log_.Note(Narrow(name));
    if (first && second) {
      const std::string one = "port " + std::to_string(port_->Number());
      const std::string two = port;
      WmiQuery(wmi, one, *first, kWmiBlockSize, kWmiValueAtLoad);
      WmiSet(wmi, "item 1 via " + one, *first, kWmiValueItem, kWmiValueThroughFirst, 4,
             STATUS_SUCCESS);
      WmiQuery(wmi, one, *first, kWmiBlockSize, kWmiValueThroughFirst);
      WmiSet(wmi, "block via " + two, *second, std::nullopt, kWmiValueThroughSecond, 4,
             STATUS_SUCCESS);
      WmiQuery(wmi, one, *first, kWmiBlockSize, kWmiValueThroughSecond);
      // The refusals, each leaving the value as it was.
      WmiSet(wmi, "block via " + one, *first, std::nullopt, 1, kWmiBlockSize,
             STATUS_INFO_LENGTH_MISMATCH);
      WmiSet(wmi, "item 2 via " + one, *first, kWmiNameItem, 1, 4, STATUS_WMI_READ_ONLY);
      WmiQueryTooSmall(wmi, one, *first, kWmiBlockSize - 1);
      WmiQuery(wmi, one, *first, kWmiBlockSize, kWmiValueThroughSecond);
    }
    second_->Unplug();
    pnp.WaitUntilIdle();
    const bool gone = second_->Node()->state == DeviceNodeState::Removed;
    log_.Fact("unplug the second device from " + port, DeviceNodeStateName(second_->Node()->state),
              gone, DeviceNodeStateName(DeviceNodeState::Removed));
  }

  // The name WMI gives the one instance of the block that the device on `port` serves.
  std::optional<std::u16string> WmiInstanceOf(WmiConsumer& wmi, const usb::HubPort& port) {
    for (const WmiProvider& provider : wmi.Providers()) {
      for (const WmiDataBlockRegistration& block : provider.blocks) {
        if (block.pdo == port.PhysicalDevice() && block.instanceNames.size() == 1)
          return block.instanceNames.front();
      }
    }
    return std::nullopt;
  }

  void WmiQuery(WmiConsumer& wmi, const std::string& whose, const std::u16string& instance,
                ULONG room, ULONG value) {
    WmiAnswer answer = wmi.QuerySingleInstance(kWmiBlock, instance, room);
    std::span<const std::uint8_t> data;
    if (answer.instances.size() == 1)
      data = answer.instances.front().data;
    const std::vector<std::uint8_t> expected = ExpectedWmiBlock(value);
    const bool same = std::equal(data.begin(), data.end(), expected.begin(), expected.end());
    log_.Request("WMI query " + whose + ", " + std::to_string(room) + " bytes",
                 Done(kWmiBlockSize), {answer.status, data.size()}, DescribeWmiBlock(data),
                 same);
  }

  void WmiQueryTooSmall(WmiConsumer& wmi, const std::string& whose,
                        const std::u16string& instance, ULONG room) {
    WmiAnswer answer = wmi.QuerySingleInstance(kWmiBlock, instance, room);
    const bool told = answer.dataSizeNeeded == kWmiBlockSize;
    log_.Request("WMI query " + whose + ", " + std::to_string(room) + " bytes",
                 Status(STATUS_BUFFER_TOO_SMALL), Status(answer.status),
                 answer.dataSizeNeeded ? std::to_string(*answer.dataSizeNeeded) + " bytes needed"
                                       : "no size needed",
                 told);
  }

  // Sets the whole block, or the item `item`, to `value` in a buffer of `size` bytes.
  void WmiSet(WmiConsumer& wmi, const std::string& what, const std::u16string& instance,
              std::optional<ULONG> item, ULONG value, std::size_t size, NTSTATUS expected) {
    std::vector<std::uint8_t> data(size);
    std::memcpy(data.data(), &value, std::min(size, sizeof value));
    WmiAnswer answer = item ? wmi.SetSingleItem(kWmiBlock, instance, *item, data)
                            : wmi.SetSingleInstance(kWmiBlock, instance, data);
    std::string request = "WMI set " + what;
    if (NT_SUCCESS(expected))
      request += " to " + std::to_string(value);
    log_.Request(request + ", " + std::to_string(size) + " bytes", Status(expected),
                 Status(answer.status));
  }

  void UnplugWithReadInFlight() {
    // Every handle but the bulk IN pipe's goes; the read on that one is left waiting for data
    // that never comes.
    for (std::size_t i = handles_.size(); i-- > 0;) {
      if (handles_[i].handle != Pipe(kBulkIn))
        Close(i);
    }
    PageBuffer buffer = Buffer(kReadInFlight);
    Overlapped read = app_.ReadAsync(Pipe(kBulkIn), buffer.data(), kReadInFlight);
    log_.Request("ReadFile " + PipeLabel(kBulkIn) + ", " + std::to_string(kReadInFlight) +
                     " bytes, overlapped",
                 Status(STATUS_PENDING),
                 read->Done() ? Moved(read->Result()) : Status(STATUS_PENDING));

    // A device that a test scripted to go may have gone already.
    if (port_->Connected())
      port_->Unplug();
    log_.Fact("unplug the device from port " + std::to_string(port_->Number()),
              port_->Connected() ? "still connected" : "gone", !port_->Connected(), "gone");
    log_.Request("the read in flight ends", Answer(STATUS_DEVICE_NOT_CONNECTED),
                 Moved(app_.Wait(read)));

    PnpManager& pnp = machine_.Component<PnpManager>();
    pnp.WaitUntilIdle();
    const bool removalAlone = UnplugRequestsAt(options_.kernel) == UnplugRequests::RemovalAlone;
    // From Windows 2000 on the surprise removal comes first and, with a handle still open, the
    // removal waits for it while the driver refuses new work on the handle. Before, the removal
    // comes at once, the handle open all the same: the driver has left the stack, and what the
    // handle sends reaches the bus driver's device object, which has no such request.
    const UCHAR unplugRequest = removalAlone ? IRP_MN_REMOVE_DEVICE : IRP_MN_SURPRISE_REMOVAL;
    ExpectPnpRequests({{unplugRequest, STATUS_SUCCESS}});
    const DeviceNodeState reached =
        removalAlone ? DeviceNodeState::Removed : DeviceNodeState::SurpriseRemoved;
    log_.Fact(removalAlone ? "the removal comes with a handle open"
                           : "the removal waits for the last handle",
              DeviceNodeStateName(node_->state), node_->state == reached,
              DeviceNodeStateName(reached));
    PageBuffer late = Buffer(1);
    log_.Request("WriteFile " + PipeLabel(kBulkIn) + ", 1 byte, after the unplug",
                 Answer(removalAlone ? STATUS_INVALID_DEVICE_REQUEST : STATUS_INVALID_DEVICE_STATE),
                 Moved(app_.Write(Pipe(kBulkIn), late.data(), 1)));

    Close(PipeSlot(kBulkIn));
    pnp.WaitUntilIdle();
    if (!removalAlone)
      ExpectPnpRequests({{IRP_MN_REMOVE_DEVICE, STATUS_SUCCESS}});
    const bool unloaded = pnp.FindDriver(kService) == nullptr;
    log_.Fact("the driver unloads with its last device", unloaded ? "unloaded" : "still loaded",
              unloaded, "unloaded");
  }

  void Close(std::size_t slot) {
    OpenHandle& open = handles_[slot];
    if (open.handle == 0)
      return;
    log_.Request("close " + open.name, Status(STATUS_SUCCESS), Status(app_.Close(open.handle)));
    open.handle = 0;
  }

  // A PnP request the session expects the PnP manager to have sent, with its status.
  struct ExpectedRequest {
    UCHAR minor;
    NTSTATUS status;
  };

  // The PnP requests sent since the last look are exactly these, with these statuses.
  void ExpectPnpRequests(std::initializer_list<ExpectedRequest> minors) {
    std::size_t index = 0;
    for (const auto& [minor, expected] : minors) {
      const std::size_t at = requestsSeen_ + index++;
      std::string request = std::string("PnP manager: ") + PnpMinorName(minor);
      if (at >= node_->requests.size()) {
        log_.Fact(request, "not sent", false, "sent, " + NtStatusText(expected));
        continue;
      }
      const auto& [sent, status] = node_->requests[at];
      if (sent != minor) {
        log_.Fact(request, std::string(PnpMinorName(sent)) + " instead", false);
        continue;
      }
      log_.Request(request, Status(expected), Status(status));
    }
    for (std::size_t at = requestsSeen_ + minors.size(); at < node_->requests.size(); ++at)
      log_.Fact(std::string("PnP manager: ") + PnpMinorName(node_->requests[at].first),
                "sent, " + NtStatusText(node_->requests[at].second), false, "not sent");
    requestsSeen_ = node_->requests.size();
  }

  // Whatever an early end of the session left: its handles closed, the device unplugged, so
  // that the teardown checks judge the driver rather than the session's own leftovers.
  void WindDown() {
    bool leftovers = false;
    for (OpenHandle& open : handles_) {
      if (open.handle == 0)
        continue;
      leftovers = true;
      app_.Close(open.handle);
      open.handle = 0;
    }
    for (usb::HubPort* port : {port_, second_}) {
      if (port != nullptr && port->Connected()) {
        leftovers = true;
        port->Unplug();
      }
    }
    machine_.Component<PnpManager>().WaitUntilIdle();
    if (leftovers)
      log_.Note("the session ended early: its handles closed and the device unplugged");
  }

  // A data step that succeeded: its bytes, and the virtual time from its request to its result.
  void Count(const IoResult& result, std::int64_t sent) {
    if (!NT_SUCCESS(result.status))
      return;
    transfers_.bytes += result.information;
    transfers_.time += machine_.Clock().Now() - sent;
  }

  Machine& machine_;
  const SessionOptions& options_;
  SessionLog& log_;
  Application app_;
  Random random_;
  usb::HubPort* port_ = nullptr;
  usb::HubPort* second_ = nullptr;
  DeviceNode* node_ = nullptr;
  std::size_t requestsSeen_ = 0;
  usb::Bytes deviceDescriptor_;
  std::vector<StringDescriptor> strings_;
  usb::Bytes configuration_;
  std::u16string link_;
  Handle deviceHandle_ = 0;
  std::vector<OpenHandle> handles_;
  Throughput transfers_;
};

std::string Heading(const SessionOptions& options) {
  char text[160];
  std::snprintf(text, sizeof text,
                "Morvalquentis session: seed %llu, %s kernel (WDM 1.%02X), %s device",
                static_cast<unsigned long long>(options.seed), KernelLevelName(options.kernel),
                WdmMinorVersion(options.kernel), SpeedName(options.speed));
  return text;
}

std::string Summary(const SessionLog& log, Machine& machine, const SessionOptions& options,
                    const Throughput& transfers, const usb::Bytes& device,
                    const std::vector<StringDescriptor>& strings) {
  const std::size_t expected = log.Steps() - log.Differing();
  std::string text = "summary: " + std::to_string(log.Steps()) + " steps, ";
  text += log.Differing() == 0 ? "all as expected"
                               : std::to_string(expected) + " as expected, " +
                                     std::to_string(log.Differing()) + " differing";
  text += "; " + std::to_string(transfers.bytes) + " bytes moved in " +
          MillisecondsText(machine.Clock().Now()) + " of virtual time\n";
  text += "         transfers: " + std::to_string(transfers.bytes) + " bytes in " +
          MillisecondsText(transfers.time) + ", " + RateText(transfers.bytes, transfers.time) +
          " (the bus carries at most " + std::to_string(BusLimit(options.speed)) + " B/ms)\n";
  const PoolTagUsage pool = machine.Pool().Usage(POOL_TAG);
  const usb::HostControllerStatistics& bus =
      machine.Component<usb::UsbBus>().Controller().statistics();
  text += "         pool 'Tolk': " + std::to_string(pool.allocations) + " allocations, at most " +
          std::to_string(pool.peakBlocks) + " blocks (" + std::to_string(pool.peakBytes) +
          " bytes) at once; bus: " + std::to_string(bus.packets) + " packets, " +
          std::to_string(bus.bytes) + " bytes in " + std::to_string(bus.frames) + " frames\n";
  // The device beside the configuration the session printed: its descriptor and its strings.
  text += "         " + descriptors::DescribeDevice(device) + "\n";
  if (strings.empty())
    text += "         strings: none, the device descriptor names none\n";
  for (const StringDescriptor& string : strings)
    text += "         " + descriptors::DescribeString(string.index, string.bytes) + "\n";
  return text;
}

// A run's report, line by line, under the step that failed.
void NoteReport(SessionLog& log, const RunResult& result) {
  const std::string report = result.Describe();
  std::size_t start = 0;
  while (start < report.size()) {
    std::size_t end = report.find('\n', start);
    if (end == std::string::npos)
      end = report.size();
    log.Note(std::string_view(report).substr(start, end - start));
    start = end + 1;
  }
}

bool WriteFile(const std::string& path, const std::string& contents) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr)
    return false;
  const bool written = std::fwrite(contents.data(), 1, contents.size(), file) == contents.size();
  return std::fclose(file) == 0 && written;
}

} // namespace

const char* KernelLevelName(KernelLevel level) { return KernelLevelTitle(level); }

SessionResult RunSession(const SessionOptions& options) {
  assert(!options.driverImage.empty() && "a session needs the driver image");
  SessionResult result;
  // A report shows the trace before a failure, so it traces the run even when the output does
  // not; tracing only looks on and never changes the run.
  Machine machine({.seed = options.seed,
                   .kernelLevel = options.kernel,
                   .trace = options.trace || !options.report.empty(),
                   .images = options.images,
                   .stacks = options.stacks,
                   .lowerPnp = options.lowerPnp});
  // The application's own control codes, by the names its header gives them.
  machine.Trace().NameControlCode(IOCTL_GET_CONFIG_DESCRIPTOR, "IOCTL_GET_CONFIG_DESCRIPTOR");
  machine.Trace().NameControlCode(IOCTL_RESET_DEVICE, "IOCTL_RESET_DEVICE");
  machine.Trace().NameControlCode(IOCTL_RESET_PIPE, "IOCTL_RESET_PIPE");
  SessionLog log(machine.Clock(), machine.Trace());
  usb::UsbCapture& capture = machine.Component<usb::UsbBus>().Capture();
  if (!options.pcap.empty())
    capture.Enable();
  // The report draws its timeline from the same record as the timeline file.
  if (!options.timeline.empty() || !options.report.empty())
    machine.Timeline().Enable();
  if (options.prepareMachine)
    options.prepareMachine(machine);
  PlantOnMachine(options.faults, machine);
  Throughput transfers;
  usb::Bytes deviceDescriptor;
  usb::Bytes configuration;
  std::vector<StringDescriptor> strings;
  {
    Session session(machine, options, log);
    result.run = machine.Run([&] { session.Run(); });
    result.preemptionPoints = machine.Scheduler().PreemptionPoints();
    if (options.inspectMachine)
      options.inspectMachine(machine);
    transfers = session.Transfers();
    deviceDescriptor = session.DeviceDescriptor();
    strings = session.StringDescriptors();
    configuration = session.Configuration();
  }
  if (!log.Fact("the session runs to its end", RunOutcomeName(result.run.outcome),
                result.run.Completed(), RunOutcomeName(RunOutcome::Completed)))
    NoteReport(log, result.run);
  result.teardown = machine.TearDown();
  if (result.run.Completed() &&
      !log.Fact("teardown: leak checks", result.teardown.Completed() ? "nothing left" : "leaks",
                result.teardown.Completed(), "nothing left"))
    NoteReport(log, result.teardown);

  if (!options.pcap.empty()) {
    const bool written = WriteFile(options.pcap, PcapFile(capture.Records()));
    log.Fact("write the bus capture " + options.pcap,
             std::to_string(capture.Records().size()) + " records" + (written ? "" : ", not written"),
             written, "written");
  }

  if (!options.timeline.empty()) {
    const bool written = WriteFile(options.timeline, TimelineJson(machine.Timeline()));
    log.Fact("write the timeline " + options.timeline,
             std::to_string(machine.Timeline().Requests().size()) + " requests" +
                 (written ? "" : ", not written"),
             written, "written");
  }

  if (!options.report.empty()) {
    const std::string page = ReportPage({.options = options,
                                         .heading = Heading(options),
                                         .summary = Summary(log, machine, options, transfers, deviceDescriptor, strings),
                                         .steps = log.Record(),
                                         .run = result.run,
                                         .teardown = result.teardown,
                                         .trace = machine.Trace().Lines(),
                                         .timeline = machine.Timeline(),
                                         .end = machine.Clock().Now(),
                                         .deviceDescriptor = deviceDescriptor,
                                         .configuration = configuration});
    const bool written = WriteFile(options.report, page);
    log.Fact("write the report " + options.report,
             std::to_string(page.size()) + " bytes" + (written ? "" : ", not written"), written,
             "written");
  }

  result.steps = log.Steps();
  result.differing = log.Differing();
  result.output = Heading(options) + "\n" + log.Text() + Summary(log, machine, options, transfers, deviceDescriptor, strings);
  if (options.trace)
    result.output += TraceListing(machine.Trace().Lines(), options.traceTopics);
  result.record = log.TakeRecord();
  return result;
}

} // namespace tk::session

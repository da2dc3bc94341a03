/*
 * Turns the text of a planted fault into a PlantedFault, and hands a list of them to the parts of
 * the simulated machine that carry them out. ParseFault picks the kind by prefix and leaves the
 * rest to Transfer, Time or Failure; a malformed piece yields no fault at all. Each of the three
 * Plant functions walks the whole list and acts on its own kinds only, so one list can go to all
 * three.
 */
#include "tools/session_faults.h"

#include <charconv>

#include "platform/ke/clock.h"
#include "platform/ke/virtual_time.h"
#include "platform/machine/machine.h"
#include "platform/usb/default_device.h"
#include "platform/usb/hub_port.h"

namespace tk::session {
namespace {

struct SiteName {
  std::string_view name;
  FaultSite site;
};

constexpr SiteName kSites[] = {
    {"pool", FaultSite::PoolAllocation},         {"irp", FaultSite::IoAllocateIrp},
    {"mdl", FaultSite::IoAllocateMdl},           {"ioctl", FaultSite::IoBuildDeviceIoControlRequest},
    {"power", FaultSite::PoRequestPowerIrp},     {"workitem", FaultSite::IoAllocateWorkItem},
};

// Takes decimal digits only, and the whole text: a sign, a space, trailing characters, an empty
// text or a value past 32 bits gives none.
std::optional<std::uint32_t> Count(std::string_view text) {
  std::uint32_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size())
    return std::nullopt;
  return value;
}

// "4ms", "4.25ms": 100 ns units.
std::optional<std::int64_t> Time(std::string_view text) {
  if (!text.ends_with("ms"))
    return std::nullopt;
  text.remove_suffix(2);
  const std::size_t point = text.find('.');
  const std::optional<std::uint32_t> whole = Count(text.substr(0, point));
  if (!whole)
    return std::nullopt;
  std::int64_t time = *whole * kMillisecond;
  if (point == std::string_view::npos)
    return time;
  const std::string_view decimals = text.substr(point + 1);
  const std::optional<std::uint32_t> fraction = Count(decimals);
  if (!fraction || decimals.size() > 4)
    return std::nullopt;
  // Each decimal divides the weight by ten: in "4.25ms" two decimals bring 10000 down to 100, so
  // the time is 40000 + 25 * 100 = 42500. A fourth decimal reaches a weight of 1, the smallest
  // unit; a fifth would make it 0, hence the limit above.
  std::int64_t scale = kMillisecond;
  for (std::size_t i = 0; i < decimals.size(); ++i)
    scale /= 10;
  return time + *fraction * scale;
}

// "WHAT@N": the N (1 when there is no '@'), none for a bad or zero N.
std::optional<std::uint32_t> Nth(std::string_view& text) {
  const std::size_t at = text.find('@');
  if (at == std::string_view::npos)
    return 1;
  const std::optional<std::uint32_t> nth = Count(text.substr(at + 1));
  // The caller's view is cut as well, so "out@2" leaves "out" for it to interpret.
  text = text.substr(0, at);
  if (!nth || *nth == 0)
    return std::nullopt;
  return nth;
}

// For a stall, rest names the pipe; for a short packet it is a byte count and the pipe is bulk IN,
// so "64@3" ends the third transfer with 64 bytes.
std::optional<PlantedFault> Transfer(PlantedFault fault, std::string_view rest) {
  const std::optional<std::uint32_t> nth = Nth(rest);
  if (!nth)
    return std::nullopt;
  fault.nth = *nth;
  if (fault.kind == PlantedFault::Kind::Stall) {
    if (rest != "in" && rest != "out")
      return std::nullopt;
    fault.endpoint = rest == "in" ? usb::DefaultDevice::kBulkIn : usb::DefaultDevice::kBulkOut;
    return fault;
  }
  const std::optional<std::uint32_t> bytes = Count(rest);
  if (!bytes)
    return std::nullopt;
  fault.endpoint = usb::DefaultDevice::kBulkIn;
  fault.bytes = *bytes;
  return fault;
}

// A colon tells the two forms apart: "pool@3" fails the third pool request, while "pool:Name"
// fails the pool requests made from Name and reads no count.
std::optional<PlantedFault> Failure(PlantedFault fault, std::string_view rest) {
  const std::size_t colon = rest.find(':');
  std::string_view site = rest.substr(0, colon);
  std::optional<std::uint32_t> nth = 1;
  if (colon == std::string_view::npos)
    nth = Nth(site);
  const SiteName* named = nullptr;
  for (const SiteName& entry : kSites)
    if (entry.name == site)
      named = &entry;
  if (named == nullptr || !nth)
    return std::nullopt;
  fault.site = named->site;
  // Nth cut the '@' from site, not from rest, so rest still shows whether a number was given.
  if (colon == std::string_view::npos) {
    // "fail:pool" alone names no request.
    if (rest.find('@') == std::string_view::npos)
      return std::nullopt;
    fault.kind = PlantedFault::Kind::FailNth;
    fault.nth = *nth;
    return fault;
  }
  fault.kind = PlantedFault::Kind::FailInFunction;
  fault.function = rest.substr(colon + 1);
  if (fault.function.empty())
    return std::nullopt;
  return fault;
}

} // namespace

std::optional<PlantedFault> ParseFault(std::string_view text) {
  PlantedFault fault;
  fault.text = text;
  if (text.starts_with("stall:")) {
    fault.kind = PlantedFault::Kind::Stall;
    return Transfer(fault, text.substr(6));
  }
  if (text.starts_with("short:")) {
    fault.kind = PlantedFault::Kind::Short;
    return Transfer(fault, text.substr(6));
  }
  if (text.starts_with("unplug@")) {
    const std::optional<std::int64_t> time = Time(text.substr(7));
    if (!time)
      return std::nullopt;
    fault.kind = PlantedFault::Kind::Unplug;
    fault.time = *time;
    return fault;
  }
  if (text.starts_with("fail:"))
    return Failure(fault, text.substr(5));
  return std::nullopt;
}

void PlantOnDevice(const std::vector<PlantedFault>& faults, usb::DefaultDevice& device) {
  for (const PlantedFault& fault : faults) {
    if (fault.kind != PlantedFault::Kind::Stall && fault.kind != PlantedFault::Kind::Short)
      continue;
    // Answers queue up per endpoint, so stall:in@2 followed by short:64@3 gives one normal
    // transfer, a stall, two normal ones and then the short packet as the fifth.
    usb::RequestScript& script = device.device->Script(fault.endpoint);
    if (fault.nth > 1)
      script.ThenNormal(fault.nth - 1);
    script.Then(fault.kind == PlantedFault::Kind::Stall ? usb::ScriptedAnswer::Stall()
                                                        : usb::ScriptedAnswer::Short(fault.bytes));
  }
}

void PlantOnMachine(const std::vector<PlantedFault>& faults, Machine& machine) {
  for (const PlantedFault& fault : faults) {
    if (fault.kind == PlantedFault::Kind::FailNth)
      machine.Faults().FailNth(fault.site, fault.nth);
    if (fault.kind == PlantedFault::Kind::FailInFunction)
      machine.Faults().FailNamedSite(fault.site, fault.function);
  }
}

void PlantOnPort(const std::vector<PlantedFault>& faults, Machine& machine, usb::HubPort& port) {
  for (const PlantedFault& fault : faults) {
    // The callback holds port by reference, so the port must still exist when the clock reaches
    // fault.time.
    if (fault.kind == PlantedFault::Kind::Unplug)
      machine.Clock().Schedule(fault.time, "the unplug planted", [&port] { port.Unplug(); });
  }
}

} // namespace tk::session

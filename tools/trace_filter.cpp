#include "tools/trace_filter.h"

#include <array>
#include <charconv>
#include <map>
#include <span>

namespace tk::session {
namespace {

constexpr std::array<std::string_view, kTraceTopics> kNames = {"pnp", "power", "usb", "io",
                                                               "wmi", "kernel", "pool"};

TraceTopics Of(TraceTopic topic) { return TraceTopics().set(static_cast<std::size_t>(topic)); }

struct Clue {
  std::string_view text;
  TraceTopic topic;
};

// A kernel service's line holds its name alone; the name's prefix says whose it is. The
// longer prefixes come before the shorter ones they start with.
constexpr Clue kServices[] = {
    {"IoWMI", TraceTopic::Wmi},          {"Wmi", TraceTopic::Wmi},
    {"Po", TraceTopic::Power},           {"USBD_", TraceTopic::Usb},
    {"IoCreateDevice", TraceTopic::Pnp}, {"IoDeleteDevice", TraceTopic::Pnp},
    {"IoAttachDevice", TraceTopic::Pnp}, {"IoDetachDevice", TraceTopic::Pnp},
    {"IoRegisterDeviceInterface", TraceTopic::Pnp},
    {"IoSetDeviceInterfaceState", TraceTopic::Pnp},
    {"IoIsWdmVersionAvailable", TraceTopic::Pnp},
    {"ExAllocatePool", TraceTopic::Pool}, {"ExFreePool", TraceTopic::Pool},
    {"Io", TraceTopic::Io},              {"Mm", TraceTopic::Io},
    {"CM_", TraceTopic::Pnp},
    {"CreateFile", TraceTopic::Io},      {"ReadFile", TraceTopic::Io},
    {"WriteFile", TraceTopic::Io},       {"DeviceIoControl", TraceTopic::Io},
    {"CloseHandle", TraceTopic::Io},     {"CancelIo", TraceTopic::Io},
};

// A detail line says what it speaks of at its start.
constexpr Clue kDetails[] = {
    {"usb:", TraceTopic::Usb},
    {"expiry: usb", TraceTopic::Usb},
    {"PnP manager", TraceTopic::Pnp},
    {"device interface", TraceTopic::Pnp},
    {"power manager", TraceTopic::Power},
    {"power request", TraceTopic::Power},
    {"PoSetPowerState", TraceTopic::Power},
    {"PoRequestPowerIrp", TraceTopic::Power},
    {"bus: device", TraceTopic::Power},
    {"Wmi", TraceTopic::Wmi},
    {"IoWMI", TraceTopic::Wmi},
    {"MDL #", TraceTopic::Io},
    {"block #", TraceTopic::Pool},
    {"device #", TraceTopic::Pnp},
};

// Named anywhere in a line: the major function (or the control code) of a request, which the
// other lines about the request take on, and the pool's blocks.
constexpr Clue kRequestKinds[] = {
    {"IRP_MJ_PNP", TraceTopic::Pnp},
    {"IRP_MJ_POWER", TraceTopic::Power},
    {"IRP_MJ_SYSTEM_CONTROL", TraceTopic::Wmi},
    {"IOCTL_INTERNAL_USB_", TraceTopic::Usb},
    {"power request", TraceTopic::Power},
    {" pool, tag '", TraceTopic::Pool},
};

// "request #12" anywhere in the text: its number.
std::optional<unsigned> RequestNumber(std::string_view text) {
  constexpr std::string_view kRequest = "request #";
  const std::size_t at = text.find(kRequest);
  if (at == std::string_view::npos)
    return std::nullopt;
  unsigned number = 0;
  const char* first = text.data() + at + kRequest.size();
  auto [end, error] = std::from_chars(first, text.data() + text.size(), number);
  if (error != std::errc() || end == first)
    return std::nullopt;
  return number;
}

// "<time> <context>: <text>": the text, and whether it is a service's (a detail is indented).
std::string_view TextOf(std::string_view line, bool& detail) {
  const std::size_t colon = line.find(": ");
  std::string_view text = colon == std::string_view::npos ? line : line.substr(colon + 2);
  detail = text.starts_with("  ");
  while (text.starts_with(' '))
    text.remove_prefix(1);
  return text;
}

// Services: the first clue whose prefix the name has. Details: every clue they start with.
TraceTopics Match(std::string_view text, std::span<const Clue> clues, bool all) {
  TraceTopics topics;
  for (const Clue& clue : clues) {
    if (!text.starts_with(clue.text))
      continue;
    topics |= Of(clue.topic);
    if (!all)
      break;
  }
  return topics;
}

// The topics of the requests and codes a line names anywhere in it.
TraceTopics Named(std::string_view text) {
  TraceTopics topics;
  for (const Clue& clue : kRequestKinds) {
    if (text.find(clue.text) != std::string_view::npos)
      topics |= Of(clue.topic);
  }
  return topics;
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines)
    text += line + "\n";
  return text;
}

} // namespace

std::optional<TraceTopics> ParseTraceTopics(std::string_view list) {
  TraceTopics topics;
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    const std::string_view name = list.substr(0, comma);
    std::size_t index = 0;
    while (index < kNames.size() && kNames[index] != name)
      ++index;
    if (index == kNames.size() || topics.test(index))
      return std::nullopt;
    topics.set(index);
    if (comma == std::string_view::npos)
      break;
    list.remove_prefix(comma + 1);
    if (list.empty())
      return std::nullopt;
  }
  if (topics.none())
    return std::nullopt;
  return topics;
}

std::string TraceTopicNames() {
  std::string names;
  for (std::string_view name : kNames)
    names += (names.empty() ? "" : ", ") + std::string(name);
  return names;
}

std::vector<std::string> FilterTrace(const std::vector<std::string>& lines, TraceTopics topics) {
  // What each request is, from the lines that name its major function or control code.
  std::map<unsigned, TraceTopics> requests;
  for (const std::string& line : lines) {
    bool detail = false;
    const std::string_view text = TextOf(line, detail);
    if (std::optional<unsigned> number = RequestNumber(text))
      requests[*number] |= Named(text);
  }
  std::vector<std::string> kept;
  for (const std::string& line : lines) {
    bool detail = false;
    const std::string_view text = TextOf(line, detail);
    TraceTopics of = detail ? Match(text, kDetails, true) | Named(text) : Match(text, kServices, false);
    if (std::optional<unsigned> number = RequestNumber(text)) {
      const TraceTopics kind = requests[*number];
      of |= kind.none() ? Of(TraceTopic::Io) : kind;
    }
    // What no table names is the kernel core's: spin locks, events, DPCs, timers, switches.
    if (of.none())
      of = Of(TraceTopic::Kernel);
    if ((of & topics).any() || text.starts_with("*** bug check"))
      kept.push_back(line);
  }
  return kept;
}

std::string TraceListing(const std::vector<std::string>& lines, TraceTopics topics) {
  if (topics.all())
    return "kernel trace, " + std::to_string(lines.size()) + " lines:\n" + Joined(lines);
  std::string named;
  for (std::size_t index = 0; index < kNames.size(); ++index) {
    if (topics.test(index))
      named += (named.empty() ? "" : ", ") + std::string(kNames[index]);
  }
  const std::vector<std::string> kept = FilterTrace(lines, topics);
  return "kernel trace, " + std::to_string(kept.size()) + " of " + std::to_string(lines.size()) +
         " lines (" + named + "):\n" + Joined(kept);
}

} // namespace tk::session

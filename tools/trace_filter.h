// The parts of the kernel trace a run prints, so that a long run shows what one looks for:
// `--trace=pnp,usb` keeps the lines of PnP and of the bus. Each line belongs to the topics its
// text names: a kernel service by its prefix (Po... power, USBD_... usb, Ke... kernel), a
// detail line by what it speaks of, and a line about request #N to the topic of that request's
// major function (IRP_MJ_PNP pnp, IRP_MJ_POWER power, a URB's internal control usb). A bug
// check's line is always kept.
#pragma once

#include <bitset>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tk::session {

enum class TraceTopic : std::uint8_t { Pnp, Power, Usb, Io, Wmi, Kernel, Pool };
inline constexpr std::size_t kTraceTopics = 7;

using TraceTopics = std::bitset<kTraceTopics>;

// "pnp,usb,power": the topics named, each once, from "pnp", "power", "usb", "io", "wmi",
// "kernel" and "pool"; nothing for an empty list or a name it does not know.
std::optional<TraceTopics> ParseTraceTopics(std::string_view list);
// "pnp, power, usb, io, wmi, kernel, pool", for the help.
std::string TraceTopicNames();

// The lines (as the trace writes them: "<time> <context>: <text>") that belong to one of
// `topics`, in their order.
std::vector<std::string> FilterTrace(const std::vector<std::string>& lines, TraceTopics topics);
// The trace as the runner prints it: "kernel trace, N lines:" and every line, or "kernel trace,
// K of N lines (usb, pnp):" and the lines of those topics.
std::string TraceListing(const std::vector<std::string>& lines, TraceTopics topics);

} // namespace tk::session

/*
 * Turns a recorded timeline into one JSON document of trace events. Writer walks the timeline's
 * lists one after another, builds an Event for each item and appends its text to one string, which
 * File wraps in the outer object. The context names are gathered first because the request events
 * look them up. A viewer matches events by phase, process, track, category and id, so these fields
 * must agree between events that belong together.
 */
#include "tools/timeline_json.h"

#include <cstdio>
#include <map>

#include "tools/timeline_names.h"

namespace tk::session {
namespace {

constexpr int kProcess = 1;

std::string Quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", byte);
      out += escape;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// Microseconds from 100 ns units, exactly: "1234.5".
std::string Microseconds(std::int64_t time) {
  // The sign is split off because integer division drops it for small values: -5 / 10 is 0, yet
  // the text must be "-0.5".
  const char* sign = time < 0 ? "-" : "";
  const std::int64_t magnitude = time < 0 ? -time : time;
  return sign + std::to_string(magnitude / 10) + "." + std::to_string(magnitude % 10);
}

// One event: its fields in order, then its args when it has any.
class Event {
public:
  // Leaves the JSON object open; Json closes it. Args gather in a string of their own, so Field
  // and Arg calls may come in any order.
  Event(char phase, std::string_view name) {
    text_ = "{\"ph\":\"";
    text_ += phase;
    text_ += "\",\"name\":" + Quoted(name) + ",\"pid\":" + std::to_string(kProcess);
  }
  // The value goes in as raw JSON, so a string must arrive already quoted.
  Event& Field(std::string_view key, const std::string& json) {
    text_ += ",\"" + std::string(key) + "\":" + json;
    return *this;
  }
  Event& Time(std::int64_t time) { return Field("ts", Microseconds(time)); }
  Event& Track(std::uint32_t context) { return Field("tid", std::to_string(context)); }
  Event& Arg(std::string_view key, const std::string& json) {
    args_ += (args_.empty() ? "" : ",") + Quoted(key) + ":" + json;
    return *this;
  }
  Event& Arg(std::string_view key, std::int64_t value) { return Arg(key, std::to_string(value)); }
  Event& Text(std::string_view key, std::string_view value) { return Arg(key, Quoted(value)); }
  std::string Json() const { return text_ + (args_.empty() ? "" : ",\"args\":{" + args_ + "}") + "}"; }

private:
  std::string text_;
  std::string args_;
};

class Writer {
public:
  explicit Writer(const Timeline& timeline) : timeline_(timeline) {}

  std::string File() {
    Add(Event('M', "process_name").Text("name", "machine"));
    // Must run before Requests, which takes the completing context's name from names_. The id
    // doubles as the sort index, so the tracks are listed in id order.
    for (const TimelineContext& context : timeline_.Contexts()) {
      names_[context.id] = context.name;
      Add(Event('M', "thread_name").Track(context.id).Text("name", context.name));
      Add(Event('M', "thread_sort_index").Track(context.id).Arg("sort_index", context.id));
    }
    Calls();
    Requests();
    Frames();
    Power();
    Counters();
    Marks();
    return "{\"displayTimeUnit\":\"ns\",\"traceEvents\":[\n" + events_ + "\n]}\n";
  }

private:
  void Add(const Event& event) {
    // The comma goes before every event but the first, since JSON allows none after the last.
    if (!events_.empty())
      events_ += ",\n";
    events_ += event.Json();
  }

  // What never ended is drawn up to the last moment of the run.
  std::int64_t EndOf(const std::optional<std::int64_t>& end) const {
    return end ? *end : timeline_.LastTime();
  }

  void Calls() {
    for (const TimelineCall& call : timeline_.Calls()) {
      Event event('X', CallName(call));
      event.Field("cat", Quoted(call.kind == TimelineCallKind::Dispatch ? "dispatch"
                                : call.kind == TimelineCallKind::CompletionRoutine
                                    ? "completion"
                                    : call.kind == TimelineCallKind::Dpc ? "dpc"
                                                                         : "work item"));
      // An 'X' event holds start and length in one: a call from 12345 to 12395 gets ts 1234.5 and
      // dur 5.0.
      event.Time(call.begin).Field("dur", Microseconds(EndOf(call.end) - call.begin));
      event.Track(call.context).Arg("depth", call.depth);
      if (call.irp)
        event.Arg("request", *call.irp).Arg("device", call.device).Arg("location", call.location);
      if (!call.end)
        event.Arg("unfinished", "true");
      Add(event);
    }
  }

  void Requests() {
    for (std::size_t index = 0; index < timeline_.Requests().size(); ++index) {
      const TimelineRequest& request = timeline_.Requests()[index];
      const bool bus = request.kind == TimelineRequestKind::BusTransfer;
      const std::string name = RequestName(request);
      const std::string category = Quoted(bus ? "bus transfer" : "request");
      // The begin and end events are paired by category and id. The place in the list is unique
      // within the run, and the request's own id is shown as an arg.
      const std::string id = std::to_string(index);
      Event begin('b', name);
      begin.Field("cat", category).Field("id", id).Time(request.begin).Track(request.beginContext);
      begin.Arg(bus ? "bus transfer" : "request", request.id);
      begin.Arg(bus ? "port" : "device", request.device);
      if (request.irp)
        begin.Arg("request", *request.irp);
      Add(begin);
      Event end('e', name);
      end.Field("cat", category).Field("id", id).Time(EndOf(request.end));
      // An unfinished request has no completing context, so its end stays on the track where it
      // began.
      end.Track(request.end ? request.endContext : request.beginContext);
      if (request.end) {
        end.Text("status", RequestStatusText(request)).Arg("bytes", static_cast<std::int64_t>(request.bytes));
        end.Text("completed on", names_[request.endContext]);
      } else {
        end.Arg("unfinished", "true");
      }
      Add(end);
      if (bus && request.end) {
        Add(Event('s', "URB").Field("cat", "\"urb\"").Field("id", id).Time(request.begin).Track(request.beginContext));
        // The flow's two ends share name, category and id. The "bp" value "e" ties the arrow to
        // the slice enclosing the end time, not to the next slice that starts.
        Add(Event('f', "URB").Field("cat", "\"urb\"").Field("id", id).Field("bp", "\"e\"")
                .Time(*request.end).Track(request.endContext));
      }
    }
  }

  // Each frame's load from its start; back to nothing after a frame no other follows.
  void Frames() {
    const std::vector<TimelineFrame>& frames = timeline_.Frames();
    for (std::size_t i = 0; i < frames.size(); ++i) {
      const TimelineFrame& frame = frames[i];
      const std::string name = FrameCounter(frame);
      Add(Event('C', name).Time(frame.begin).Arg("packets", frame.packets)
              .Arg("bytes", static_cast<std::int64_t>(frame.bytes)));
      // A frame is followed when another of the same length begins exactly at its end: one at
      // 10,000 of length 1,250 needs one at 11,250. Otherwise the counter would hold the last load
      // across the gap. The search stops at the first later begin, so it relies on frames in order
      // of begin.
      const std::int64_t over = frame.begin + frame.length;
      bool followed = false;
      for (std::size_t j = i + 1; j < frames.size() && frames[j].begin <= over; ++j)
        followed |= frames[j].begin == over && frames[j].length == frame.length;
      if (!followed)
        Add(Event('C', name).Time(over).Arg("packets", 0).Arg("bytes", 0));
    }
  }

  static std::string FrameCounter(const TimelineFrame& frame) {
    // A full-speed frame lasts 1 ms, or 10,000 units of 100 ns; a high-speed microframe lasts 125
    // µs, or 1,250.
    return frame.length < 10'000 ? "bus microframes (high speed)" : "bus frames (full speed)";
  }

  void Power() {
    for (const TimelinePower& change : timeline_.PowerChanges()) {
      // The value 1 is S0 or D0: the counter shows the number of the state.
      const std::int64_t level = change.state - 1;
      if (change.kind == TimelinePowerKind::System) {
        Add(Event('C', "system power state").Time(change.time).Arg("S", level));
        continue;
      }
      const std::string whose = "device #" + std::to_string(change.device);
      // The reported and the bus state get separate counters, so a time when the two disagree
      // stays visible.
      const char* source = change.kind == TimelinePowerKind::DeviceReported
                               ? " power state (reported)" : " power state (bus)";
      Add(Event('C', whose + source).Time(change.time).Arg("D", level));
    }
  }

  void Counters() {
    for (const TimelineCounter& counter : timeline_.Counters())
      for (const TimelineSample& sample : counter.samples)
        Add(Event('C', counter.name).Time(sample.time).Arg("value", sample.value));
  }

  void Marks() {
    for (const TimelineMark& mark : timeline_.Marks()) {
      Event event('i', mark.title);
      // Scope "g" makes the mark global, so it is not tied to the track given here.
      event.Field("s", "\"g\"").Time(mark.time).Track(0);
      event.Text("context", mark.context).Text("report", mark.detail);
      Add(event);
    }
  }

  const Timeline& timeline_;
  std::map<std::uint32_t, std::string> names_;
  std::string events_;
};

} // namespace

// The Writer serves one call: File appends to its event text, so a second File on the same object
// would repeat the events.
std::string TimelineJson(const Timeline& timeline) { return Writer(timeline).File(); }

} // namespace tk::session

// The session's timeline as Perfetto and chrome://tracing read it: the file is JSON in the
// trace-event format, the routines of each context nest, every request that begins ends and
// every flow that starts finishes, and each time is the virtual time at which the kernel's
// trace saw the same thing happen on the same context. The counters add up to what the run
// did: the bus frames carry the bytes the summary counts, and the driver's I/O count rests at
// its bias of 1 between requests and ends at 0 once the removal dropped it.
#include <algorithm>
#include <cstdio>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "tests/scenarios/support/json_value.h"
#include "tests/support/seeds.h"
#include "tools/session_script.h"

namespace {

using tk::session::RunSession;
using tk::session::SessionOptions;
using tk::test::JsonValue;

// 100 ns units from a trace-event "ts" (microseconds with one decimal at most).
std::int64_t Units(const JsonValue& value) {
  const std::string& text = value.text;
  const std::size_t point = text.find('.');
  const std::int64_t whole = std::stoll(text.substr(0, point));
  if (point == std::string::npos)
    return whole * 10;
  EXPECT_EQ(text.size(), point + 2) << "more precision than the clock has: " << text;
  return whole * 10 + (text[point + 1] - '0');
}

std::int64_t Integer(const JsonValue& event, const char* arg) {
  const JsonValue* args = event.Find("args");
  const JsonValue* value = args != nullptr ? args->Find(arg) : nullptr;
  return value != nullptr && value->type == JsonValue::Type::Number ? std::stoll(value->text) : -1;
}

std::string Read(const std::string& path) {
  std::string text;
  if (std::FILE* file = std::fopen(path.c_str(), "rb")) {
    char chunk[1 << 16];
    while (std::size_t read = std::fread(chunk, 1, sizeof chunk, file))
      text.append(chunk, read);
    std::fclose(file);
  }
  return text;
}

// The kernel trace's lines, as (virtual time, context, text): "1.3750 ms dpc:   usb: ...".
struct TraceLine {
  std::int64_t time;
  std::string context;
  std::string text;
};

std::vector<TraceLine> TraceLines(const std::string& output) {
  const std::regex line(R"(^ *(\d+)\.(\d{4}) ms ([^:]+):   (.*)$)");
  std::vector<TraceLine> lines;
  std::istringstream stream(output.substr(output.find("kernel trace,")));
  for (std::string text; std::getline(stream, text);) {
    std::smatch match;
    if (std::regex_match(text, match, line))
      lines.push_back({std::stoll(match[1]) * 10'000 + std::stoll(match[2]), match[3], match[4]});
  }
  return lines;
}

class SessionTimeline : public ::testing::Test {
protected:
  void SetUp() override {
    SessionOptions options;
    options.seed = 5;
    options.trace = true;
    // A file of the seed's own, since a sweep runs this program on several seeds at once.
    options.timeline = std::string(TK_BINARY_DIR) + "/session_timeline-seed-" +
                       std::to_string(support::TheSeed()) + ".json";
    options.driverImage = TK_DRIVER_IMAGE;
    result_ = RunSession(options);
    ASSERT_TRUE(result_.Passed()) << result_.output;
    std::string error;
    std::optional<JsonValue> file = tk::test::ParseJson(Read(options.timeline), error);
    ASSERT_TRUE(file) << error;
    const JsonValue* events = file->Find("traceEvents");
    ASSERT_TRUE(events != nullptr && events->type == JsonValue::Type::Array);
    events_ = events->items;
    for (const JsonValue& event : events_) {
      ASSERT_EQ(event.type, JsonValue::Type::Object);
      ASSERT_EQ(event.String("ph").size(), 1u);
      ASSERT_TRUE(event.Has("name") && event.Has("pid"));
      if (event.String("ph") != "M") {
        ASSERT_TRUE(event.Has("ts")) << event.String("name");
      }
      if (event.String("name") == "thread_name")
        tracks_[std::stoul(event.Find("tid")->text)] = event.Find("args")->String("name");
    }
    trace_ = TraceLines(result_.output);
  }

  std::vector<const JsonValue*> Phase(char phase) const {
    std::vector<const JsonValue*> found;
    for (const JsonValue& event : events_)
      if (event.String("ph") == std::string(1, phase))
        found.push_back(&event);
    return found;
  }

  std::string TrackOf(const JsonValue& event) const {
    auto found = tracks_.find(std::stoul(event.Find("tid")->text));
    return found == tracks_.end() ? std::string("no track") : found->second;
  }

  // A trace line at the event's time, on its track, that starts with `text` and holds `also`.
  bool Traced(const JsonValue& event, const std::string& text, const std::string& also = {}) const {
    const std::int64_t time = Units(*event.Find("ts"));
    const std::string track = TrackOf(event);
    return std::any_of(trace_.begin(), trace_.end(), [&](const TraceLine& line) {
      return line.time == time && line.context == track && line.text.starts_with(text) &&
             line.text.find(also) != std::string::npos;
    });
  }

  tk::session::SessionResult result_;
  std::vector<JsonValue> events_;
  std::map<unsigned long, std::string> tracks_;
  std::vector<TraceLine> trace_;
};

TEST_F(SessionTimeline, EveryBeginEndsAndTheRoutinesOfAContextNest) {
  // Async slices and flows: one end for each begin, of the same category and id, not before it.
  for (const auto& [open, close] : {std::pair{'b', 'e'}, std::pair{'s', 'f'}}) {
    std::map<std::pair<std::string, std::string>, std::int64_t> begun;
    for (const JsonValue* event : Phase(open)) {
      const auto key = std::pair{event->String("cat"), event->Find("id")->text};
      EXPECT_TRUE(begun.emplace(key, Units(*event->Find("ts"))).second) << key.second;
    }
    ASSERT_FALSE(begun.empty()) << open;
    for (const JsonValue* event : Phase(close)) {
      auto found = begun.find({event->String("cat"), event->Find("id")->text});
      ASSERT_NE(found, begun.end()) << close << " without " << open << ": " << event->String("name");
      EXPECT_LE(found->second, Units(*event->Find("ts")));
      begun.erase(found);
    }
    EXPECT_TRUE(begun.empty()) << begun.size() << " never ended";
  }

  // Complete slices on one track, in the order they began: one at depth d lies inside the
  // last one at depth d - 1, which is still under way when it begins.
  std::map<std::string, std::vector<std::int64_t>> ends;
  for (const JsonValue* event : Phase('X')) {
    const std::int64_t begin = Units(*event->Find("ts"));
    const std::int64_t end = begin + Units(*event->Find("dur"));
    const std::int64_t depth = Integer(*event, "depth");
    std::vector<std::int64_t>& open = ends[event->Find("tid")->text];
    ASSERT_GE(depth, 0);
    ASSERT_LE(static_cast<std::size_t>(depth), open.size()) << event->String("name");
    open.resize(static_cast<std::size_t>(depth));
    if (depth > 0) {
      EXPECT_LE(begin, open.back()) << event->String("name");
      EXPECT_LE(end, open.back()) << event->String("name");
    }
    open.push_back(end);
    EXPECT_FALSE(event->Find("args")->Has("unfinished"));
  }
  EXPECT_GE(ends.size(), 2u);
}

TEST_F(SessionTimeline, TimesAreTheVirtualTimesTheTraceShows) {
  std::size_t transfers = 0, requests = 0;
  std::map<std::string, const JsonValue*> begins;
  for (const JsonValue* event : Phase('b'))
    begins[event->String("cat") + event->Find("id")->text] = event;
  for (const JsonValue* end : Phase('e')) {
    const JsonValue& begin = *begins.at(end->String("cat") + end->Find("id")->text);
    if (begin.String("cat") == "bus transfer") {
      const std::string id = std::to_string(Integer(begin, "bus transfer"));
      ++transfers;
      EXPECT_TRUE(Traced(*end, "usb: port " + std::to_string(Integer(begin, "port")) +
                                   " completes bus transfer #" + id + " with"))
          << "bus transfer #" << id;
      continue;
    }
    const std::string id = std::to_string(Integer(begin, "request"));
    ++requests;
    // The dispatch line names the request as the slice does.
    EXPECT_TRUE(Traced(begin, "request #" + id + " (" + begin.String("name"),
                       ") to device #" + std::to_string(Integer(begin, "device")) + ", location"))
        << "request #" << id << " " << begin.String("name");
    EXPECT_TRUE(Traced(*end, "request #" + id + " completes at location")) << "request #" << id;
  }
  EXPECT_GT(transfers, 20u);
  EXPECT_GT(requests, 50u);
}

TEST_F(SessionTimeline, CountersAddUpToWhatTheRunDid) {
  // The reads and writes, each one request from its dispatch to its completion however many
  // bus transfers it took, with the bytes the session moved (65536, 8193, 1 and 0, and 8193
  // once the system has resumed).
  std::multiset<std::int64_t> read, written;
  std::map<std::string, std::string> names;
  for (const JsonValue* event : Phase('b'))
    names[event->Find("id")->text] = event->String("name");
  for (const JsonValue* event : Phase('e')) {
    const std::string& name = names[event->Find("id")->text];
    if (name == "IRP_MJ_READ" && event->Find("args")->String("status") == "STATUS_SUCCESS")
      read.insert(Integer(*event, "bytes"));
    if (name == "IRP_MJ_WRITE" && event->Find("args")->String("status") == "STATUS_SUCCESS")
      written.insert(Integer(*event, "bytes"));
  }
  const std::multiset<std::int64_t> sizes = {65536, 8193, 1, 0, 8193};
  EXPECT_EQ(read, sizes);
  EXPECT_EQ(written, sizes);

  // The frames carry every byte the bus moved, as the summary counts them.
  std::int64_t frameBytes = 0;
  std::set<std::string> ioCounts;
  std::map<std::string, std::vector<std::int64_t>> values;
  for (const JsonValue* event : Phase('C')) {
    const std::string name = event->String("name");
    if (name.starts_with("bus "))
      frameBytes += Integer(*event, "bytes");
    if (name.starts_with("I/O count"))
      values[name].push_back(Integer(*event, "value"));
  }
  std::smatch bus;
  ASSERT_TRUE(std::regex_search(result_.output, bus, std::regex(R"(bus: \d+ packets, (\d+) bytes)")));
  EXPECT_EQ(frameBytes, std::stoll(bus[1]));

  // The driver's count, one per device (the session plugs in two): the bias of 1 first, never
  // below 1 while the device works, 0 at the very end.
  ASSERT_EQ(values.size(), 2u);
  for (const auto& [name, samples] : values) {
    ASSERT_GE(samples.size(), 3u) << name;
    EXPECT_EQ(samples.front(), 1) << name;
    EXPECT_EQ(samples.back(), 0) << name;
    EXPECT_TRUE(std::all_of(samples.begin(), samples.end() - 1, [](std::int64_t v) { return v >= 1; }))
        << name;
    EXPECT_GT(*std::max_element(samples.begin(), samples.end()), 1) << name;
  }
}

// The power states as counters, each change when the step that made it shows it: the system
// sleeps in S3 and resumes in S0; the device, in D0 since the driver created it, is reported in
// D2 (what its capabilities give S3) before the bus suspends its port, and back in D0 once the
// port has resumed. The second device, plugged after the wake, only ever reports D0.
TEST_F(SessionTimeline, PowerStatesFollowTheSleepAndTheResume) {
  using Changes = std::vector<std::pair<std::int64_t, std::int64_t>>;
  Changes system;
  std::map<std::string, Changes> reported, bus;
  for (const JsonValue* event : Phase('C')) {
    const std::string name = event->String("name");
    const std::int64_t time = Units(*event->Find("ts"));
    if (name == "system power state")
      system.push_back({time, Integer(*event, "S")});
    else if (name.ends_with(" power state (reported)"))
      reported[name].push_back({time, Integer(*event, "D")});
    else if (name.ends_with(" power state (bus)"))
      bus[name].push_back({time, Integer(*event, "D")});
  }
  using States = std::vector<std::int64_t>;
  const auto states = [](const Changes& changes) {
    States values;
    for (const auto& [time, value] : changes)
      values.push_back(value);
    return values;
  };
  std::multiset<States> reports;
  const Changes* slept = nullptr;
  for (const auto& [name, changes] : reported) {
    reports.insert(states(changes));
    if (changes.size() > 1)
      slept = &changes;
  }
  EXPECT_EQ(states(system), (States{3, 0}));
  EXPECT_EQ(reports, (std::multiset<States>{{0, 2, 0}, {0}}));
  ASSERT_EQ(bus.size(), 1u);
  EXPECT_EQ(states(bus.begin()->second), (States{2, 0}));
  if (::testing::Test::HasFailure())
    return;

  const auto stepTime = [&](const std::string& request) {
    std::smatch match;
    EXPECT_TRUE(std::regex_search(result_.output, match,
                                  std::regex("\\n *(\\d+)\\.(\\d{4}) ms  " + request + " ")))
        << request;
    return match.empty() ? -1 : std::stoll(match[1]) * 10'000 + std::stoll(match[2]);
  };
  const std::int64_t sleepStep = stepTime("power manager: sleep in S3");
  const std::int64_t resumeStep = stepTime("power manager: resume in S0");
  const Changes& port = bus.begin()->second;
  EXPECT_LE(system[0].first, (*slept)[1].first);
  EXPECT_LE((*slept)[1].first, port[0].first) << "a power-down is reported before the bus suspends the port";
  EXPECT_LE(port[0].first, sleepStep);
  EXPECT_LT(sleepStep, port[1].first);
  EXPECT_LE(port[1].first, (*slept)[2].first) << "a power-up is reported once the port has resumed";
  EXPECT_LE((*slept)[2].first, system[1].first);
  EXPECT_LE(system[1].first, resumeStep);
}

} // namespace

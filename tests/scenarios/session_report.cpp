// The session's report as a person's browser shows it: headless Chromium opens the page from
// its file, and the page must load with no console message and no request to the network, its
// screenshot must show a page rather than a blank, it must hold a mark and a row for every step
// of the run, and a run with a fault planted in it must be marked where the fault happened.
// Chromium is a package the bootstrap installs: where it is missing the test says so and is
// skipped, except under CI, where it fails.
#include <unistd.h>

#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/ke/services.h"
#include "platform/ke/virtual_time.h"
#include "platform/machine/machine.h"
#include "platform/verifier/bugcheck.h"
#include "tests/scenarios/support/json_value.h"
#include "tests/support/seeds.h"
#include "tests/support/wait_for.h"
#include "tools/session_script.h"
#include "wdm/wdm.h"

namespace {

using tk::session::RunSession;
using tk::session::SessionOptions;
using tk::session::SessionResult;

// When the planted faults strike, well inside the session's data steps.
constexpr std::int64_t kPlantedAt = 4 * tk::kMillisecond;
constexpr ULONG kPlantedTag = 0x746E6C50; // "Plnt"

std::string ReadFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// Where a test writes its pages and the browser's files: a folder of the seed's own, since a
// sweep runs this program on several seeds at once.
std::string Output(const std::string& name) {
  const std::filesystem::path folder = std::filesystem::path(TK_BINARY_DIR) / "session_report" /
                                       ("seed-" + std::to_string(support::TheSeed()));
  std::filesystem::create_directories(folder);
  return (folder / name).string();
}

// What the browser made of a page.
struct Rendered {
  std::string dom;
  // The page's console messages, as Chromium logs them.
  std::vector<std::string> console;
  // The URLs the page asked of the network.
  std::vector<std::string> requests;
  // The screenshot's pixels, RGBA, row by row.
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;
};

std::uint32_t BigEndian(const std::string& bytes, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[at])) << 24 |
         static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[at + 1])) << 16 |
         static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[at + 2])) << 8 |
         static_cast<std::uint8_t>(bytes[at + 3]);
}

int Paeth(int a, int b, int c) {
  const int p = a + b - c;
  const int pa = std::abs(p - a);
  const int pb = std::abs(p - b);
  const int pc = std::abs(p - c);
  return pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
}

// Chromium's screenshot: an 8-bit RGB or RGBA PNG, its scanlines unfiltered into RGBA pixels.
// Anything else fails the test.
void DecodePng(const std::string& png, Rendered& rendered) {
  ASSERT_GT(png.size(), 33u) << "no screenshot";
  ASSERT_EQ(png.compare(0, 8, "\x89PNG\r\n\x1a\n"), 0) << "the screenshot is no PNG";
  std::string compressed;
  int channels = 0;
  for (std::size_t at = 8; at + 8 <= png.size();) {
    const std::uint32_t length = BigEndian(png, at);
    const std::string type = png.substr(at + 4, 4);
    const std::size_t data = at + 8;
    ASSERT_LE(data + length, png.size());
    if (type == "IHDR") {
      rendered.width = static_cast<int>(BigEndian(png, data));
      rendered.height = static_cast<int>(BigEndian(png, data + 4));
      ASSERT_EQ(png[data + 8], 8) << "bit depth";
      ASSERT_TRUE(png[data + 9] == 2 || png[data + 9] == 6) << "colour type";
      ASSERT_EQ(png[data + 12], 0) << "interlaced";
      ASSERT_TRUE(rendered.width > 0 && rendered.width <= 8192 && rendered.height > 0 &&
                  rendered.height <= 8192)
          << rendered.width << "x" << rendered.height;
      channels = png[data + 9] == 6 ? 4 : 3;
    } else if (type == "IDAT") {
      compressed += png.substr(data, length);
    }
    at = data + length + 4;
  }
  ASSERT_NE(channels, 0) << "no IHDR";
  const std::size_t stride = static_cast<std::size_t>(rendered.width) * channels;
  std::vector<std::uint8_t> raw((stride + 1) * rendered.height);
  uLongf size = raw.size();
  ASSERT_EQ(uncompress(raw.data(), &size, reinterpret_cast<const Bytef*>(compressed.data()),
                       compressed.size()),
            Z_OK);
  ASSERT_EQ(size, raw.size());
  std::vector<std::uint8_t> previous(stride, 0);
  std::vector<std::uint8_t> line(stride);
  for (int y = 0; y < rendered.height; ++y) {
    const std::uint8_t* row = &raw[y * (stride + 1)];
    for (std::size_t i = 0; i < stride; ++i) {
      const int a = i >= static_cast<std::size_t>(channels) ? line[i - channels] : 0;
      const int b = previous[i];
      const int c = i >= static_cast<std::size_t>(channels) ? previous[i - channels] : 0;
      const int predictors[] = {0, a, b, (a + b) / 2, Paeth(a, b, c)};
      ASSERT_LE(row[0], 4) << "filter type";
      line[i] = static_cast<std::uint8_t>(row[1 + i] + predictors[row[0]]);
    }
    for (int x = 0; x < rendered.width; ++x) {
      for (int k = 0; k < 3; ++k)
        rendered.pixels.push_back(line[x * channels + k]);
      rendered.pixels.push_back(channels == 4 ? line[x * channels + 3] : 255);
    }
    previous = line;
  }
}

// Chromium's net log has one event a line; a request the page made starts a URL request job
// with the page as its initiator, where the browser's own requests have none.
std::vector<std::string> PageRequests(const std::string& netLog) {
  std::smatch match;
  if (!std::regex_search(netLog, match, std::regex("\"URL_REQUEST_START_JOB\":([0-9]+)")))
    return {"the net log names no URL request job"};
  const std::string ending = ",\"type\":" + match[1].str() + "}";
  const std::regex url("\"url\":\"([^\"]*)\"");
  std::vector<std::string> requests;
  std::istringstream lines(netLog);
  for (std::string line; std::getline(lines, line);) {
    if (line.find(ending) == std::string::npos || line.find("\"initiator\":\"not an origin\"") != std::string::npos)
      continue;
    if (std::regex_search(line, match, url))
      requests.push_back(match[1]);
  }
  return requests;
}

bool HasChromium() { return std::system("chromium --version >/dev/null 2>&1") == 0; }

class SessionReport : public ::testing::Test {
protected:
  void SetUp() override {
    if (HasChromium())
      return;
    const char* ci = std::getenv("CI");
    if (ci != nullptr && std::string(ci) == "true")
      FAIL() << "chromium is missing: scripts/bootstrap installs it";
    GTEST_SKIP() << "chromium is not installed (scripts/bootstrap installs it): the report "
                    "is not rendered here";
  }

  static SessionOptions Options(const std::string& report) {
    SessionOptions options;
    options.seed = support::TheSeed();
    options.report = Output(report);
    options.driverImage = TK_DRIVER_IMAGE;
    return options;
  }

  // Opens the file in headless Chromium, which writes the DOM once the page's script has run and
  // a screenshot, with the console and the network logged.
  static Rendered Render(const std::string& page) {
    Rendered rendered;
    const std::string base = page + ".chromium";
    const std::string command =
        "timeout 300 chromium --headless --no-sandbox --disable-gpu --no-first-run "
        "--user-data-dir='" + base + ".profile' --disable-background-networking "
        "--disable-component-update --disable-sync --disable-extensions "
        "--host-resolver-rules='MAP * ~NOTFOUND' --window-size=1400,1000 --enable-logging=stderr "
        "--log-net-log='" + base + ".netlog.json' --screenshot='" + base + ".png' --dump-dom "
        "'file://" + page + "' >'" + base + ".dom' 2>'" + base + ".log'";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    rendered.dom = ReadFile(base + ".dom");
    std::istringstream log(ReadFile(base + ".log"));
    for (std::string line; std::getline(log, line);) {
      if (line.find(":CONSOLE") != std::string::npos)
        rendered.console.push_back(line);
    }
    rendered.requests = PageRequests(ReadFile(base + ".netlog.json"));
    DecodePng(ReadFile(base + ".png"), rendered);
    return rendered;
  }
};

std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t count = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
    ++count;
  return count;
}

// The page's own elements of a kind, each as its opening tag.
std::vector<std::string> Tags(const std::string& dom, const std::string& classes) {
  std::vector<std::string> tags;
  const std::regex tag("<[a-z]+ [^>]*class=\"" + classes + "\"[^>]*>");
  for (auto it = std::sregex_iterator(dom.begin(), dom.end(), tag); it != std::sregex_iterator(); ++it)
    tags.push_back(it->str());
  return tags;
}

std::size_t Matches(const std::string& text, const std::string& pattern) {
  const std::regex expression(pattern);
  return static_cast<std::size_t>(std::distance(
      std::sregex_iterator(text.begin(), text.end(), expression), std::sregex_iterator()));
}

// The numbers wherever `pattern`, whose one group is the number, matches.
std::set<std::string> Numbers(const std::string& text, const std::string& pattern) {
  std::set<std::string> numbers;
  const std::regex number(pattern);
  for (auto it = std::sregex_iterator(text.begin(), text.end(), number); it != std::sregex_iterator(); ++it)
    numbers.insert((*it)[1]);
  return numbers;
}

// The timeline file's events of a phase and category.
std::size_t Events(const tk::test::JsonValue& file, const std::string& phase,
                   const std::set<std::string>& categories) {
  std::size_t count = 0;
  const tk::test::JsonValue* events = file.Find("traceEvents");
  for (const tk::test::JsonValue& event : events != nullptr ? events->items : file.items)
    count += event.String("ph") == phase && categories.count(event.String("cat")) != 0;
  return count;
}

std::string Attribute(const std::string& tag, const std::string& name) {
  std::smatch match;
  if (!std::regex_search(tag, match, std::regex(" " + name + "=\"([^\"]*)\"")))
    return {};
  return match[1];
}

// The harness must see what it looks for: a page that logs to the console and asks the
// network for an image shows both.
TEST_F(SessionReport, TheBrowserShowsAPagesConsoleAndRequests) {
  const std::string page = Output("session_report_control.html");
  std::ofstream(page) << "<!DOCTYPE html><html><body><p>control</p>"
                         "<img src=\"http://control.invalid/x.png\">"
                         "<script>console.error('control');</script></body></html>\n";
  Rendered rendered = Render(page);
  EXPECT_EQ(rendered.console.size(), 1u);
  EXPECT_EQ(rendered.requests, std::vector<std::string>{"http://control.invalid/x.png"});
}

TEST_F(SessionReport, AWholeSessionsReportLoadsOnItsOwnAndShowsEveryStep) {
  SessionOptions options = Options("session_report.html");
  // The same run written as a timeline file and traced, for what the page must draw.
  options.timeline = Output("session_report.json");
  options.trace = true;
  SessionResult result = RunSession(options);
  ASSERT_TRUE(result.Passed()) << result.output;
  const std::string page = ReadFile(options.report);
  // Nothing outside the page: no script, style, font or image by reference.
  EXPECT_FALSE(std::regex_search(page, std::regex("(src|href)=\"(?!#)|url\\((?!#)|@import")))
      << "the page refers to something outside itself";

  Rendered rendered = Render(options.report);
  EXPECT_TRUE(rendered.console.empty()) << rendered.console.front();
  EXPECT_TRUE(rendered.requests.empty()) << rendered.requests.front();

  // A page, not a blank: most pixels are the background, and enough are not.
  ASSERT_GT(rendered.width * rendered.height, 0);
  std::map<std::uint32_t, std::size_t> colours;
  for (std::size_t i = 0; i + 3 < rendered.pixels.size(); i += 4)
    ++colours[static_cast<std::uint32_t>(rendered.pixels[i]) << 16 | rendered.pixels[i + 1] << 8 |
              rendered.pixels[i + 2]];
  std::size_t background = 0;
  for (const auto& [colour, count] : colours)
    background = std::max(background, count);
  const std::size_t pixels = rendered.pixels.size() / 4;
  EXPECT_GT(colours.size(), 16u);
  EXPECT_GT(pixels - background, pixels / 50) << "the screenshot is all but blank";

  // Every step before the report's own: a mark on the timeline and a row, each row linking to
  // its mark; the run passed, so nothing is marked as failed and no trace is shown.
  const std::size_t steps = result.record.size() - 1;
  const std::vector<std::string> marks = Tags(rendered.dom, "mark step");
  EXPECT_EQ(marks.size(), steps);
  EXPECT_EQ(Count(rendered.dom, "<a href=\"#step-"), steps);
  EXPECT_EQ(Attribute(marks.back(), "data-t"), std::to_string(result.record[steps - 1].time));
  EXPECT_EQ(Count(rendered.dom, "class=\"mark failure"), 0u);
  EXPECT_EQ(Count(rendered.dom, "id=\"trace\""), 0u);
  EXPECT_NE(rendered.dom.find("<p id=\"outcome\" class=\"passed\">"), std::string::npos);
  EXPECT_NE(rendered.dom.find("make demo ARGS=\"--seed " + std::to_string(options.seed) +
                              " --kernel xp --speed high --device default\""),
            std::string::npos);
  EXPECT_NE(rendered.dom.find("endpoint 0x83 (3 IN): interrupt, max packet 16"), std::string::npos);

  // One bar per request of the run: as many as the run's timeline file holds, one for each
  // request the kernel's trace shows dispatched and each transfer it shows queued on the bus,
  // and a link for each transfer that carries a request's URB.
  std::string error;
  const std::optional<tk::test::JsonValue> timeline = tk::test::ParseJson(ReadFile(options.timeline), error);
  ASSERT_TRUE(timeline) << error;
  const std::set<std::string> kinds = {"request", "bus transfer"};
  const std::vector<std::string> bars = [&] {
    std::vector<std::string> found;
    const std::regex bar("<rect class=\"bar request [^\"]*\"[^>]* data-request=\"([^\"]*)\"");
    for (auto it = std::sregex_iterator(rendered.dom.begin(), rendered.dom.end(), bar);
         it != std::sregex_iterator(); ++it)
      found.push_back((*it)[1]);
    return found;
  }();
  EXPECT_EQ(bars.size(), Events(*timeline, "b", kinds));
  std::string ids;
  for (const std::string& bar : bars)
    ids += "\n" + bar;
  EXPECT_EQ(Numbers(ids, "\nrequest #([0-9]+)"), Numbers(result.output, "request #([0-9]+) \\([^\n]*\\) to device"));
  EXPECT_EQ(Numbers(ids, "\nbus transfer #([0-9]+)"),
            Numbers(result.output, "bus transfer #([0-9]+) queued"));
  EXPECT_GT(Numbers(ids, "\nbus transfer #([0-9]+)").size(), 0u);
  EXPECT_EQ(Count(rendered.dom, "<line class=\"link\""), Events(*timeline, "s", {"urb"}));
  // And under each context's requests, a bar for each routine it ran (the legend's swatches
  // have no time).
  EXPECT_EQ(Matches(rendered.dom, "<rect class=\"bar routine [^\"]*\" data-t0="),
            Events(*timeline, "X", {"dispatch", "completion", "dpc", "work item"}));
}

// A context of the test's own breaks a rule at a known virtual time while the session runs:
// the report says the run failed, marks the failure at its time on the timeline with its
// report, and shows the trace lines before it.
struct PlantedFault {
  const char* what;
  std::function<void()> body;
  const char* classes;
  // The bug check's code; none for a leak, which the teardown finds at the run's end.
  std::optional<std::uint32_t> bugCheck;
};

TEST_F(SessionReport, APlantedFaultIsMarkedWhereItHappened) {
  const PlantedFault faults[] = {
      {"paged pool at DISPATCH_LEVEL",
       [] {
         support::WaitFor(kPlantedAt);
         KIRQL old;
         KeRaiseIrql(DISPATCH_LEVEL, &old);
         ExAllocatePoolWithTag(PagedPool, 16, kPlantedTag);
       },
       "mark failure bugcheck", tk::bugcheck::kDriverVerifierDetectedViolation},
      {"a block never freed",
       [] {
         support::WaitFor(kPlantedAt);
         ExAllocatePoolWithTag(NonPagedPool, 16, kPlantedTag);
       },
       "mark failure leak", std::nullopt},
  };
  for (const PlantedFault& fault : faults) {
    SCOPED_TRACE(fault.what);
    SessionOptions options =
        Options("session_report_planted_" + std::to_string(&fault - faults) + ".html");
    options.prepareMachine = [&](tk::Machine& machine) { machine.Spawn("planted", fault.body); };
    SessionResult result = RunSession(options);
    ASSERT_FALSE(result.Passed()) << result.output;
    Rendered rendered = Render(options.report);
    EXPECT_TRUE(rendered.console.empty()) << rendered.console.front();
    EXPECT_NE(rendered.dom.find("<p id=\"outcome\" class=\"failed\">"), std::string::npos);

    const std::vector<std::string> marks = Tags(rendered.dom, fault.classes);
    ASSERT_EQ(marks.size(), 1u) << rendered.dom;
    const std::int64_t at = std::stoll(Attribute(marks.front(), "data-t"));
    if (fault.bugCheck) {
      ASSERT_EQ(result.run.bugCheck.code, *fault.bugCheck) << result.run.Describe();
      EXPECT_EQ(at, result.run.bugCheck.time);
      EXPECT_EQ(at, kPlantedAt);
      EXPECT_NE(rendered.dom.find("bug check 0xC4 at " + tk::MillisecondsText(at)),
                std::string::npos);
      EXPECT_NE(rendered.dom.find(" in planted: "), std::string::npos);
    } else {
      EXPECT_EQ(at, std::stoll(Attribute(Tags(rendered.dom, "mark step").back(), "data-t")));
      EXPECT_NE(Attribute(marks.front(), "data-detail").find("'Plnt'"), std::string::npos)
          << marks.front();
    }
    // The step that saw the failure stands out, and the trace before it is beside the timeline.
    EXPECT_EQ(Count(rendered.dom, "<tr class=\"differs\">"), result.differing);
    EXPECT_NE(rendered.dom.find("<aside id=\"trace\">"), std::string::npos);
  }
}

} // namespace

// The kernel trace cut down to the topics a user asks for: each topic keeps the lines that
// speak of it (a request's lines by what the request is for) and none of another's, the
// topics together keep every line, and the runner says how many lines it kept of how many.
#include <algorithm>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/scenarios/support/traced_session.h"
#include "tools/session_script.h"
#include "tools/trace_filter.h"

namespace {

using tk::session::FilterTrace;
using tk::session::ParseTraceTopics;
using tk::session::TraceTopics;

struct TopicCase {
  const char* topics;
  // Texts some kept line holds, and texts no kept line holds.
  std::vector<std::string> kept;
  std::vector<std::string> dropped;
};

std::vector<std::string> Lines(const std::string& output) {
  std::vector<std::string> lines;
  std::istringstream stream(output.substr(output.find('\n', output.find("kernel trace,")) + 1));
  for (std::string line; std::getline(stream, line);)
    lines.push_back(line);
  return lines;
}

class SessionTraceFilter : public ::testing::TestWithParam<TopicCase> {
protected:
  static void SetUpTestSuite() {
    const auto result = tk::test::RunTracedSession(5);
    ASSERT_TRUE(result.Passed()) << result.output;
    trace_ = new std::vector<std::string>(Lines(result.output));
  }
  static void TearDownTestSuite() { delete trace_; }

  static bool Holds(const std::vector<std::string>& lines, const std::string& text) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& line) { return line.find(text) != std::string::npos; });
  }

  static inline std::vector<std::string>* trace_ = nullptr;
};

TEST_P(SessionTraceFilter, KeepsTheLinesOfItsTopicsAndNoOthers) {
  const TopicCase& c = GetParam();
  const std::optional<TraceTopics> topics = ParseTraceTopics(c.topics);
  ASSERT_TRUE(topics);
  const std::vector<std::string> kept = FilterTrace(*trace_, *topics);
  ASSERT_FALSE(kept.empty());
  EXPECT_LT(kept.size(), trace_->size());
  // Lines of the trace, in its order.
  auto at = trace_->begin();
  for (const std::string& line : kept) {
    at = std::find(at, trace_->end(), line);
    ASSERT_NE(at, trace_->end()) << "not in the trace's order: " << line;
    ++at;
  }
  for (const std::string& text : c.kept)
    EXPECT_TRUE(Holds(kept, text)) << c.topics << " lost: " << text;
  for (const std::string& text : c.dropped)
    EXPECT_FALSE(Holds(kept, text)) << c.topics << " kept: " << text;
}

INSTANTIATE_TEST_SUITE_P(
    Topics, SessionTraceFilter,
    ::testing::Values(
        TopicCase{"usb",
                  {"usb: port 1 GET_DESCRIPTOR(DEVICE, 0) wLength 18",
                   "(IRP_MJ_INTERNAL_DEVICE_CONTROL IOCTL_INTERNAL_USB_SUBMIT_URB (0x00220003))",
                   "usb: bus transfer #1 finished", "USBD_CreateConfigurationRequestEx"},
                  // A read is sent on to the bus as a URB's request: it is usb's too, a create not.
                  {"IRP_MJ_PNP", "(IRP_MJ_CREATE)", "KfAcquireSpinLock", "PnP manager"}},
        TopicCase{"pnp",
                  {"(IRP_MJ_PNP IRP_MN_START_DEVICE)", "PnP manager: IRP_MN_START_DEVICE",
                   "IoAttachDeviceToDeviceStack", "device interface of device #1 enabled"},
                  {"usb: port", "(IRP_MJ_READ)", "KfAcquireSpinLock", "WmiSystemControl"}},
        TopicCase{"power", {"PoSetPowerState: device #2 reports D0"}, {"IRP_MJ_PNP", "usb: port"}},
        TopicCase{"io",
                  {"(IRP_MJ_READ)", "(IRP_MJ_DEVICE_CONTROL IOCTL_RESET_PIPE", "MDL #", "IofCallDriver"},
                  {"usb: port", "IRP_MJ_PNP", "KfAcquireSpinLock", "WmiCompleteRequest"}},
        TopicCase{"wmi",
                  {"(IRP_MJ_SYSTEM_CONTROL IRP_MN_REGINFO)", "WmiCompleteRequest",
                   "IoWMIRegistrationControl"},
                  {"IRP_MJ_PNP", "(IRP_MJ_READ)", "usb: port"}},
        TopicCase{"kernel", {"KfAcquireSpinLock", "spin lock #", "dpc #", "(switched in)"},
                  {"(IRP_MJ_READ)", "usb: port", "PnP manager", "ExAllocatePoolWithTag"}},
        TopicCase{"pool", {"ExAllocatePoolWithTag", "of non-paged pool, tag 'Tolk'", "ExFreePool"},
                  {"(IRP_MJ_READ)", "KfAcquireSpinLock"}},
        TopicCase{"usb,pnp",
                  {"usb: port 1 GET_DESCRIPTOR(DEVICE, 0)", "(IRP_MJ_PNP IRP_MN_START_DEVICE)"},
                  {"(IRP_MJ_CREATE)", "KfAcquireSpinLock"}}),
    [](const ::testing::TestParamInfo<TopicCase>& info) {
      std::string name = info.param.topics;
      std::replace(name.begin(), name.end(), ',', '_');
      return name;
    });

// Every line belongs to some topic: all of them together keep the whole trace.
TEST_F(SessionTraceFilter, TheTopicsTogetherKeepEveryLine) {
  const std::optional<TraceTopics> all = ParseTraceTopics("pnp,power,usb,io,wmi,kernel,pool");
  ASSERT_TRUE(all);
  EXPECT_EQ(FilterTrace(*trace_, *all), *trace_);
}

// A request's every line goes with it: the lines of a URB's request in usb, whatever they
// say; a read, which the driver sends on to the bus, in io and in usb.
TEST_F(SessionTraceFilter, ARequestsLinesFollowWhatTheRequestIsFor) {
  const std::vector<std::string> usb = FilterTrace(*trace_, *ParseTraceTopics("usb"));
  EXPECT_TRUE(Holds(usb, "request #3 completes at location 1, STATUS_SUCCESS"));
  EXPECT_TRUE(Holds(usb, "request #3 ends in its thread"));
  const std::vector<std::string> io = FilterTrace(*trace_, *ParseTraceTopics("io"));
  EXPECT_FALSE(Holds(io, "request #3 "));
  EXPECT_TRUE(Holds(io, "(IRP_MJ_READ)"));
  EXPECT_TRUE(Holds(usb, "(IRP_MJ_READ)"));
}

TEST(SessionTraceListing, TheRunnerSaysHowManyLinesItKeptOfHowMany) {
  tk::session::SessionOptions options;
  options.trace = true;
  options.traceTopics = *ParseTraceTopics("usb,pnp");
  options.driverImage = TK_DRIVER_IMAGE;
  const auto result = tk::session::RunSession(options);
  const std::size_t heading = result.output.find("kernel trace, ");
  ASSERT_NE(heading, std::string::npos);
  std::size_t kept = 0, total = 0;
  char topics[32] = {};
  ASSERT_EQ(std::sscanf(result.output.c_str() + heading, "kernel trace, %zu of %zu lines (%31[^)])",
                        &kept, &total, topics), 3);
  EXPECT_EQ(std::string(topics), "pnp, usb");
  EXPECT_LT(kept, total);
  EXPECT_EQ(Lines(result.output).size(), kept);
}

} // namespace

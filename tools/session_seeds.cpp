#include "tools/session_seeds.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <thread>
#include <vector>

#include "platform/ke/virtual_time.h"
#include "platform/pnp/driver_image_cache.h"
#include "platform/rtl/status_names.h"
#include "tools/session_report.h"

namespace tk::session {
namespace {

// The closing count names this many failing seeds at most; their lines above name them all.
constexpr std::size_t kSeedsListed = 20;

std::optional<std::uint64_t> Number(std::string_view text) {
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size())
    return std::nullopt;
  return value;
}

// What went wrong first in a failed session: its first differing step, else how its run or
// its teardown ended.
std::string FirstFault(const SessionResult& result) {
  for (const Step& step : result.record) {
    if (step.asExpected)
      continue;
    std::string text = MillisecondsText(step.time) + " " + step.request + ": " + step.result;
    if (!step.expected.empty())
      text += ", expected " + step.expected;
    return text;
  }
  const RunResult& stopped = result.run.Completed() ? result.teardown : result.run;
  return std::string(RunOutcomeName(stopped.outcome));
}

} // namespace

std::optional<SeedRange> ParseSeedRange(std::string_view text) {
  const std::size_t dash = text.find('-');
  if (dash == std::string_view::npos)
    return std::nullopt;
  const std::optional<std::uint64_t> first = Number(text.substr(0, dash));
  const std::optional<std::uint64_t> last = Number(text.substr(dash + 1));
  if (!first || !last || *first > *last)
    return std::nullopt;
  return SeedRange{*first, *last};
}

SeedsResult RunSeeds(const SessionOptions& options, SeedRange range, unsigned threads) {
  const std::uint64_t count = range.last - range.first + 1;
  // Each run's failure line, or empty for a run that passed, by its place in the range.
  std::vector<std::string> failures(count);
  std::atomic<std::uint64_t> next{0};
  const auto work = [&] {
    // A thread's sessions load the driver from one mapping of its image, each with fresh
    // globals, unless the caller names a cache: a copy mapped anew for every session lands at a
    // new address, and the address sanitizer keeps every allocation's call stack it has seen
    // until the process ends, so with new stacks through the driver's code for every session a
    // long range of seeds grew without bound. A cache serves one thread.
    DriverImageCache images;
    for (std::uint64_t index; (index = next.fetch_add(1)) < count;) {
      SessionOptions run = options;
      run.seed = range.first + index;
      if (run.images == nullptr)
        run.images = &images;
      const SessionResult result = RunSession(run);
      if (result.Passed())
        continue;
      failures[index] = "seed " + std::to_string(run.seed) + ": " + FirstFault(result) +
                        "\n    replay: make demo ARGS=\"" + ReplayArguments(run) + "\"\n";
    }
  };
  std::vector<std::thread> pool;
  for (unsigned i = 1; i < std::min<std::uint64_t>(threads, count); ++i)
    pool.emplace_back(work);
  work();
  for (std::thread& thread : pool)
    thread.join();

  SeedsResult result;
  result.runs = count;
  std::string failed;
  for (std::uint64_t index = 0; index < count; ++index) {
    if (failures[index].empty())
      continue;
    result.output += failures[index];
    if (result.failed++ < kSeedsListed)
      failed += (failed.empty() ? "" : ", ") + std::to_string(range.first + index);
  }
  if (result.failed > kSeedsListed)
    failed += ", and " + std::to_string(result.failed - kSeedsListed) + " more";
  result.output += "seeds " + std::to_string(range.first) + "-" + std::to_string(range.last) +
                   ": " + std::to_string(count) + (count == 1 ? " session, " : " sessions, ") +
                   std::to_string(count - result.failed) + " passed, " +
                   std::to_string(result.failed) + " failed" +
                   (failed.empty() ? "" : " (" + failed + ")") + "\n";
  return result;
}

} // namespace tk::session

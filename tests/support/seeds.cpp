/*
 * Chooses the seeds and the points of a run that a test goes through, and turns a failure into a
 * command that brings it back. TK_SEEDS replaces a test's default seeds and TK_POINTS its sampled
 * points, both read by the same strict range parser. The two loops call the test's body case by
 * case, compare the running GoogleTest test's failure count with the one at the start, and stop at
 * the first case that raises it.
 */
#include "tests/support/seeds.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>
#include <vector>

namespace support {
namespace {

std::optional<std::uint64_t> ParseSeed(std::string_view text) {
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars accepts no sign or space before the digits and reports overflow as an error;
  // requiring it to stop at the end of the text also refuses 12x.
  if (text.empty() || error != std::errc() || end != text.data() + text.size())
    return std::nullopt;
  return value;
}

// Failures of the running test so far, fatal or not.
int FailuresSoFar() {
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  if (!test)
    return 0;
  int failures = 0;
  for (int i = 0; i < test->result()->total_part_count(); ++i)
    failures += test->result()->GetTestPartResult(i).failed();
  return failures;
}

std::string ThisProgram() {
  char path[4096];
  ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  // readlink writes no terminating zero, so the returned length has to bound the string.
  return length > 0 ? std::string(path, static_cast<std::size_t>(length)) : std::string("<test program>");
}

} // namespace

std::optional<SeedRange> ParseSeedRange(std::string_view text) {
  std::size_t dash = text.find('-');
  // Without a dash the whole text is the first number, so 5 means 5-5; 7-3, 5- and 1-2-3 are
  // refused.
  std::optional<std::uint64_t> first = ParseSeed(text.substr(0, dash));
  std::optional<std::uint64_t> last =
      dash == std::string_view::npos ? first : ParseSeed(text.substr(dash + 1));
  if (!first || !last || *last < *first)
    return std::nullopt;
  return SeedRange{*first, *last};
}

namespace {

// The range the environment variable names, if it is set; one that names nothing is refused
// loudly, since the run would otherwise test other cases than it says.
std::optional<SeedRange> RangeFromEnvironment(const char* variable) {
  const char* chosen = std::getenv(variable);
  if (!chosen)
    return std::nullopt;
  std::optional<SeedRange> range = ParseSeedRange(chosen);
  if (!range) {
    std::fprintf(stderr, "%s=%s names nothing: write N or A-B\n", variable, chosen);
    std::abort();
  }
  return range;
}

} // namespace

SeedRange SeedsOr(SeedRange defaults) { return RangeFromEnvironment("TK_SEEDS").value_or(defaults); }

// With TK_SEEDS=4-9 this is 4.
std::uint64_t TheSeed() { return SeedsOr({}).first; }

std::string ReplayCommand(std::uint64_t seed) {
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string filter = test ? std::string(test->test_suite_name()) + "." + test->name() : "*";
  return "TK_SEEDS=" + std::to_string(seed) + " " + ThisProgram() + " --gtest_filter='" + filter + "'";
}

void ForEachPoint(std::uint64_t seed, std::uint64_t points, std::uint64_t samples,
                  const std::function<void(std::uint64_t point)>& run) {
  if (points == 0)
    return;
  std::vector<std::uint64_t> chosen;
  if (std::optional<SeedRange> range = RangeFromEnvironment("TK_POINTS")) {
    for (std::uint64_t point = std::max<std::uint64_t>(range->first, 1);
         point <= std::min(range->last, points); ++point)
      chosen.push_back(point);
  } else {
    // Points first + i * stride, the first point chosen by the seed within the first stride.
    const std::uint64_t stride = std::max<std::uint64_t>(points / std::max<std::uint64_t>(samples, 1), 1);
    // With 100 points, 6 samples and seed 20 the stride is 16, so points 5, 21, 37, 53, 69 and 85
    // run. On seed 0 a seventh, 97, would still fit, and the size check drops it.
    for (std::uint64_t point = 1 + seed % stride; point <= points && chosen.size() < samples; point += stride)
      chosen.push_back(point);
  }
  // A fatal assertion in the callback returns only from the callback, so the loop must look at the
  // count itself; failures from before the loop do not end it.
  const int before = FailuresSoFar();
  for (std::uint64_t point : chosen) {
    run(point);
    if (FailuresSoFar() != before) {
      ADD_FAILURE() << "failed at point " << point << " of " << points << " on seed " << seed
                    << "; replay it with\n  TK_POINTS=" << point << " " << ReplayCommand(seed);
      return;
    }
  }
}

void ForEachSeed(SeedRange defaults, const std::function<void(std::uint64_t seed)>& run) {
  SeedRange range = SeedsOr(defaults);
  const int before = FailuresSoFar();
  for (std::uint64_t seed = range.first; seed <= range.last; ++seed) {
    run(seed);
    if (FailuresSoFar() != before) {
      ADD_FAILURE() << "failed on seed " << seed << "; replay it with\n  " << ReplayCommand(seed);
      return;
    }
    // Leaving here, before the increment, ends the loop even when the last seed is the largest
    // 64-bit value, where the increment would wrap to 0.
    if (seed == range.last)
      return;
  }
}

} // namespace support

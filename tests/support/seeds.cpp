#include "tests/support/seeds.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace support {
namespace {

std::optional<std::uint64_t> ParseSeed(std::string_view text) {
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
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
  return length > 0 ? std::string(path, static_cast<std::size_t>(length)) : std::string("<test program>");
}

} // namespace

std::optional<SeedRange> ParseSeedRange(std::string_view text) {
  std::size_t dash = text.find('-');
  std::optional<std::uint64_t> first = ParseSeed(text.substr(0, dash));
  std::optional<std::uint64_t> last =
      dash == std::string_view::npos ? first : ParseSeed(text.substr(dash + 1));
  if (!first || !last || *last < *first)
    return std::nullopt;
  return SeedRange{*first, *last};
}

SeedRange SeedsOr(SeedRange defaults) {
  const char* chosen = std::getenv("TK_SEEDS");
  if (!chosen)
    return defaults;
  std::optional<SeedRange> range = ParseSeedRange(chosen);
  if (!range) {
    std::fprintf(stderr, "TK_SEEDS=%s names no seeds: write N or A-B\n", chosen);
    std::abort();
  }
  return *range;
}

std::uint64_t TheSeed() { return SeedsOr({}).first; }

std::string ReplayCommand(std::uint64_t seed) {
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string filter = test ? std::string(test->test_suite_name()) + "." + test->name() : "*";
  return "TK_SEEDS=" + std::to_string(seed) + " " + ThisProgram() + " --gtest_filter='" + filter + "'";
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
    if (seed == range.last)
      return;
  }
}

} // namespace support

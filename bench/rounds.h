// How a benchmark compares ways of doing one thing on a machine that other work shares: the ways
// (the variants) run in turn, one round after another, many rounds in one process, and what is
// reported is the median over the rounds of a per-round figure (a ratio of two variants' costs,
// or the largest cost over the smallest), with its 10th and 90th percentiles beside it as the
// spread. The variants of one round run within moments of each other, on the same state of the
// caches and the cores, so a core taken away for a while spoils a few rounds, which the median
// passes over, instead of flattering or spoiling one side's total. Each round begins with the
// next variant, so that none always runs on the caches another left.
//
// `disturbed` is the share of rounds whose wall time exceeded the thread's CPU time by more than
// 5%, rounds in which the process waited for a core; a figure from a run where it is large is to
// be measured again on a quieter machine.
//
// Header-only: each benchmark program is one source file.
#pragma once

#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <span>
#include <string>
#include <vector>

namespace rig {

// Whether a figure's 10th and 90th percentiles are reported beside its median.
enum class Spread { Shown, Hidden };

class Rounds {
public:
  explicit Rounds(std::size_t variants) : variants_(variants) {}

  // One round: `run(i)` once for every variant i, each timed on its own; `run` returns the
  // units of work it did (reads, bytes), and the round keeps the seconds per unit.
  template <class Run> void Round(Run&& run) {
    const std::size_t first = rounds_ % variants_;
    costs_.resize(costs_.size() + variants_);
    std::span<double> cost(costs_.data() + rounds_ * variants_, variants_);
    const double cpuStart = ThreadCpuSeconds();
    const Clock::time_point wallStart = Clock::now();
    for (std::size_t k = 0; k < variants_; ++k) {
      const std::size_t i = (first + k) % variants_;
      const Clock::time_point start = Clock::now();
      const double units = run(i);
      cost[i] = Seconds(Clock::now() - start) / units;
    }
    const double wall = Seconds(Clock::now() - wallStart);
    const double cpu = ThreadCpuSeconds() - cpuStart;
    disturbed_ += wall > cpu * 1.05 ? 1 : 0;
    ++rounds_;
  }

  // Sets the counter `name` to the median over the rounds of `figure(costs of the round)`, and
  // `name_p10` and `name_p90` to its percentiles when the spread is shown.
  template <class Figure>
  void Report(benchmark::State& state, const std::string& name, Figure&& figure,
              Spread spread = Spread::Shown) const {
    std::vector<double> values;
    values.reserve(rounds_);
    for (std::size_t round = 0; round < rounds_; ++round)
      values.push_back(figure(std::span<const double>(costs_.data() + round * variants_,
                                                      variants_)));
    std::sort(values.begin(), values.end());
    state.counters[name] = Percentile(values, 50);
    if (spread == Spread::Hidden)
      return;
    state.counters[name + "_p10"] = Percentile(values, 10);
    state.counters[name + "_p90"] = Percentile(values, 90);
  }

  // The median of variant `numerator`'s cost over variant `denominator`'s.
  void ReportRatio(benchmark::State& state, const std::string& name, std::size_t numerator,
                   std::size_t denominator) const {
    Report(state, name, [&](std::span<const double> cost) {
      return cost[numerator] / cost[denominator];
    });
  }

  // The median of the largest cost over the smallest, across every variant of a round.
  void ReportLargestOverSmallest(benchmark::State& state, const std::string& name) const {
    Report(state, name, [](std::span<const double> cost) {
      const auto [least, most] = std::minmax_element(cost.begin(), cost.end());
      return *most / *least;
    });
  }

  // The median of one variant's cost, times `scale` (1e6 for microseconds per unit).
  void ReportCost(benchmark::State& state, const std::string& name, std::size_t variant,
                  double scale) const {
    Report(
        state, name, [&](std::span<const double> cost) { return cost[variant] * scale; },
        Spread::Hidden);
  }

  // `rounds` and `disturbed`; every benchmark on rounds reports them.
  void ReportRounds(benchmark::State& state) const {
    state.counters["rounds"] = static_cast<double>(rounds_);
    state.counters["disturbed"] =
        rounds_ == 0 ? 0.0 : static_cast<double>(disturbed_) / static_cast<double>(rounds_);
  }

private:
  using Clock = std::chrono::steady_clock;

  static double Seconds(Clock::duration duration) {
    return std::chrono::duration<double>(duration).count();
  }

  static double ThreadCpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
  }

  // Nearest rank over sorted values; 0 when there are none.
  static double Percentile(const std::vector<double>& sorted, std::size_t percent) {
    if (sorted.empty())
      return 0.0;
    return sorted[(sorted.size() - 1) * percent / 100];
  }

  std::size_t variants_;
  std::size_t rounds_ = 0;
  std::size_t disturbed_ = 0;
  std::vector<double> costs_;
};

} // namespace rig

// The bytes moved per second of host time by 64 KiB reads through the whole stack, each stage
// taking its frames on the simulated bus, against memcpy of the same 64 KiB into the same
// application buffer. The two run as a pair, many pairs in one run (bench/rounds.h); the figure
// to read is `fraction`, the median of the per-pair shares of the stack's bytes per second in
// memcpy's, with `fraction_p10` and `fraction_p90` as its spread.
#include <benchmark/benchmark.h>

#include <cstring>
#include <span>

#include "bench/driver_rig.h"
#include "bench/rounds.h"

namespace {

constexpr ULONG kTotal = 65536;
constexpr int kPairsPerRun = 16;

// The variants of a pair.
constexpr std::size_t kStack = 0;
constexpr std::size_t kMemcpy = 1;

void BM_Throughput(benchmark::State& state) {
  rig::DriverRig driver(1, tk::usb::CompletionContext::HostControllerDpc);
  rig::Buffer buffer = rig::PageAligned(kTotal);
  rig::Buffer source = rig::PageAligned(kTotal);
  std::memset(source.get(), 0xA5, kTotal);

  rig::Rounds pairs(2);
  bool failed = false;
  for (auto _ : state) {
    driver.Run("reads", [&] {
      for (int i = 0; i < kPairsPerRun; ++i) {
        pairs.Round([&](std::size_t variant) {
          if (variant == kStack) {
            tk::IoResult result = driver.App().Read(driver.Pipe(0), buffer.get(), kTotal);
            failed |= result.status != STATUS_SUCCESS || result.information != kTotal;
          } else {
            std::memcpy(buffer.get(), source.get(), kTotal);
            benchmark::ClobberMemory();
          }
          return double{kTotal};
        });
      }
    });
  }
  if (failed)
    state.SkipWithError("a read did not move 64 KiB");
  // A cost is seconds per byte.
  pairs.ReportRatio(state, "fraction", kMemcpy, kStack);
  pairs.Report(
      state, "stack_MB_per_s", [](std::span<const double> cost) { return 1e-6 / cost[kStack]; },
      rig::Spread::Hidden);
  pairs.Report(
      state, "memcpy_MB_per_s", [](std::span<const double> cost) { return 1e-6 / cost[kMemcpy]; },
      rig::Spread::Hidden);
  pairs.ReportRounds(state);
}
BENCHMARK(BM_Throughput)->Unit(benchmark::kMillisecond);

} // namespace

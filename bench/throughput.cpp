// The bytes moved per second of host time by 64 KiB reads through the whole stack, each stage
// taking its frames on the simulated bus, against memcpy of the same 64 KiB into the same application buffer, timed in
// turn within one run. The figure to read is `fraction`: the stack's bytes per second as a
// share of memcpy's.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>

#include "bench/driver_rig.h"

namespace {

constexpr ULONG kTotal = 65536;
constexpr int kReadsPerRun = 16;

using Clock = std::chrono::steady_clock;

double MegabytesPerSecond(std::uint64_t bytes, Clock::duration time) {
  return static_cast<double>(bytes) / std::chrono::duration<double>(time).count() / 1e6;
}

void BM_Throughput(benchmark::State& state) {
  rig::DriverRig driver(1, tk::usb::CompletionContext::HostControllerDpc);
  rig::Buffer buffer = rig::PageAligned(kTotal);
  rig::Buffer source = rig::PageAligned(kTotal);
  std::memset(source.get(), 0xA5, kTotal);

  Clock::duration stack{};
  Clock::duration copy{};
  std::uint64_t bytes = 0;
  bool failed = false;
  for (auto _ : state) {
    driver.Run("reads", [&] {
      for (int i = 0; i < kReadsPerRun; ++i) {
        const Clock::time_point start = Clock::now();
        tk::IoResult result = driver.App().Read(driver.Pipe(0), buffer.get(), kTotal);
        const Clock::time_point middle = Clock::now();
        std::memcpy(buffer.get(), source.get(), kTotal);
        benchmark::ClobberMemory();
        const Clock::time_point end = Clock::now();
        stack += middle - start;
        copy += end - middle;
        failed |= result.status != STATUS_SUCCESS || result.information != kTotal;
      }
    });
    bytes += std::uint64_t{kReadsPerRun} * kTotal;
  }
  if (failed)
    state.SkipWithError("a read did not move 64 KiB");
  const double stackRate = MegabytesPerSecond(bytes, stack);
  const double copyRate = MegabytesPerSecond(bytes, copy);
  state.counters["stack_MB_per_s"] = stackRate;
  state.counters["memcpy_MB_per_s"] = copyRate;
  state.counters["fraction"] = stackRate / copyRate;
}
BENCHMARK(BM_Throughput)->Unit(benchmark::kMillisecond);

} // namespace

// How the cost of a 64 KiB read changes from one device to many, and from one outstanding
// request on a pipe to many. Each sweep runs its configurations in turn within one run:
//   - DeviceScaling: 1, 8 and 64 devices, one read at a time, device after device. The
//     figure to read is `spread`, the largest wall-clock cost per read over the smallest
//     (the target is at most 1.1). Every stage takes its frames: the bus's schedule, which
//     visits the pipes with work of every device each frame, is included.
//   - OutstandingScaling: 1, 4 and 16 reads kept outstanding on one pipe, every stage taking
//     its frames, as requests can be outstanding only on a bus that takes time. Besides `spread`,
//     `bus_share_<n>` is the virtual-time throughput with n outstanding as a share of the
//     high-speed bus's limit, which several outstanding reads approach.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "bench/driver_rig.h"
#include "platform/ke/clock.h"
#include "platform/ke/virtual_time.h"

namespace {

constexpr ULONG kReadSize = 65536;
constexpr std::size_t kReadsPerRun = 48;
constexpr std::size_t kDeviceCounts[] = {1, 8, 64};
constexpr std::size_t kOutstandingCounts[] = {1, 4, 16};

using Clock = std::chrono::steady_clock;

struct Tally {
  Clock::duration wall{};
  std::int64_t virtualTime = 0;
  std::uint64_t reads = 0;
  std::uint64_t bytes = 0;
  bool failed = false;

  double MicrosecondsPerRead() const {
    return std::chrono::duration<double, std::micro>(wall).count() / static_cast<double>(reads);
  }
  double VirtualBytesPerSecond() const {
    return static_cast<double>(bytes) * static_cast<double>(tk::kSecond) /
           static_cast<double>(virtualTime);
  }
};

// Reads of kReadSize on the rig's pipes, `outstanding` at a time, the pipes taken in turn.
void ReadBatch(rig::DriverRig& rig, std::size_t outstanding, Tally& tally) {
  std::vector<rig::Buffer> buffers;
  for (std::size_t i = 0; i < outstanding; ++i)
    buffers.push_back(rig::PageAligned(kReadSize));
  rig.Run("reads", [&] {
    tk::Application& app = rig.App();
    std::deque<tk::Overlapped> inFlight;
    std::size_t issued = 0;
    const std::int64_t virtualStart = rig.Machine().Clock().Now();
    const Clock::time_point start = Clock::now();
    while (issued < kReadsPerRun || !inFlight.empty()) {
      if (issued < kReadsPerRun && inFlight.size() < outstanding) {
        inFlight.push_back(app.ReadAsync(rig.Pipe(issued % rig.Devices()),
                                         buffers[issued % outstanding].get(), kReadSize));
        ++issued;
        continue;
      }
      // One pipe completes in order, so the oldest read is the first to end.
      tk::IoResult result = app.Wait(inFlight.front());
      inFlight.pop_front();
      tally.failed |= result.status != STATUS_SUCCESS || result.information != kReadSize;
      tally.bytes += result.information;
    }
    tally.wall += Clock::now() - start;
    tally.virtualTime += rig.Machine().Clock().Now() - virtualStart;
    tally.reads += kReadsPerRun;
  });
}

// Makes the rigs of a sweep; they go again newest first, as machines living side by side must.
struct Rigs {
  std::vector<std::unique_ptr<rig::DriverRig>> rigs;
  ~Rigs() {
    while (!rigs.empty())
      rigs.pop_back();
  }
};

void ReportSpread(benchmark::State& state, const std::vector<Tally>& tallies) {
  double least = tallies.front().MicrosecondsPerRead();
  double most = least;
  for (const Tally& tally : tallies) {
    least = std::min(least, tally.MicrosecondsPerRead());
    most = std::max(most, tally.MicrosecondsPerRead());
    if (tally.failed)
      state.SkipWithError("a read did not move 64 KiB");
  }
  state.counters["spread"] = most / least;
}

void BM_DeviceScaling(benchmark::State& state, tk::usb::CompletionContext completion) {
  Rigs sweep;
  for (std::size_t devices : kDeviceCounts)
    sweep.rigs.push_back(std::make_unique<rig::DriverRig>(devices, completion));
  std::vector<Tally> tallies(sweep.rigs.size());
  for (auto _ : state) {
    for (std::size_t i = 0; i < sweep.rigs.size(); ++i)
      ReadBatch(*sweep.rigs[i], 1, tallies[i]);
  }
  for (std::size_t i = 0; i < tallies.size(); ++i)
    state.counters["us_per_read_" + std::to_string(kDeviceCounts[i]) + "_devices"] =
        tallies[i].MicrosecondsPerRead();
  ReportSpread(state, tallies);
}
BENCHMARK_CAPTURE(BM_DeviceScaling, bus_in_frames, tk::usb::CompletionContext::HostControllerDpc)
    ->Unit(benchmark::kMillisecond);

void BM_OutstandingScaling(benchmark::State& state) {
  rig::DriverRig driver(1, tk::usb::CompletionContext::HostControllerDpc);
  std::vector<Tally> tallies(std::size(kOutstandingCounts));
  for (auto _ : state) {
    for (std::size_t i = 0; i < tallies.size(); ++i)
      ReadBatch(driver, kOutstandingCounts[i], tallies[i]);
  }
  for (std::size_t i = 0; i < tallies.size(); ++i) {
    const std::string n = std::to_string(kOutstandingCounts[i]);
    state.counters["us_per_read_" + n] = tallies[i].MicrosecondsPerRead();
    state.counters["bus_share_" + n] =
        tallies[i].VirtualBytesPerSecond() / rig::kHighSpeedBytesPerSecond;
  }
  ReportSpread(state, tallies);
}
BENCHMARK(BM_OutstandingScaling)->Unit(benchmark::kMillisecond);

} // namespace

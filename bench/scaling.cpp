// How the cost of a 64 KiB read changes from one device to many, and from one outstanding
// request to many. Each benchmark runs its configurations as the variants of a round, many
// rounds in one run (bench/rounds.h); the figure to read is `spread`, the median over the rounds
// of the largest wall-clock cost per read over the smallest (the target is at most 1.1), with
// `spread_p10` and `spread_p90` beside it. Every stage takes its frames: the bus's schedule,
// which visits the pipes with work of every device each frame, is included.
//   - DeviceScaling: 1, 8 and 64 devices, one read at a time, device after device.
//   - OutstandingScaling: 1, 4 and 16 reads kept outstanding on one pipe, as requests can be
//     outstanding only on a bus that takes time. Besides `spread`, `bus_share_<n>` is the
//     virtual-time throughput with n outstanding as a share of the high-speed bus's limit,
//     which several outstanding reads approach.
//   - BusyDevices: 64 devices all busy at once, with 1, 4 and 16 reads outstanding on each,
//     against one device with one read outstanding.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "bench/driver_rig.h"
#include "bench/rounds.h"
#include "platform/ke/clock.h"
#include "platform/ke/virtual_time.h"

namespace {

constexpr ULONG kReadSize = 65536;
constexpr std::size_t kReadsPerRun = 48;
constexpr std::size_t kDeviceCounts[] = {1, 8, 64};
constexpr std::size_t kOutstandingCounts[] = {1, 4, 16};
constexpr std::size_t kBusyDevices = 64;

struct Tally {
  std::int64_t virtualTime = 0;
  std::uint64_t bytes = 0;
  bool failed = false;

  double VirtualBytesPerSecond() const {
    return static_cast<double>(bytes) * static_cast<double>(tk::kSecond) /
           static_cast<double>(virtualTime);
  }
};

// The application buffers of a variant: one per read kept outstanding on a pipe. Reads on
// different pipes share them, as the benchmark looks at the stack's cost and not at the data.
std::vector<rig::Buffer> Buffers(std::size_t outstandingPerPipe) {
  std::vector<rig::Buffer> buffers;
  for (std::size_t i = 0; i < outstandingPerPipe; ++i)
    buffers.push_back(rig::PageAligned(kReadSize));
  return buffers;
}

// Reads of kReadSize on the rig's pipes, taken in turn, `inFlight` at a time: at least
// kReadsPerRun and at least two for every read in flight. The number of reads.
double ReadBatch(rig::DriverRig& rig, std::size_t inFlightLimit,
                 const std::vector<rig::Buffer>& buffers, Tally& tally) {
  const std::size_t reads = std::max(kReadsPerRun, 2 * inFlightLimit);
  rig.Run("reads", [&] {
    tk::Application& app = rig.App();
    std::deque<tk::Overlapped> inFlight;
    std::size_t issued = 0;
    const std::int64_t virtualStart = rig.Machine().Clock().Now();
    while (issued < reads || !inFlight.empty()) {
      if (issued < reads && inFlight.size() < inFlightLimit) {
        const std::size_t pipe = issued % rig.Devices();
        const std::size_t slot = issued / rig.Devices() % buffers.size();
        inFlight.push_back(app.ReadAsync(rig.Pipe(pipe), buffers[slot].get(), kReadSize));
        ++issued;
        continue;
      }
      // One pipe completes in order; the oldest read is the first to end on its pipe.
      tk::IoResult result = app.Wait(inFlight.front());
      inFlight.pop_front();
      tally.failed |= result.status != STATUS_SUCCESS || result.information != kReadSize;
      tally.bytes += result.information;
    }
    tally.virtualTime += rig.Machine().Clock().Now() - virtualStart;
  });
  return static_cast<double>(reads);
}

// Makes the rigs of a sweep; they go again newest first, as machines living side by side must.
struct Rigs {
  std::vector<std::unique_ptr<rig::DriverRig>> rigs;
  ~Rigs() {
    while (!rigs.empty())
      rigs.pop_back();
  }
};

void CheckTallies(benchmark::State& state, const std::vector<Tally>& tallies) {
  for (const Tally& tally : tallies) {
    if (tally.failed)
      state.SkipWithError("a read did not move 64 KiB");
  }
}

void BM_DeviceScaling(benchmark::State& state) {
  Rigs sweep;
  for (std::size_t devices : kDeviceCounts)
    sweep.rigs.push_back(
        std::make_unique<rig::DriverRig>(devices, tk::usb::CompletionContext::HostControllerDpc));
  const std::vector<rig::Buffer> buffers = Buffers(1);
  std::vector<Tally> tallies(sweep.rigs.size());
  rig::Rounds rounds(sweep.rigs.size());
  for (auto _ : state) {
    rounds.Round(
        [&](std::size_t i) { return ReadBatch(*sweep.rigs[i], 1, buffers, tallies[i]); });
  }
  CheckTallies(state, tallies);
  for (std::size_t i = 0; i < tallies.size(); ++i)
    rounds.ReportCost(state, "us_per_read_" + std::to_string(kDeviceCounts[i]) + "_devices", i,
                      1e6);
  rounds.ReportLargestOverSmallest(state, "spread");
  rounds.ReportRounds(state);
}
BENCHMARK(BM_DeviceScaling)->Unit(benchmark::kMillisecond);

void BM_OutstandingScaling(benchmark::State& state) {
  rig::DriverRig driver(1, tk::usb::CompletionContext::HostControllerDpc);
  const std::vector<rig::Buffer> buffers = Buffers(kOutstandingCounts[std::size(kOutstandingCounts) - 1]);
  std::vector<Tally> tallies(std::size(kOutstandingCounts));
  rig::Rounds rounds(tallies.size());
  for (auto _ : state) {
    rounds.Round([&](std::size_t i) {
      return ReadBatch(driver, kOutstandingCounts[i], buffers, tallies[i]);
    });
  }
  CheckTallies(state, tallies);
  for (std::size_t i = 0; i < tallies.size(); ++i) {
    const std::string n = std::to_string(kOutstandingCounts[i]);
    rounds.ReportCost(state, "us_per_read_" + n, i, 1e6);
    state.counters["bus_share_" + n] =
        tallies[i].VirtualBytesPerSecond() / rig::kHighSpeedBytesPerSecond;
  }
  rounds.ReportLargestOverSmallest(state, "spread");
  rounds.ReportRounds(state);
}
BENCHMARK(BM_OutstandingScaling)->Unit(benchmark::kMillisecond);

void BM_BusyDevices(benchmark::State& state) {
  Rigs sweep;
  sweep.rigs.push_back(
      std::make_unique<rig::DriverRig>(1, tk::usb::CompletionContext::HostControllerDpc));
  sweep.rigs.push_back(std::make_unique<rig::DriverRig>(
      kBusyDevices, tk::usb::CompletionContext::HostControllerDpc));
  rig::DriverRig& alone = *sweep.rigs.front();
  rig::DriverRig& busy = *sweep.rigs.back();
  const std::vector<rig::Buffer> buffers = Buffers(kOutstandingCounts[std::size(kOutstandingCounts) - 1]);
  // Variant 0: one device, one read outstanding; then every device busy with n outstanding.
  std::vector<Tally> tallies(1 + std::size(kOutstandingCounts));
  rig::Rounds rounds(tallies.size());
  for (auto _ : state) {
    rounds.Round([&](std::size_t i) {
      if (i == 0)
        return ReadBatch(alone, 1, buffers, tallies[i]);
      return ReadBatch(busy, kBusyDevices * kOutstandingCounts[i - 1], buffers, tallies[i]);
    });
  }
  CheckTallies(state, tallies);
  rounds.ReportCost(state, "us_per_read_alone", 0, 1e6);
  for (std::size_t i = 1; i < tallies.size(); ++i)
    rounds.ReportCost(state, "us_per_read_busy_" + std::to_string(kOutstandingCounts[i - 1]), i,
                      1e6);
  rounds.ReportLargestOverSmallest(state, "spread");
  rounds.ReportRounds(state);
}
// A round of it takes a tenth of a second or more: a longer run than the default gives enough.
BENCHMARK(BM_BusyDevices)->MinTime(3)->Unit(benchmark::kMillisecond);

} // namespace

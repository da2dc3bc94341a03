// Allocations per read through the stack, from the machine's own accounting: pool blocks (the
// driver's transfer context and URB), MDLs the driver allocates (its stage MDL) and requests it
// allocates (none), for reads of one stage, of one byte past a stage and of the largest size.
// The driver allocates once per request and reuses what it allocated for every stage, so the
// counts are the same for one stage as for eight: `allocations` is 3 for every size while
// `stages` grows.
#include <benchmark/benchmark.h>

#include "bench/driver_rig.h"
#include "platform/ex/fault.h"
#include "platform/ex/pool.h"
#include "platform/usb/host_controller.h"

namespace {

constexpr int kReadsPerRun = 16;

struct Counts {
  std::uint64_t pool = 0;
  std::uint64_t mdls = 0;
  std::uint64_t irps = 0;
  std::uint64_t stages = 0;
};

Counts Snapshot(tk::Machine& machine) {
  const tk::Faults& faults = machine.Faults();
  return {faults.Requests(tk::FaultSite::PoolAllocation),
          faults.Requests(tk::FaultSite::IoAllocateMdl),
          faults.Requests(tk::FaultSite::IoAllocateIrp),
          machine.Component<tk::usb::UsbBus>().Controller().statistics().transfersFinished};
}

void BM_AllocationsPerRead(benchmark::State& state) {
  const auto size = static_cast<ULONG>(state.range(0));
  // A size that is no multiple of the packet size comes as a message that ends short, as a read
  // of it expects; a read shorter than the packet it gets would be an overrun.
  const std::size_t message = size % tk::usb::DefaultDevice::kBulkPacketSize == 0 ? 0 : size;
  rig::DriverRig driver(1, tk::usb::CompletionContext::HostControllerDpc, message);
  rig::Buffer buffer = rig::PageAligned(size);

  Counts before = Snapshot(driver.Machine());
  std::uint64_t reads = 0;
  bool failed = false;
  for (auto _ : state) {
    driver.Run("reads", [&] {
      for (int i = 0; i < kReadsPerRun; ++i) {
        tk::IoResult result = driver.App().Read(driver.Pipe(0), buffer.get(), size);
        failed |= result.status != STATUS_SUCCESS || result.information != size;
      }
    });
    reads += kReadsPerRun;
  }
  Counts after = Snapshot(driver.Machine());
  if (failed)
    state.SkipWithError("a read did not move its bytes");
  const auto perRead = [&](std::uint64_t from, std::uint64_t to) {
    return static_cast<double>(to - from) / static_cast<double>(reads);
  };
  state.counters["pool"] = perRead(before.pool, after.pool);
  state.counters["mdls"] = perRead(before.mdls, after.mdls);
  state.counters["irps"] = perRead(before.irps, after.irps);
  state.counters["allocations"] =
      perRead(before.pool + before.mdls + before.irps, after.pool + after.mdls + after.irps);
  state.counters["stages"] = perRead(before.stages, after.stages);
}
BENCHMARK(BM_AllocationsPerRead)
    ->Arg(1)
    ->Arg(8192)
    ->Arg(8193)
    ->Arg(65536)
    ->Unit(benchmark::kMicrosecond);

} // namespace

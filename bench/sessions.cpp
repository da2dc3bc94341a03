// The exploration rate: whole device sessions (the one `make demo` runs) one after another in
// one process, each on a seed of its own, as a sweep of seeds runs them. With --threads, as many
// threads each run their own sessions on machines of their own, side by side. The figure to read
// is `sessions_per_minute`, summed over the threads, in wall-clock time; pinned to two cores
// (`taskset -c 2,3`), the two-thread row is the rate of two cores.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>

#include "platform/ke/fiber_stack_cache.h"
#include "platform/pnp/driver_image_cache.h"
#include "tools/session_script.h"

namespace {

using Clock = std::chrono::steady_clock;

void BM_Sessions(benchmark::State& state) {
  // The image and the contexts' stacks are mapped once per thread, as a sweep maps them once
  // per process.
  tk::DriverImageCache images;
  tk::FiberStackCache stacks;
  tk::session::SessionOptions options;
  options.driverImage = TK_DRIVER_IMAGE;
  options.images = &images;
  options.stacks = &stacks;
  // The threads take the seeds in turn, so no two sessions of a run share one.
  std::uint64_t seed = static_cast<std::uint64_t>(state.thread_index()) + 1;
  std::uint64_t failed = 0;
  const Clock::time_point start = Clock::now();
  for (auto _ : state) {
    options.seed = seed;
    seed += static_cast<std::uint64_t>(state.threads());
    tk::session::SessionResult result = tk::session::RunSession(options);
    if (!result.Passed()) {
      ++failed;
      std::fprintf(stderr, "sessions: seed %llu failed\n%s\n",
                   static_cast<unsigned long long>(options.seed), result.output.c_str());
    }
  }
  if (failed != 0)
    state.SkipWithError("a session failed");
  // Each thread's own rate; the counters of the threads are summed.
  const double minutes = std::chrono::duration<double>(Clock::now() - start).count() / 60.0;
  state.counters["sessions_per_minute"] = static_cast<double>(state.iterations()) / minutes;
}
BENCHMARK(BM_Sessions)->UseRealTime()->Threads(1)->Threads(2)->Unit(benchmark::kMillisecond);

} // namespace

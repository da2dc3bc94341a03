// The cost of the test kernel's basic moves: a bare fiber switch, a switch through the
// scheduler, a spin lock acquire/release pair and an event handed from one context to
// another. Each is repeated and reported as mean, median and spread; the figure to read is
// the median "per" counter (seconds per operation).

#include <benchmark/benchmark.h>

#include "platform/ke/fiber.h"
#include "platform/ke/scheduler.h"
#include "platform/ke/services.h"
#include "platform/machine/machine.h"

namespace {

constexpr int kRounds = 10'000;

tk::MachineConfig QuietMachine() {
  tk::MachineConfig config;
  config.trace = false;
  config.policy = tk::SchedulingPolicy::RunUntilBlocked;
  return config;
}

void PerOperation(benchmark::State& state, double operationsPerIteration) {
  state.counters["per"] =
      benchmark::Counter(operationsPerIteration, benchmark::Counter::kIsIterationInvariantRate |
                                                     benchmark::Counter::kInvert);
}

struct PingPong {
  tk::Fiber* host;
  tk::Fiber* fiber;
};

void Bounce(void* argument) {
  auto* pingPong = static_cast<PingPong*>(argument);
  for (;;)
    pingPong->fiber->SwitchTo(*pingPong->host);
}

// Two switches per iteration: to the fiber and back.
void BareFiberSwitch(benchmark::State& state) {
  tk::Fiber host;
  PingPong pingPong{&host, nullptr};
  tk::Fiber fiber(tk::Fiber::kDefaultStackSize, Bounce, &pingPong);
  pingPong.fiber = &fiber;
  for (auto _ : state)
    host.SwitchTo(fiber);
  PerOperation(state, 2);
}
BENCHMARK(BareFiberSwitch)->Repetitions(9)->ReportAggregatesOnly(true);

// Two contexts yield to each other kRounds times each: 2 * kRounds switches per run.
void SchedulerSwitch(benchmark::State& state) {
  tk::Machine machine(QuietMachine());
  for (auto _ : state) {
    for (int context = 0; context < 2; ++context) {
      machine.Spawn("yielder", [] {
        tk::Scheduler& scheduler = tk::CurrentMachine().Scheduler();
        for (int round = 0; round < kRounds; ++round)
          scheduler.Yield();
      });
    }
    machine.Run();
  }
  PerOperation(state, 2.0 * kRounds);
}
BENCHMARK(SchedulerSwitch)->Repetitions(9)->ReportAggregatesOnly(true);

void SpinLockPair(benchmark::State& state) {
  tk::Machine machine(QuietMachine());
  KSPIN_LOCK lock;
  machine.Run([&] { KeInitializeSpinLock(&lock); });
  for (auto _ : state) {
    machine.Run([&] {
      for (int round = 0; round < kRounds; ++round) {
        KIRQL old;
        KeAcquireSpinLock(&lock, &old);
        KeReleaseSpinLock(&lock, old);
      }
    });
  }
  PerOperation(state, kRounds);
}
BENCHMARK(SpinLockPair)->Repetitions(9)->ReportAggregatesOnly(true);

// Ping and pong: each round hands an event over twice, one context waking the other.
void EventHandOver(benchmark::State& state) {
  tk::Machine machine(QuietMachine());
  KEVENT ping;
  KEVENT pong;
  machine.Run([&] {
    KeInitializeEvent(&ping, SynchronizationEvent, FALSE);
    KeInitializeEvent(&pong, SynchronizationEvent, FALSE);
  });
  for (auto _ : state) {
    machine.Spawn("pinger", [&] {
      for (int round = 0; round < kRounds; ++round) {
        KeSetEvent(&ping, IO_NO_INCREMENT, FALSE);
        KeWaitForSingleObject(&pong, Executive, KernelMode, FALSE, nullptr);
      }
    });
    machine.Spawn("ponger", [&] {
      for (int round = 0; round < kRounds; ++round) {
        KeWaitForSingleObject(&ping, Executive, KernelMode, FALSE, nullptr);
        KeSetEvent(&pong, IO_NO_INCREMENT, FALSE);
      }
    });
    machine.Run();
  }
  PerOperation(state, 2.0 * kRounds);
}
BENCHMARK(EventHandOver)->Repetitions(9)->ReportAggregatesOnly(true);

} // namespace

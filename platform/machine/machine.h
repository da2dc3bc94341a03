#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/ke/run_result.h"
#include "platform/ke/timeline.h"
#include "platform/machine/machine_component.h"
#include "platform/machine/machine_config.h"
#include "platform/verifier/bugcheck.h"

namespace tk {

class Clock;
class DpcQueue;
class Faults;
class Pool;
class Scheduler;
class Timeline;
class Trace;
class Verifier;
class WorkQueue;
class Context;

// One whole simulated machine: its scheduler and contexts, virtual clock, trace, verifier,
// pool, fault plan, DPC queue and workers, and whatever components later parts attach. All the
// kernel's mutable state lives here, so two machines can live in one process; the only global
// is the thread's current machine, which the newest live machine is (see MachineScope).
//
// It is the composition root: this folder alone creates the parts of every layer. The layers
// below it reach their siblings through the current machine; the kernel core (ke/, verifier/)
// knows nothing of the executive (ex/) above it.
//
// A test spawns PASSIVE_LEVEL thread contexts and runs them:
//
//   tk::Machine machine({.seed = 7});
//   tk::RunResult result = machine.Run([] { ... driver calls ... });
//   EXPECT_TRUE(result.Completed()) << result.Describe();
//
// The machine is torn down explicitly (TearDown, to assert on its leak checks) or by its
// destructor, which aborts the process with the report when a check fails, so that no leak
// goes unnoticed.
class Machine {
public:
  explicit Machine(MachineConfig config = {});
  ~Machine();

  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  const MachineConfig& Config() const { return config_; }

  tk::Scheduler& Scheduler() { return *scheduler_; }
  tk::Clock& Clock() { return *clock_; }
  tk::Trace& Trace() { return *trace_; }
  tk::Timeline& Timeline() { return *timeline_; }
  tk::Verifier& Verifier() { return *verifier_; }
  tk::Pool& Pool() { return *pool_; }
  tk::Faults& Faults() { return *faults_; }
  tk::DpcQueue& Dpcs() { return *dpcs_; }
  tk::WorkQueue& Workers() { return *workers_; }

  // The component of type T, created on first use.
  template <class T> T& Component() {
    if (MachineComponent* found = FindComponent(T::kComponentName))
      return static_cast<T&>(*found);
    return static_cast<T&>(AddComponent(T::kComponentName, std::make_unique<T>(*this)));
  }
  // The component of type T if it was created.
  template <class T> T* FindComponent() { return static_cast<T*>(FindComponent(T::kComponentName)); }

  // A Scenario thread context at PASSIVE_LEVEL that will run `body`.
  Context& Spawn(std::string name, std::function<void()> body);
  // Runs the spawned contexts until they are all done, a bug check or a deadlock.
  RunResult Run();
  // Spawns "main" running `body`, then Run().
  RunResult Run(std::function<void()> body);

  // The end-of-machine checks, on a context of their own: every component's CheckAtTeardown,
  // then the kernel core's (armed timers) and the executive's (queued work items, pool leaks).
  // After a bug check it returns that bug check and checks nothing. Runs once; later calls
  // return the first result.
  RunResult TearDown();

  // The bug check that stopped this machine, if one did: the machine runs no more after it.
  const std::optional<BugCheckReport>& BugCheckRecord() const { return bugCheck_; }
  // A bug check, a deadlock or an exceeded limit ended a run: the machine runs no more, and
  // TearDown returns that run's result without checking anything.
  bool Stopped() const;

  // What a report prints for a value that may be a host address: the name of the machine's
  // object there with the offset into it ("pool block #12 'Tolk'+0x10", "event #3"), or
  // empty when the value is no address of anything the machine placed.
  std::string NameAddress(std::uintptr_t address);

  // Bug check entry: records the report (on the host outside a run: prints it and aborts).
  [[noreturn]] void RaiseBugCheck(BugCheckReport report);

private:
  MachineComponent* FindComponent(std::string_view name);
  MachineComponent& AddComponent(std::string_view name, std::unique_ptr<MachineComponent> component);
  void CheckAllAtTeardown();
  // A run that did not complete leaves its mark on the timeline.
  void MarkEnd(const RunResult& result, TimelineMarkKind bugCheckKind);

  MachineConfig config_;
  Machine* previous_;
  std::unique_ptr<tk::Trace> trace_;
  std::unique_ptr<tk::Timeline> timeline_;
  std::unique_ptr<tk::Scheduler> scheduler_;
  std::unique_ptr<tk::Verifier> verifier_;
  std::unique_ptr<tk::Clock> clock_;
  std::unique_ptr<tk::Faults> faults_;
  std::unique_ptr<tk::Pool> pool_;
  std::unique_ptr<tk::DpcQueue> dpcs_;
  std::unique_ptr<tk::WorkQueue> workers_;
  std::vector<std::pair<std::string_view, std::unique_ptr<MachineComponent>>> components_;
  std::optional<BugCheckReport> bugCheck_;
  std::optional<RunResult> tearDown_;
};

namespace detail {
// The thread's current machine. Every kernel service asks for it, so the accessors below are
// inline: a load from the thread's static TLS block.
extern thread_local Machine* currentMachine;
[[noreturn]] void NoCurrentMachine();
} // namespace detail

// The current machine of this thread; there must be one.
inline Machine& CurrentMachine() {
  if (detail::currentMachine == nullptr)
    detail::NoCurrentMachine();
  return *detail::currentMachine;
}
inline Machine* CurrentMachineOrNull() { return detail::currentMachine; }

// Makes a machine the current one for a scope and restores the previous one after. A new
// machine makes itself current and restores the previous one when it goes; this is for tests
// that keep two machines and switch between them.
class MachineScope {
public:
  explicit MachineScope(Machine& machine);
  ~MachineScope();

  MachineScope(const MachineScope&) = delete;
  MachineScope& operator=(const MachineScope&) = delete;

private:
  Machine* previous_;
};

} // namespace tk

/*
 * Builds a simulated machine, runs its contexts through the scheduler and checks what they left
 * behind. Every entry that runs contexts first makes this machine current, because kernel services
 * find their machine through the thread's pointer. A bug check, deadlock or exceeded limit leaves
 * a stop record in the scheduler, and from then on teardown returns that record instead of running
 * checks. The teardown result is stored, so the destructor can tell whether the checks are still
 * owed.
 */
#include "platform/machine/machine.h"

#include <cassert>
#include <cstdio>
#include <cstdlib>

#include "platform/ex/fault.h"
#include "platform/ex/pool.h"
#include "platform/ex/work_queue.h"
#include "platform/ke/clock.h"
#include "platform/ke/dpc_queue.h"
#include "platform/ke/scheduler.h"
#include "platform/ke/trace.h"
#include "platform/verifier/verifier.h"

namespace tk {
thread_local Machine* detail::currentMachine = nullptr;

std::uint8_t WdmMinorVersion(KernelLevel level) {
  switch (level) {
  case KernelLevel::Windows98:
    return 0x00;
  case KernelLevel::WindowsMe:
    return 0x05;
  case KernelLevel::Windows2000:
    return 0x10;
  case KernelLevel::WindowsXp:
    return 0x20;
  }
  return 0x00;
}

// The machine becomes current before any part is built, so a constructor that asks for the current
// machine finds this one. Members are destroyed in reverse order of declaration, which makes the
// scheduler outlive the pool.
Machine::Machine(MachineConfig config) : config_(config), previous_(detail::currentMachine) {
  detail::currentMachine = this;
  trace_ = std::make_unique<tk::Trace>(config_.trace);
  timeline_ = std::make_unique<tk::Timeline>(*this);
  scheduler_ = std::make_unique<tk::Scheduler>(*this, config_.seed, config_.policy, config_.stacks);
  verifier_ = std::make_unique<tk::Verifier>(*this);
  clock_ = std::make_unique<tk::Clock>(*this);
  faults_ = std::make_unique<tk::Faults>();
  pool_ = std::make_unique<tk::Pool>(*this);
  // The pool is built after the scheduler, so the handler is attached here; it holds a plain
  // pointer and must not be called once the pool is gone.
  scheduler_->SetPageableMemoryHandler([pool = pool_.get()](bool pagedOut) { pool->SetPagedOut(pagedOut); });
  dpcs_ = std::make_unique<tk::DpcQueue>(*this);
  workers_ = std::make_unique<tk::WorkQueue>(*this);
}

Machine::~Machine() {
  {
    MachineScope scope(*this);
    // Checks are owed only if nobody tore the machine down and no run was stopped.
    if (!tearDown_ && !scheduler_->StopRecord()) {
      RunResult result = TearDown();
      if (!result.Completed()) {
        std::fprintf(stderr, "tk: a machine failed its teardown checks (call TearDown() to assert on them):\n%s\n",
                     result.Describe().c_str());
        std::abort();
      }
    }
    // Service contexts (the components' too) finish before the components they serve go.
    scheduler_->ShutDown();
    // Newest first, so a component can still use those created before it while it is destroyed.
    while (!components_.empty())
      components_.pop_back();
  }
  // If a newer machine is current, it stays so; only the current machine hands back to its
  // predecessor.
  if (detail::currentMachine == this)
    detail::currentMachine = previous_;
}

MachineComponent* Machine::FindComponent(std::string_view name) {
  for (auto& [componentName, component] : components_) {
    if (componentName == name)
      return component.get();
  }
  return nullptr;
}

MachineComponent& Machine::AddComponent(std::string_view name, std::unique_ptr<MachineComponent> component) {
  assert(FindComponent(name) == nullptr && "a component is created once");
  components_.emplace_back(name, std::move(component));
  return *components_.back().second;
}

Context& Machine::Spawn(std::string name, std::function<void()> body) {
  ContextOptions options;
  options.kind = ContextKind::Thread;
  options.name = std::move(name);
  return scheduler_->Spawn(std::move(options), std::move(body));
}

RunResult Machine::Run() {
  assert(!tearDown_ && "a machine that was torn down runs no more");
  MachineScope scope(*this);
  RunResult result = scheduler_->Run(config_.limits);
  MarkEnd(result, TimelineMarkKind::BugCheck);
  return result;
}

RunResult Machine::Run(std::function<void()> body) {
  Spawn("main", std::move(body));
  return Run();
}

RunResult Machine::TearDown() {
  if (tearDown_)
    return *tearDown_;
  // A stopped machine cannot run a checking context, so the result of the stopped run becomes the
  // teardown result.
  if (const std::optional<RunResult>& stopped = scheduler_->StopRecord()) {
    tearDown_ = *stopped;
    return *tearDown_;
  }
  MachineScope scope(*this);
  ContextOptions options;
  options.kind = ContextKind::System;
  options.name = "teardown";
  // The checks run in a context rather than on the host, so a bug check they raise ends this run
  // and comes back as its result instead of aborting the process.
  scheduler_->Spawn(std::move(options), [this] { CheckAllAtTeardown(); });
  tearDown_ = scheduler_->Run(config_.limits);
  // What the teardown checks find is left behind by the run: a leak.
  MarkEnd(*tearDown_, TimelineMarkKind::Leak);
  return *tearDown_;
}

void Machine::MarkEnd(const RunResult& result, TimelineMarkKind bugCheckKind) {
  if (!timeline_->Enabled() || result.Completed())
    return;
  TimelineMark mark;
  mark.detail = result.Describe();
  if (result.outcome == RunOutcome::BugCheck) {
    char title[48];
    std::snprintf(title, sizeof title, "bug check 0x%X", result.bugCheck.code);
    mark.kind = bugCheckKind;
    mark.time = result.bugCheck.time;
    mark.context = result.bugCheck.context;
    mark.title = title;
  } else {
    mark.kind = result.outcome == RunOutcome::Deadlock ? TimelineMarkKind::Deadlock
                                                       : TimelineMarkKind::LimitExceeded;
    // An exceeded limit also takes its time from the deadlock record, and neither outcome names a
    // context.
    mark.time = result.deadlock.time;
    mark.title = RunOutcomeName(result.outcome);
  }
  timeline_->Marked(std::move(mark));
}

void Machine::CheckAllAtTeardown() {
  // Pool leaks come last, so a component that finds its own leftovers reports them before they
  // show up as mere unfreed blocks.
  for (auto component = components_.rbegin(); component != components_.rend(); ++component)
    component->second->CheckAtTeardown(*verifier_);
  verifier_->CheckTimersAtTeardown();
  workers_->CheckAtTeardown();
  pool_->CheckAtTeardown();
}

bool Machine::Stopped() const { return scheduler_->StopRecord().has_value(); }

// The first match wins, so a tracked object is named as itself even when its memory lies in a pool
// block. An address nobody claims falls through to the scheduler's stacks.
std::string Machine::NameAddress(std::uintptr_t address) {
  if (TrackedObject* object = verifier_->Objects().Find(reinterpret_cast<const void*>(address)))
    return std::string(ObjectKindName(object->kind)) + " #" + std::to_string(object->id);
  for (auto& [name, component] : components_) {
    std::string named = component->NameAddress(address);
    if (!named.empty())
      return named;
  }
  std::string named = pool_->NameAddress(address);
  if (!named.empty())
    return named;
  return scheduler_->NameStackAddress(address);
}

void Machine::RaiseBugCheck(BugCheckReport report) {
  // A second report would overwrite the first, which is the cause worth seeing, so both are
  // printed and the process ends.
  if (bugCheck_) {
    std::fprintf(stderr, "tk: a bug check while stopping for another:\n%s\nfirst:\n%s\n", report.ToString().c_str(),
                 bugCheck_->ToString().c_str());
    std::abort();
  }
  if (trace_->Enabled()) {
    char line[64];
    std::snprintf(line, sizeof line, "*** bug check 0x%X", report.code);
    trace_->Record(report.time, report.context, line);
  }
  // Stored only after the trace line is written, because the move empties the report.
  bugCheck_ = std::move(report);
  // Only a context inside a run can be abandoned. AbandonRun must not return here, or control
  // would reach the abort below.
  if (scheduler_->InRun() && !scheduler_->Current().IsHost())
    scheduler_->AbandonRun();
  std::fprintf(stderr, "tk: bug check outside a run:\n%s\n", bugCheck_->ToString().c_str());
  std::abort();
}

void detail::NoCurrentMachine() {
  std::fprintf(stderr, "tk: a kernel service was called with no machine; create a tk::Machine first\n");
  std::abort();
}

MachineScope::MachineScope(Machine& machine) : previous_(detail::currentMachine) { detail::currentMachine = &machine; }

// Scopes must end in the reverse order of their creation, as each restores the pointer it saw at
// its start.
MachineScope::~MachineScope() { detail::currentMachine = previous_; }

} // namespace tk

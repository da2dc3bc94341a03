/*
 * Switches between contexts, each on a fiber of its own, with one of them running at a time. The
 * contexts that may run next wait in ready_: Spawn, Wake, Yield and preemption put them there, and
 * PopReady takes them out by policy. Run loops on the host context, switching to ready contexts,
 * moving the clock when there are none, and ending the run on a bug check, a limit, a deadlock or
 * completion. Code that gives up the processor must set the state of current_, and queue it if it
 * is to go on, before calling SwitchTo or Reschedule.
 */
#include "platform/ke/scheduler.h"

#include <cassert>
#include <cstdio>
#include <cstdlib>

#include "platform/ke/clock.h"
#include "platform/ke/trace.h"
#include "platform/machine/machine.h"
#include "platform/verifier/bugcheck.h"

namespace tk {

// Context 0 stands for the thread that built the machine; it has no body and is current until Run
// switches away. stacks_ is a reference, so a cache passed in must outlive the scheduler.
Scheduler::Scheduler(Machine& machine, std::uint64_t seed, SchedulingPolicy policy,
                     FiberStackCache* stacks)
    : machine_(machine), random_(seed), policy_(policy),
      stacks_(stacks != nullptr ? *stacks : ownStacks_) {
  contexts_.push_back(std::make_unique<Context>(0));
  host_ = contexts_.back().get();
  host_->scheduler_ = this;
  current_ = host_;
}

Scheduler::~Scheduler() {
  assert(!inRun_ && "a scheduler cannot go while it runs");
  for (const std::unique_ptr<Context>& context : contexts_) {
    // These fibers stopped in the middle of their bodies and will not be resumed, so they are
    // abandoned before the contexts are destroyed.
    if (context->fiber_ != nullptr && context->state_ != ContextState::Done && !context->IsHost())
      context->fiber_->Abandon();
  }
}

Context& Scheduler::Spawn(ContextOptions options, std::function<void()> body) {
  // A finished context keeps its record (others may still name it) but not its stack; a
  // machine that has spawned this many in its life is a runaway spawner.
  assert(contexts_.size() < 100'000 && "too many contexts");
  // Read before options is moved into the context.
  std::size_t stackSize = options.stackSize;
  auto id = static_cast<std::uint32_t>(contexts_.size());
  contexts_.push_back(std::make_unique<Context>(id, std::move(options), std::move(body)));
  Context& context = *contexts_.back();
  context.scheduler_ = this;
  // The cache is asked for the size of the whole mapping, which Fiber::MappingSize derives from
  // the requested stack size.
  const Fiber::Stack stack = stacks_.Take(Fiber::MappingSize(stackSize));
  context.fiber_ = std::make_unique<Fiber>(stackSize, &Scheduler::ContextMain, &context, stack);
  if (context.Lifetime() == ContextLifetime::Scenario)
    ++liveScenarioContexts_;
  ready_.push_back(&context);
  return context;
}

void Scheduler::ContextMain(void* argument) {
  Context& self = *static_cast<Context*>(argument);
  Scheduler& scheduler = *self.scheduler_;
  // The body runs on the context's own stack, and the code after it must not return: it ends in
  // Reschedule, which leaves this fiber for good.
  self.body_();
  // What the body captured goes now, not when the machine does.
  self.body_ = nullptr;
  if (!self.heldSpinLocks_.empty())
    BugCheckF(bugcheck::kDriverVerifierDetectedViolation, violation::kLockHeldBelowDispatchLevel, self.heldSpinLocks_.front(),
              self.id_, 0, "context %s ended holding spin lock #%u", self.Name().c_str(), self.heldSpinLocks_.front());
  if (self.owesWait_)
    BugCheckF(bugcheck::kDriverVerifierDetectedViolation, violation::kSetEventWaitNotFollowedByWait, self.id_, 0, 0,
              "context %s ended after KeSetEvent with Wait TRUE without the wait that must follow it",
              self.Name().c_str());
  // Done must be set before Reschedule, because SwitchTo picks ExitTo by it. The stack is still in
  // use here, so the context only lists itself for ReleaseFinishedStacks to free later.
  self.state_ = ContextState::Done;
  scheduler.finishedWithStacks_.push_back(&self);
  if (self.Lifetime() == ContextLifetime::Scenario)
    --scheduler.liveScenarioContexts_;
  scheduler.Reschedule();
  assert(false && "a finished context was resumed");
  std::abort();
}

void Scheduler::SetPageableMemoryHandler(std::function<void(bool pagedOut)> handler) {
  assert(!pageableMemoryHandler_ && "one handler per machine");
  pageableMemoryHandler_ = std::move(handler);
}

void Scheduler::UpdatePageableMemory() {
  const bool pagedOut = current_->irql_ >= kDispatchLevel;
  // The handler hears of changes only, so a switch between two contexts at PASSIVE_LEVEL costs no
  // call. Without a handler the flag stays as it is, and one set later is still told of the first
  // difference.
  if (pagedOut == pageableMemoryPagedOut_ || !pageableMemoryHandler_)
    return;
  pageableMemoryPagedOut_ = pagedOut;
  pageableMemoryHandler_(pagedOut);
}

void Scheduler::SwitchTo(Context& next) {
  Context& from = *current_;
  assert(&next != &from && "a switch needs another context");
  next.state_ = ContextState::Running;
  current_ = &next;
  ++switches_;
  // current_ is already the next context, so its IRQL decides whether pageable memory is reachable
  // when it resumes.
  UpdatePageableMemory();
  Trace& trace = machine_.Trace();
  // A context that goes to the host and comes straight back is not recorded again, since
  // lastTraced_ skips the host.
  if (trace.Enabled() && !next.IsHost() && &next != lastTraced_) {
    lastTraced_ = &next;
    trace.Record(machine_.Clock().Now(), next.Name(), "(switched in)");
  }
  if (from.state_ == ContextState::Done)
    from.fiber_->ExitTo(*next.fiber_);
  // This returns only when some later switch picks this context again; other contexts may have run
  // and changed shared state meanwhile.
  from.fiber_->SwitchTo(*next.fiber_);
  assert(current_ == &from && "a resumed context must be the current one");
}

Context* Scheduler::PopReady() {
  if (ready_.empty())
    return nullptr;
  if (policy_ == SchedulingPolicy::Random)
    return PopRandomReady();
  Context* next = ready_.front();
  ready_.erase(ready_.begin());
  return next;
}

Context* Scheduler::PopRandomReady() {
  // The draw comes from the seeded generator, so the same seed and the same ready list give the
  // same order.
  std::size_t index = random_.Below(ready_.size());
  Context* next = ready_[index];
  ready_.erase(ready_.begin() + static_cast<std::ptrdiff_t>(index));
  return next;
}

void Scheduler::Reschedule() {
  // Once a limit is exceeded nothing more is picked, which sends control to the host, where Run
  // reports it.
  Context* next = limitExceeded_.empty() ? PopReady() : nullptr;
  // Only a blocked context may move time itself. One that ended goes to the loop, which checks
  // whether the run is over.
  if (next == nullptr && current_->state_ == ContextState::Blocked && AdvanceToNextEvent())
    next = PopReady();
  // A context can pick itself, for example when it yields with no other ready; SwitchTo does not
  // accept a switch to the running context, so it just goes on.
  if (next == current_) {
    current_->state_ = ContextState::Running;
    return;
  }
  SwitchTo(next != nullptr ? *next : *host_);
}

// With nothing ready, the loop would move virtual time to the next event, which wakes the
// clock's context, and switch to it. A context that blocks then does the same itself, in the
// same order, and spares the two switches through the loop (one per bus frame and DPC on an
// otherwise idle machine). Where the loop would do anything else (end the run, stop at the time
// limit, report a deadlock) the context goes to the loop as before.
bool Scheduler::AdvanceToNextEvent() {
  Clock& clock = machine_.Clock();
  // Each condition is a case the loop treats differently: a run that is not active, the end of the
  // run, a bug check, no event left (a deadlock) or an event beyond the time limit.
  if (!inRun_ || shuttingDown_ || liveScenarioContexts_ == 0 || machine_.BugCheckRecord() ||
      !clock.HasPending() || clock.NextDueTime() > limits_.maxTime)
    return false;
  ReleaseFinishedStacks();
  clock.AdvanceTo(clock.NextDueTime());
  assert(!ready_.empty() && "an event that is due wakes the clock's context");
  return true;
}

void Scheduler::Preempt() {
  if (current_ == host_)
    return;
  ++preemptionPoints_;
  // The count covers the machine's whole life, so the run's starting value is taken off. With a
  // limit of 100 the 101st point of the run stops it.
  if (preemptionPoints_ - runStartPoints_ > limits_.maxPreemptionPoints) {
    // Livelock: contexts keep calling the kernel without the run ever ending. The running
    // context is left where it is, as after a bug check.
    limitExceeded_ = "more than " + std::to_string(limits_.maxPreemptionPoints) + " preemption points in one run";
    // The state is Ready but the context is not put in ready_, so nothing picks it again; the
    // report lists it as ready, not blocked.
    current_->state_ = ContextState::Ready;
    current_->blockedOn_ = BlockReason("preempted when the limit was reached");
    SwitchTo(*host_);
    assert(false && "a context of a stopped run was resumed");
    std::abort();
  }
  // The arrival takes the place of this point's random choice, and it happens under either policy.
  if (preemptionPoints_ == arrivalPoint_) {
    Arrive();
    return;
  }
  DeliverApcs();
  if (policy_ != SchedulingPolicy::Random || ready_.empty())
    return;
  // The extra value stands for staying: with two contexts ready the draw is 0, 1 or 2, and 2 keeps
  // the running one. Each of the three is equally likely.
  std::uint64_t choice = random_.Below(ready_.size() + 1);
  if (choice == ready_.size())
    return;
  Context* next = ready_[choice];
  // Taken out before the running context is appended, so that choice still names the right entry.
  ready_.erase(ready_.begin() + static_cast<std::ptrdiff_t>(choice));
  current_->state_ = ContextState::Ready;
  ready_.push_back(current_);
  SwitchTo(*next);
}

void Scheduler::SpawnAtPreemptionPoint(std::uint64_t point, ContextOptions options,
                                       std::function<void()> body) {
  assert(arrivalPoint_ == UINT64_MAX && "one arrival is pending at a time");
  assert(point > preemptionPoints_ && "the point has been passed already");
  arrivalPoint_ = point;
  arrival_ = Arrival{std::move(options), std::move(body)};
}

void Scheduler::Arrive() {
  // Cleared before the new context runs, so that its body may already ask for the next arrival.
  arrivalPoint_ = UINT64_MAX;
  Arrival arrival = std::move(arrival_);
  Context& arriving = Spawn(std::move(arrival.options), std::move(arrival.body));
  assert(ready_.back() == &arriving && "a spawned context is the last ready one");
  // Spawn queued the context, but it is switched to directly here; left in ready_, it would be
  // picked a second time.
  ready_.pop_back();
  current_->state_ = ContextState::Ready;
  ready_.push_back(current_);
  SwitchTo(arriving);
}

void Scheduler::Yield() {
  if (current_ == host_)
    return;
  current_->state_ = ContextState::Ready;
  // Under the Random policy the following pick may draw this same context, which then goes on
  // without a switch.
  ready_.push_back(current_);
  Reschedule();
}

void Scheduler::Block(BlockReason reason) {
  Context& self = *current_;
  if (self.IsHost()) {
    std::fprintf(stderr,
                 "tk: the test's own thread tried to block (%s); blocking services must be called on a "
                 "context inside Machine::Run\n",
                 reason.Describe().c_str());
    std::abort();
  }
  for (;;) {
    // APCs run before the wait because one of them may satisfy it: its Wake finds this context
    // running and sets wakePending_, which the next test consumes.
    DeliverApcs();
    if (self.wakePending_) {
      // A single flag holds the wake, so several wakes before one Block count as one.
      self.wakePending_ = false;
      return;
    }
    self.state_ = ContextState::Blocked;
    self.blockedOn_ = reason;
    Reschedule();
    // apcWake_ is set when the context was made ready for an APC alone. The loop then delivers it
    // and waits again for the same reason, unless the APC called Wake.
    if (!self.apcWake_)
      return;
    self.apcWake_ = false;
  }
}

void Scheduler::QueueKernelApc(Context& target, std::function<void()> routine) {
  assert(target.state_ != ContextState::Done && "an APC for a context that has ended");
  if (target.IsHost()) {
    routine();
    return;
  }
  target.pendingApcs_.push_back(std::move(routine));
  if (&target == current_) {
    DeliverApcs();
    return;
  }
  // A ready target delivers at a later preemption point, and one blocked at a raised level after
  // lowering it. Only a wait at PASSIVE_LEVEL is interrupted.
  if (target.state_ != ContextState::Blocked || target.irql_ != kPassiveLevel)
    return;
  target.apcWake_ = true;
  target.state_ = ContextState::Ready;
  ready_.push_back(&target);
}

void Scheduler::DeliverApcs() {
  Context& self = *current_;
  if (self.pendingApcs_.empty() || self.deliveringApcs_ || self.irql_ != kPassiveLevel)
    return;
  // An APC runs at APC_LEVEL, so none interrupts another.
  self.deliveringApcs_ = true;
  // PASSIVE_LEVEL and APC_LEVEL are both below DISPATCH_LEVEL, so writing the field directly
  // leaves the state of pageable memory unchanged.
  self.irql_ = kApcLevel;
  while (!self.pendingApcs_.empty()) {
    // Moved out and erased before the call, because the routine may queue another APC and make the
    // vector reallocate. Such an APC runs in this same loop.
    std::function<void()> routine = std::move(self.pendingApcs_.front());
    self.pendingApcs_.erase(self.pendingApcs_.begin());
    routine();
  }
  self.irql_ = kPassiveLevel;
  self.deliveringApcs_ = false;
}

void Scheduler::BlockIdle(BlockReason reason) {
  assert(current_->Lifetime() == ContextLifetime::Service && "only a service context idles");
  // The mark lets ShutDown tell a wait it may break from one it may not. After Block returns,
  // current_ is this context again.
  current_->idleWaiting_ = true;
  Block(reason);
  current_->idleWaiting_ = false;
}

void Scheduler::ShutDown() {
  assert(current_ == host_ && !inRun_ && "the machine ends from the test's own thread, between runs");
  if (shuttingDown_)
    return;
  shuttingDown_ = true;
  // After a stopped run contexts may be stuck anywhere, so the check applies only when the runs
  // completed.
  if (!stopped_)
    RequireOnlyIdleWaits();
  // Whatever was ready belongs to a run that ended: it is abandoned, not resumed.
  for (Context* context : ready_)
    context->state_ = ContextState::Blocked;
  ready_.clear();
  for (const std::unique_ptr<Context>& context : contexts_) {
    // Idle contexts that were ready a moment ago are now marked Blocked, so they are woken here
    // too.
    if (context->idleWaiting_ && context->state_ == ContextState::Blocked)
      Wake(*context);
  }
  // Each context runs until it ends or blocks again, and then control comes back here, because
  // virtual time does not advance outside a run.
  while (Context* next = PopReady())
    SwitchTo(*next);
  ReleaseFinishedStacks();
}

void Scheduler::RequireOnlyIdleWaits() const {
  std::size_t stuck = 0;
  for (const std::unique_ptr<Context>& context : contexts_) {
    if (context->state_ != ContextState::Blocked || context->idleWaiting_)
      continue;
    std::fprintf(stderr, "tk: context %s is still blocked (%s) when a machine whose runs completed ends\n",
                 context->Name().c_str(), context->BlockedOn().c_str());
    // Counting on instead of stopping at the first names every stuck context before the abort.
    ++stuck;
  }
  if (stuck == 0)
    return;
  // Its stack would stay mapped for good, and whatever it waits for never happened: a service
  // context waits for work only in an idle wait, which the machine's end can break.
  std::fprintf(stderr, "tk: %zu context(s) can neither finish nor be abandoned\n", stuck);
  std::abort();
}

void Scheduler::Wake(Context& context) {
  switch (context.state_) {
  case ContextState::Blocked:
    context.state_ = ContextState::Ready;
    ready_.push_back(&context);
    return;
  case ContextState::Running:
    // The context has not blocked yet; without this flag the wake would be lost and its next Block
    // could wait forever.
    context.wakePending_ = true;
    return;
  case ContextState::Ready:
    // Made ready for its APCs alone, it now has a wake of its own to return for.
    context.apcWake_ = false;
    return;
  case ContextState::Done:
    return;
  }
}

void Scheduler::AbandonRun() {
  Context& self = *current_;
  assert(!self.IsHost() && "the host has no run to abandon");
  // Done makes SwitchTo leave the fiber for good, and abandoned_ tells ReleaseFinishedStacks that
  // the body was cut off before its end.
  self.state_ = ContextState::Done;
  self.abandoned_ = true;
  finishedWithStacks_.push_back(&self);
  if (self.Lifetime() == ContextLifetime::Scenario)
    --liveScenarioContexts_;
  SwitchTo(*host_);
  assert(false && "a context of a stopped run was resumed");
  std::abort();
}

void Scheduler::Stop(RunResult result) { stopped_ = std::move(result); }

RunResult Scheduler::Run(const RunLimits& limits) {
  assert(current_ == host_ && !inRun_ && "Run is called from the test's own thread, one run at a time");
  if (stopped_)
    return *stopped_;
  limits_ = limits;
  runStartPoints_ = preemptionPoints_;
  inRun_ = true;
  Clock& clock = machine_.Clock();
  RunResult result;
  for (;;) {
    // The stop conditions come before any switch, so nothing else runs once a context has returned
    // here with a bug check or a limit.
    if (const std::optional<BugCheckReport>& report = machine_.BugCheckRecord()) {
      result.outcome = RunOutcome::BugCheck;
      result.bugCheck = *report;
      Stop(result);
      break;
    }
    if (!limitExceeded_.empty()) {
      result.outcome = RunOutcome::LimitExceeded;
      result.limit = limitExceeded_;
      result.deadlock = MakeDeadlockReport();
      Stop(result);
      break;
    }
    ReleaseFinishedStacks();
    // Ready contexts go before the end test, so service contexts finish work already due even when
    // the last scenario context is done.
    if (Context* next = PopReady()) {
      SwitchTo(*next);
      continue;
    }
    if (liveScenarioContexts_ == 0)
      break;
    if (clock.HasPending()) {
      std::int64_t due = clock.NextDueTime();
      // An event due exactly at maxTime still happens. Past it, the message is set and the next
      // turn of the loop builds the report.
      if (due > limits_.maxTime) {
        limitExceeded_ = "virtual time would pass " + std::to_string(limits_.maxTime) + " (100 ns units)";
        continue;
      }
      clock.AdvanceTo(due);
      continue;
    }
    result.outcome = RunOutcome::Deadlock;
    result.deadlock = MakeDeadlockReport();
    Stop(result);
    break;
  }
  inRun_ = false;
  return result;
}

DeadlockReport Scheduler::MakeDeadlockReport() const {
  DeadlockReport report;
  report.time = machine_.Clock().Now();
  for (const std::unique_ptr<Context>& context : contexts_) {
    if (context->IsHost() || context->state_ == ContextState::Done)
      continue;
    BlockedContext blocked;
    blocked.name = context->Name();
    blocked.kind = context->Kind();
    blocked.lifetime = context->Lifetime();
    // After a limit some contexts were able to run, so their last block reason would mislead.
    blocked.waitingOn = context->state_ == ContextState::Blocked ? context->BlockedOn() : "ready, not blocked";
    blocked.recentServices = context->RecentServices();
    report.contexts.push_back(std::move(blocked));
  }
  return report;
}

void Scheduler::ReleaseFinishedStacks() {
  std::size_t kept = 0;
  for (Context* context : finishedWithStacks_) {
    assert(context->state_ == ContextState::Done && context->fiber_ && "only an ended context gives up its stack");
    // The running context may have just ended on its own stack; it goes on a later turn.
    if (context == current_) {
      // Entries that stay are moved to the front in place; kept cannot pass the reading position,
      // so no unread entry is overwritten.
      finishedWithStacks_[kept++] = context;
      continue;
    }
    if (context->abandoned_)
      context->fiber_->Abandon();
    // The stack is taken out before the fiber is destroyed, so that it can go to the cache for a
    // later Spawn.
    const Fiber::Stack stack = context->fiber_->TakeStack();
    context->fiber_.reset();
    if (stack.mapping != nullptr)
      stacks_.Give(stack);
  }
  finishedWithStacks_.resize(kept);
}

Context& CurrentContext() { return CurrentMachine().Scheduler().Current(); }

void Preempt() { CurrentMachine().Scheduler().Preempt(); }

std::string Scheduler::NameStackAddress(std::uintptr_t address) const {
  for (const std::unique_ptr<Context>& context : contexts_) {
    if (std::optional<std::uintptr_t> depth = context->DepthInStack(address)) {
      // The longest text is "-0x", 16 hex digits and the terminator, 20 bytes in all. A depth of
      // 496 gives "-0x1F0".
      char text[24];
      std::snprintf(text, sizeof text, "-0x%llX", static_cast<unsigned long long>(*depth));
      return "stack of " + context->Name() + text;
    }
  }
  return {};
}

} // namespace tk

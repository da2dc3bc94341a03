#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ke/fiber.h"
#include "platform/ke/irql.h"

namespace tk {

// What a context stands for. Host is the test's own OS thread: it runs the scheduler loop and
// anything a test calls outside Machine::Run; it never blocks and is never preempted.
enum class ContextKind : std::uint8_t {
  Host,
  Thread,
  Dpc,
  Worker,
  System,
  HostController,
  Hub,
};

const char* ContextKindName(ContextKind kind);

enum class ContextState : std::uint8_t { Ready, Running, Blocked, Done };

class Context;

// What a blocked context waits for, kept unformatted (a wait costs no allocation) until a
// deadlock report describes it: "KeWaitForSingleObject on event #3", "KeAcquireSpinLock on
// spin lock #2, held by main". The strings must have static storage.
struct BlockReason {
  BlockReason(const char* what) : what(what) {}
  BlockReason(const char* what, const char* objectKind, std::uint32_t objectId, const Context* holder = nullptr)
      : what(what), objectKind(objectKind), objectId(objectId), holder(holder) {}

  std::string Describe() const;

  const char* what;
  const char* objectKind = nullptr;
  std::uint32_t objectId = 0;
  const Context* holder = nullptr;
};

// A Scenario context is one the run waits for (a caller's thread); a Service context lives as
// long as the machine and idles blocked (the DPC context, workers, the hub, the host
// controller): a run is over when every Scenario context is done and nothing else is ready.
enum class ContextLifetime : std::uint8_t { Scenario, Service };

struct ContextOptions {
  ContextKind kind = ContextKind::Thread;
  std::string name;
  ContextLifetime lifetime = ContextLifetime::Scenario;
  Irql irql = kPassiveLevel;
  std::size_t stackSize = Fiber::kDefaultStackSize;
};

// One execution context: a fiber, its IRQL, the spin locks it holds, and enough history (the
// last kernel services it called, what it is blocked on) to explain a deadlock. Contexts are
// created by Scheduler::Spawn and owned by the scheduler.
class Context {
public:
  static constexpr std::size_t kRecentServices = 8;

  Context(std::uint32_t id, ContextOptions options, std::function<void()> body);
  // The host context, wrapping the calling OS thread.
  explicit Context(std::uint32_t id);

  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  std::uint32_t Id() const { return id_; }
  ContextKind Kind() const { return options_.kind; }
  ContextLifetime Lifetime() const { return options_.lifetime; }
  const std::string& Name() const { return options_.name; }
  ContextState State() const { return state_; }
  bool IsHost() const { return options_.kind == ContextKind::Host; }
  // How far below the top of this context's stack `address` lies, if it lies in it.
  std::optional<std::uintptr_t> DepthInStack(std::uintptr_t address) const {
    return fiber_ ? fiber_->DepthInStack(address) : std::nullopt;
  }

  Irql CurrentIrql() const { return irql_; }
  // The running context's level decides whether pageable memory is paged out (Scheduler).
  void SetIrql(Irql irql);

  // Set by KeSetEvent with Wait TRUE: the caller still holds what the set took, and its next
  // kernel call must be the wait.
  bool OwesWait() const { return owesWait_; }
  void SetOwesWait(bool owesWait) { owesWait_ = owesWait; }

  // What the context is blocked on ("KeWaitForSingleObject on event #3"); empty unless blocked.
  std::string BlockedOn() const;
  // Blocked in an idle wait (WaitQueue::WaitIdle), which the machine's end may break.
  bool IdleWaiting() const { return idleWaiting_; }

  // The spin locks held, in acquisition order, by the kernel's object ids.
  const std::vector<std::uint32_t>& HeldSpinLocks() const { return heldSpinLocks_; }
  bool HoldsSpinLock(std::uint32_t lockId) const;
  void AddHeldSpinLock(std::uint32_t lockId);
  void RemoveHeldSpinLock(std::uint32_t lockId);

  // Kernel APCs queued to this context and not yet delivered: they run on it, in queue order,
  // whenever it is at PASSIVE_LEVEL at a preemption point or in a wait (see Scheduler).
  bool HasPendingApcs() const { return !pendingApcs_.empty(); }

  void RecordService(const char* name);
  // The last kernel services called, oldest first.
  std::vector<std::string> RecentServices() const;

  // The innermost routine holding a request that runs on this context, kept here for the I/O
  // manager, which checks on every call what the routine did with its request: a slot of the
  // context costs one load where a table keyed by context costs a search and a block each time
  // the context's first routine begins. Opaque to the kernel core.
  void* IoActivation() const { return ioActivation_; }
  void SetIoActivation(void* activation) { ioActivation_ = activation; }

private:
  friend class Scheduler;

  std::uint32_t id_;
  class Scheduler* scheduler_ = nullptr;
  ContextOptions options_;
  std::function<void()> body_;
  std::unique_ptr<Fiber> fiber_;
  ContextState state_ = ContextState::Ready;
  Irql irql_ = kPassiveLevel;
  bool owesWait_ = false;
  BlockReason blockedOn_{""};
  bool idleWaiting_ = false;
  // Set when the context is woken while still running (before it got to block): the next
  // Block returns at once instead of waiting for a wake that already happened.
  bool wakePending_ = false;
  // Made ready only to deliver its kernel APCs: once they ran it blocks again, unless one of
  // them satisfied its wait.
  bool apcWake_ = false;
  bool deliveringApcs_ = false;
  std::vector<std::function<void()>> pendingApcs_;
  // Stopped by a bug check midway through its body: its stack is abandoned, not unwound.
  bool abandoned_ = false;
  std::vector<std::uint32_t> heldSpinLocks_;
  std::array<const char*, kRecentServices> recentServices_{};
  std::size_t recentCount_ = 0;
  void* ioActivation_ = nullptr;
};

} // namespace tk

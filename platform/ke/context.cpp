/*
 * Holds the state of one execution context: its identity, IRQL, the reason it is blocked, its held
 * spin locks and its latest service calls. The scheduler's host context has a constructor of its
 * own; other contexts need a body to run.
 */
#include "platform/ke/context.h"

#include <algorithm>
#include <cassert>

#include "platform/ke/scheduler.h"

namespace tk {

const char* ContextKindName(ContextKind kind) {
  switch (kind) {
  case ContextKind::Host:
    return "host";
  case ContextKind::Thread:
    return "thread";
  case ContextKind::Dpc:
    return "dpc";
  case ContextKind::Worker:
    return "worker";
  case ContextKind::System:
    return "system";
  case ContextKind::HostController:
    return "host controller";
  case ContextKind::Hub:
    return "hub";
  }
  return "?";
}

void Context::SetIrql(Irql irql) {
  irql_ = irql;
  // Pageable memory is updated just for the running context; changing another's level only stores
  // it.
  if (scheduler_ != nullptr && &scheduler_->Current() == this)
    scheduler_->UpdatePageableMemory();
}

Context::Context(std::uint32_t id, ContextOptions options, std::function<void()> body)
    : id_(id), options_(std::move(options)), body_(std::move(body)), irql_(options_.irql) {
  assert(options_.kind != ContextKind::Host && "only the scheduler makes the host context");
  assert(body_ && "a context needs something to run");
  // An unnamed worker with id 7 becomes "worker 7". The member is used throughout, as the
  // parameter has been moved from.
  if (options_.name.empty())
    options_.name = std::string(ContextKindName(options_.kind)) + " " + std::to_string(id);
}

// The host gets no body and starts out as Running.
Context::Context(std::uint32_t id) : id_(id), fiber_(std::make_unique<Fiber>()) {
  options_.kind = ContextKind::Host;
  options_.name = "host";
  options_.lifetime = ContextLifetime::Service;
  state_ = ContextState::Running;
}

// Builds text such as "waiting on event #3, held by worker 7", leaving out the object or the
// holder when it is null.
std::string BlockReason::Describe() const {
  std::string text = what;
  if (objectKind != nullptr)
    text += std::string(" on ") + objectKind + " #" + std::to_string(objectId);
  if (holder != nullptr)
    text += ", held by " + holder->Name();
  return text;
}

std::string Context::BlockedOn() const {
  if (state_ != ContextState::Blocked)
    return {};
  return blockedOn_.Describe();
}

bool Context::HoldsSpinLock(std::uint32_t lockId) const {
  return std::find(heldSpinLocks_.begin(), heldSpinLocks_.end(), lockId) != heldSpinLocks_.end();
}

void Context::AddHeldSpinLock(std::uint32_t lockId) {
  assert(!HoldsSpinLock(lockId) && "a spin lock is held once");
  // A context holding more than a handful of spin locks at once is a runaway.
  assert(heldSpinLocks_.size() < 64 && "too many spin locks held at once");
  heldSpinLocks_.push_back(lockId);
}

void Context::RemoveHeldSpinLock(std::uint32_t lockId) {
  auto found = std::find(heldSpinLocks_.begin(), heldSpinLocks_.end(), lockId);
  assert(found != heldSpinLocks_.end() && "only a held spin lock can be removed");
  heldSpinLocks_.erase(found);
}

// A ring: the count keeps growing and its remainder picks the entry, so a new name overwrites the
// oldest once the ring is full.
void Context::RecordService(const char* name) {
  recentServices_[recentCount_ % kRecentServices] = name;
  ++recentCount_;
}

std::vector<std::string> Context::RecentServices() const {
  std::vector<std::string> names;
  std::size_t count = std::min(recentCount_, kRecentServices);
  // Oldest first. With a ring of 4 and 6 calls recorded, i runs from 2 to 5 and reads entries 2,
  // 3, 0, 1.
  for (std::size_t i = recentCount_ - count; i < recentCount_; ++i)
    names.emplace_back(recentServices_[i % kRecentServices]);
  return names;
}

} // namespace tk

#pragma once

#include <cstdint>
#include <optional>
#include "platform/ke/context.h"
#include "platform/ke/waiter_list.h"
#include "platform/verifier/object_table.h"

struct _DISPATCHER_HEADER;

namespace tk {

// Object type codes the kernel keeps in DISPATCHER_HEADER.Type.
inline constexpr std::uint8_t kEventNotificationObject = 0;
inline constexpr std::uint8_t kEventSynchronizationObject = 1;
inline constexpr std::uint8_t kTimerNotificationObject = 8;
inline constexpr std::uint8_t kTimerSynchronizationObject = 9;

enum class WaitStatus : std::uint8_t { Satisfied, TimedOut };

// The wait list of a waitable object (an event or a timer). The signal state itself stays
// where the driver sees it, in the object's DISPATCHER_HEADER. A wait is satisfied by the
// signal that releases it, not by the waiter once it runs again, so a synchronization object
// hands each signal to exactly one waiter even when others run in between.
// A zero timeout only polls the object; any other waits for it.
enum class WaitKind : std::uint8_t { Block, Poll };

class DispatcherState : public ObjectState {
public:
  explicit DispatcherState(_DISPATCHER_HEADER* header) : header_(header) {}

  // Signals the object: a notification object stays signalled and releases every waiter; a
  // synchronization object releases the first waiter and stays non-signalled, or stays
  // signalled for the next wait when nobody waits. Returns the previous signal state.
  std::int32_t Signal();
  // Satisfies the wait at once when the object is signalled (resetting a synchronization
  // object); else, for a blocking wait, blocks the running context until a signal releases it
  // or the deadline (absolute virtual time) passes; a poll times out at once. `reason`
  // describes the wait for reports.
  WaitStatus Wait(WaitKind kind, std::optional<std::int64_t> deadline, BlockReason reason);

  bool HasWaiters() const { return !waiters_.Empty(); }
  void CheckRelease(const TrackedObject& object) override;

private:
  struct Waiter {
    Context* context;
    bool satisfied = false;
    bool timedOut = false;
    Waiter* next = nullptr;
  };

  bool IsSynchronization() const;

  _DISPATCHER_HEADER* header_;
  WaiterList<Waiter> waiters_;
};

} // namespace tk

// How a lower driver pends the PnP requests it does not end at once: which it pends, as its
// PnpPending says (under BySeed the seed chooses, from a stream of the driver's own), and when
// and where each one ends: after up to a millisecond of virtual time, on the clock's context at
// DISPATCH_LEVEL, as a bus ends what its hardware answered, or on a thread of its own at
// PASSIVE_LEVEL, which an end that sends the request on needs.
#pragma once

#include <cstdint>
#include <functional>

#include "platform/ke/random.h"
#include "platform/pnp/lower_pnp.h"
#include "wdm/wdm.h"
#include "wdm/io.h"

namespace tk {

class Machine;

enum class PendedEnd : std::uint8_t {
  AnyLevel,     // the seed chooses the clock's context or a thread
  PassiveLevel, // a thread
};

class PendedPnp {
 public:
  // The longest a pended request waits before it ends.
  static constexpr std::int64_t kMaxDelay = 10'000; // 1 ms

  PendedPnp(Machine& machine, std::uint64_t salt);

  // Whether the next request is pended.
  bool Pends(PnpPending pending);
  // Marks the request pending at the caller's location and runs `end` later, where `level`
  // allows; returns STATUS_PENDING, for the dispatch routine to return.
  NTSTATUS Pend(PIRP irp, PendedEnd level, std::function<void()> end);

 private:
  Machine& machine_;
  Random random_;
};

} // namespace tk

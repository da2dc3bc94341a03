/*
 * Draws from one seeded stream whether a request is pended, how long it waits and where it ends,
 * so that the same seed and the same order of calls give the same choices.
 */
#include "platform/pnp/pended_pnp.h"

#include <utility>

#include "platform/ke/clock.h"
#include "platform/ke/scheduler.h"
#include "platform/ke/services.h"
#include "platform/machine/machine.h"

namespace tk {

PendedPnp::PendedPnp(Machine& machine, std::uint64_t salt)
    : machine_(machine), random_(machine.Config().seed ^ salt) {}

bool PendedPnp::Pends(PnpPending pending) {
  switch (pending) {
  case PnpPending::Never:
    return false;
  case PnpPending::BySeed:
    return random_.Below(2) == 0;
  case PnpPending::Always:
    return true;
  }
  return false;
}

NTSTATUS PendedPnp::Pend(PIRP irp, PendedEnd level, std::function<void()> end) {
  IoMarkIrpPending(irp);
  const std::int64_t delay = 1 + static_cast<std::int64_t>(random_.Below(kMaxDelay));
  // An end that needs PASSIVE_LEVEL skips this draw and is left to the thread below.
  const bool onClock = level == PendedEnd::AnyLevel && random_.Below(2) == 0;
  if (onClock) {
    Clock& clock = machine_.Clock();
    clock.Schedule(clock.Now() + delay, "a pended PnP request ends", std::move(end));
    return STATUS_PENDING;
  }
  ContextOptions options;
  options.kind = ContextKind::System;
  options.name = "pended pnp";
  machine_.Scheduler().Spawn(std::move(options), [delay, end = std::move(end)] {
    LARGE_INTEGER interval;
    // Negative means relative to now, in units of 100 ns: a delay of 10,000 waits 1 ms.
    interval.QuadPart = -delay;
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
    end();
  });
  return STATUS_PENDING;
}

} // namespace tk

// A call made from a thread context of its own, so that the test can act while it waits (a
// PnP query waiting for work in flight, say): whether it has returned, with what, and when.
#pragma once

#include <functional>
#include <optional>

#include "platform/ke/clock.h"
#include "platform/machine/machine.h"
#include "wdm/wdm.h"

namespace drivertest {

class CallFromAnotherContext {
 public:
  CallFromAnotherContext(tk::Machine& machine, std::function<NTSTATUS()> call) {
    machine.Spawn("call from another context", [this, &machine, call = std::move(call)] {
      const NTSTATUS status = call();
      returnedAt_ = machine.Clock().Now();
      status_ = status;
    });
  }
  CallFromAnotherContext(const CallFromAnotherContext&) = delete;
  CallFromAnotherContext& operator=(const CallFromAnotherContext&) = delete;

  bool Returned() const { return status_.has_value(); }
  NTSTATUS Status() const { return status_.value_or(STATUS_PENDING); }
  // Virtual time of the return; valid once Returned.
  std::int64_t ReturnedAt() const { return returnedAt_; }

 private:
  std::optional<NTSTATUS> status_;
  std::int64_t returnedAt_ = 0;
};

} // namespace drivertest

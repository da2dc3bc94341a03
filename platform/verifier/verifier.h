#pragma once

#include <cstdint>

#include "platform/ke/irql.h"
#include "platform/verifier/object_table.h"

namespace tk {

class Machine;

// The checks every run makes, the way the platform's driver verifier makes them: a broken rule
// bug checks (see bugcheck.h), which stops the run with a report. It is always on.
class Verifier {
public:
  explicit Verifier(Machine& machine) : machine_(machine) {}

  ObjectTable& Objects() { return objects_; }

  // IRQL_NOT_LESS_OR_EQUAL (0x0A: 0, current IRQL, maximum, 0) when the running context is
  // above `maximum` for `service`.
  void RequireIrqlAtMost(const char* service, Irql maximum);

  // The kernel core's end-of-machine check: a timer left armed (0xC7). Components report their
  // own leaks in MachineComponent::CheckAtTeardown before it runs; the executive's checks
  // (work items, pool) follow it.
  void CheckTimersAtTeardown();

  // What a driver image must not leave behind when it is unloaded: a timer armed, in its
  // memory or with a DPC of its own (0xC7, 0: the timer), a DPC of its own queued or running
  // (0xC7, 2: the routine), work of its own queued or running on a system worker thread (0xCE:
  // the routine). Each would run code that is gone.
  void CheckUnload(std::uintptr_t begin, std::uintptr_t end, const char* driverName);

private:
  Machine& machine_;
  ObjectTable objects_;
};

// The same check on the current machine.
void RequireIrqlAtMost(const char* service, Irql maximum);

} // namespace tk

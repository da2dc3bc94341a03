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

private:
  Machine& machine_;
  ObjectTable objects_;
};

// The same check on the current machine.
void RequireIrqlAtMost(const char* service, Irql maximum);

} // namespace tk

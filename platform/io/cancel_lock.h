#pragma once

#include <cstdint>

#include "platform/ke/irql.h"
#include "platform/ke/wait_queue.h"

namespace tk {

class Context;

// The system-wide cancel spin lock. It behaves as a spin lock does (DISPATCH_LEVEL while held,
// another acquirer spins until it is released) and counts among the holder's spin locks, under
// the id kSpinLockId that no driver lock gets, so the verifier's rules about holding spin locks
// cover it too.
class CancelLock {
public:
  static constexpr std::uint32_t kSpinLockId = 0;

  // Returns the IRQL to give back to Release.
  Irql Acquire(const char* service);
  void Release(Irql previous, const char* service);
  bool HeldByCurrent() const;

private:
  Context* holder_ = nullptr;
  WaitQueue spinners_;
};

} // namespace tk

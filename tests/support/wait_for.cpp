/*
 * Sleeps by letting a wait time out.
 */
#include "tests/support/wait_for.h"

namespace support {

NTSTATUS WaitFor(std::int64_t duration) {
  KEVENT never;
  KeInitializeEvent(&never, NotificationEvent, FALSE);
  LARGE_INTEGER timeout;
  // Negative means relative to now; positive would be absolute.
  timeout.QuadPart = -duration;
  return KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, &timeout);
}

} // namespace support

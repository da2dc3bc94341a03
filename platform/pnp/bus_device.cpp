/*
 * Stores the final status first, since completing a request can free it.
 */
#include "platform/pnp/bus_device.h"

namespace tk {

NTSTATUS CompleteAtBottom(PIRP irp, NTSTATUS status) {
  irp->IoStatus.Status = status;
  IofCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

} // namespace tk

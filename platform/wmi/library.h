// The kernel's WMI library (WMILIB): WmiSystemControl decodes the WMI requests that reach a
// provider as IRP_MJ_SYSTEM_CONTROL and calls the callbacks of its WMILIB_CONTEXT;
// WmiCompleteRequest, called by a callback, finishes the WNODE in the request's buffer and
// completes the request. The library keeps no state between the two: everything it needs is in
// the request's stack location and its WNODE. This component only holds what a test asks of it.
//
// Dispositions, as the platform documents them:
//   - a minor code that is no WMI request: IrpNotWmi, nothing touched;
//   - a WMI request whose ProviderId is not the device object: IrpForward, nothing touched;
//   - a request the library or a callback completed: IrpProcessed.
// The status returned is the request's own (IoStatus.Status) when the library did not complete
// it, and otherwise the status it completed with.
//
// A buffer too small for the data comes back as a WNODE_TOO_SMALL holding the size needed, the
// request completed with STATUS_SUCCESS, as the WMI service expects.
#pragma once

#include "platform/machine/machine_component.h"
#include "wdm/wdm.h"

namespace tk {

class Machine;

class WmiLibrary final : public MachineComponent {
 public:
  static constexpr const char* kComponentName = "WmiLibrary";

  explicit WmiLibrary(Machine&) {}

  // Before it calls a provider's callback the library waits until `gate` is signalled, as a
  // caller's thread that loses the processor there would: a test holds a request inside the
  // library with it. Null lets every request through.
  void HoldCallbacksUntil(PKEVENT gate) { gate_ = gate; }
  // Waits on the gate, if any; from WmiSystemControl at PASSIVE_LEVEL.
  void PassGate();

 private:
  PKEVENT gate_ = nullptr;
};

} // namespace tk

// A lower filter driver of the platform's own. When the machine asks for one, the PnP manager
// attaches one of its device objects above each device's physical device object before the
// function driver's AddDevice, as a lower filter named in the registry is loaded. It passes
// every request down, as a filter does: power requests with PoStartNextPowerIrp and
// PoCallDriver, everything else untouched. A PnP request it may pend first and send on later
// (the machine's LowerPnpConfig says which, from a thread at PASSIVE_LEVEL), and a test can have
// it answer the next request of a minor code itself with a failure, where the platform lets a
// lower driver fail one: a start, a stop or removal query (a veto), a capability query. It
// leaves the stack once the removal has been down it and the driver above has left (the PnP
// manager calls Detach then): a device object is not deleted with another still attached.
#pragma once

#include <cstddef>
#include <deque>
#include <map>

#include "platform/pnp/pended_pnp.h"
#include "wdm/wdm.h"
#include "wdm/io.h"

namespace tk {

class IoManager;
class Machine;

class LowerFilter {
 public:
  explicit LowerFilter(Machine& machine);
  ~LowerFilter();

  LowerFilter(const LowerFilter&) = delete;
  LowerFilter& operator=(const LowerFilter&) = delete;

  PDRIVER_OBJECT DriverObject() const { return driver_; }

  // A filter device object above the top of the physical device's stack; false when none
  // could be created.
  bool AttachAbove(PDEVICE_OBJECT physicalDevice);
  // Takes the filter out of the physical device's stack once nothing is attached above it: after
  // the removal, after a failed AddDevice, at the machine's end. Nothing when it has none.
  void Detach(PDEVICE_OBJECT physicalDevice);

  // The next request of this minor code that reaches a filter device is completed there with
  // `status`, a failure, instead of being passed down.
  void FailNext(UCHAR minorFunction, NTSTATUS status);

 private:
  static NTSTATUS NTAPI DispatchPnp(PDEVICE_OBJECT filter, PIRP irp);
  static NTSTATUS NTAPI DispatchPower(PDEVICE_OBJECT filter, PIRP irp);
  static NTSTATUS NTAPI DispatchAny(PDEVICE_OBJECT filter, PIRP irp);

  Machine& machine_;
  IoManager& io_;
  PDRIVER_OBJECT driver_;
  PendedPnp pended_;
  std::map<UCHAR, std::deque<NTSTATUS>> failures_;
};

} // namespace tk

#include "platform/pnp/lower_filter.h"

#include <cassert>

#include "platform/io/device_table.h"
#include "platform/io/io_manager.h"
#include "platform/ke/trace.h"
#include "platform/machine/machine.h"
#include "platform/pnp/device_node.h"

namespace tk {
namespace {

constexpr std::uint64_t kPendingSalt = 0xF17E'5A17'0000'0002ull;

// The filter device object's extension.
struct FilterExtension {
  LowerFilter* filter;
  PDEVICE_OBJECT lower;
};

FilterExtension& ExtensionOf(PDEVICE_OBJECT filter) {
  return *static_cast<FilterExtension*>(filter->DeviceExtension);
}

NTSTATUS PassDown(PDEVICE_OBJECT filter, PIRP irp) {
  IoSkipCurrentIrpStackLocation(irp);
  return IoCallDriver(ExtensionOf(filter).lower, irp);
}

// The codes a lower driver may fail: the platform's PnP manager copes with each failure. Only
// asserted, so unused where assertions are off.
[[maybe_unused]] bool MayFail(UCHAR minorFunction) {
  return minorFunction == IRP_MN_START_DEVICE || minorFunction == IRP_MN_QUERY_STOP_DEVICE ||
         minorFunction == IRP_MN_QUERY_REMOVE_DEVICE || minorFunction == IRP_MN_QUERY_CAPABILITIES;
}

} // namespace

LowerFilter::LowerFilter(Machine& machine)
    : machine_(machine), io_(machine.Component<IoManager>()),
      driver_(io_.CreateDriverObject(u"\\Driver\\PlatformLowerFilter")), pended_(machine, kPendingSalt) {
  for (PDRIVER_DISPATCH& routine : driver_->MajorFunction)
    routine = DispatchAny;
  driver_->MajorFunction[IRP_MJ_PNP] = DispatchPnp;
  driver_->MajorFunction[IRP_MJ_POWER] = DispatchPower;
}

LowerFilter::~LowerFilter() {
  // A filter device left in a stack at teardown is the I/O manager's leak to report.
  if (driver_->DeviceObject == nullptr)
    io_.DeleteDriverObject(driver_);
}

bool LowerFilter::AttachAbove(PDEVICE_OBJECT physicalDevice) {
  PDEVICE_OBJECT filter = nullptr;
  if (!NT_SUCCESS(IoCreateDevice(driver_, sizeof(FilterExtension), nullptr, FILE_DEVICE_UNKNOWN, 0,
                                 FALSE, &filter)))
    return false;
  PDEVICE_OBJECT lower = IoAttachDeviceToDeviceStack(filter, physicalDevice);
  if (lower == nullptr) {
    IoDeleteDevice(filter);
    return false;
  }
  ExtensionOf(filter) = FilterExtension{this, lower};
  filter->Flags |= lower->Flags & (DO_POWER_PAGABLE | DO_BUFFERED_IO | DO_DIRECT_IO);
  filter->Flags &= ~DO_DEVICE_INITIALIZING;
  return true;
}

void LowerFilter::Detach(PDEVICE_OBJECT physicalDevice) {
  PDEVICE_OBJECT filter = physicalDevice->AttachedDevice;
  // A driver above that did not leave at its removal is the removal's fault to report: the
  // filter stays under it.
  if (filter == nullptr || filter->DriverObject != driver_ || filter->AttachedDevice != nullptr)
    return;
  IoDetachDevice(physicalDevice);
  IoDeleteDevice(filter);
}

void LowerFilter::FailNext(UCHAR minorFunction, NTSTATUS status) {
  assert(MayFail(minorFunction) && "the platform lets no lower driver fail this request");
  assert(!NT_SUCCESS(status) && "a failure");
  failures_[minorFunction].push_back(status);
}

NTSTATUS NTAPI LowerFilter::DispatchPnp(PDEVICE_OBJECT filter, PIRP irp) {
  FilterExtension& extension = ExtensionOf(filter);
  LowerFilter& self = *extension.filter;
  const UCHAR minor = IoGetCurrentIrpStackLocation(irp)->MinorFunction;
  std::deque<NTSTATUS>& failures = self.failures_[minor];
  if (!failures.empty()) {
    const NTSTATUS status = failures.front();
    failures.pop_front();
    TraceF("lower filter: fails %s with 0x%08x", PnpMinorName(minor), static_cast<unsigned>(status));
    irp->IoStatus.Status = status;
    IofCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
  }
  if (!self.pended_.Pends(self.machine_.Config().lowerPnp.filterPending))
    return PassDown(filter, irp);
  // Sent on later with a location of its own below, which keeps this one's pending mark.
  return self.pended_.Pend(irp, PendedEnd::PassiveLevel, [lower = extension.lower, irp] {
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoCallDriver(lower, irp);
  });
}

NTSTATUS NTAPI LowerFilter::DispatchPower(PDEVICE_OBJECT filter, PIRP irp) {
  PoStartNextPowerIrp(irp);
  IoSkipCurrentIrpStackLocation(irp);
  return PoCallDriver(ExtensionOf(filter).lower, irp);
}

NTSTATUS NTAPI LowerFilter::DispatchAny(PDEVICE_OBJECT filter, PIRP irp) { return PassDown(filter, irp); }

} // namespace tk

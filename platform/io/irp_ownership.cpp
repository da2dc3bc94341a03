/*
 * Decides whether the calling routine may still pass on or complete a request. RequireLiveRequest
 * turns an address into a record, and DisposeOfRequest weighs that record's phase against the
 * innermost activation on the running context, then marks the activation as disposed. The phase
 * itself is only read here.
 */
#include "platform/io/irp_ownership.h"

#include "platform/io/io_manager.h"
#include "platform/io/io_rules.h"
#include "platform/verifier/bugcheck.h"

namespace tk {
namespace {

[[noreturn]] void NotOwned(const IrpRecord& record, const char* service, const char* why) {
  BugCheckF(bugcheck::kMultipleIrpCompleteRequests, reinterpret_cast<std::uintptr_t>(record.irp),
            record.id, 0, 0, "%s of request #%u (%s), which %s", service, record.id,
            IrpOriginName(record.origin), why);
}

} // namespace

IrpRecord& RequireLiveRequest(IrpTable& table, PIRP irp, const char* service) {
  IrpRecord* record = table.Find(irp);
  if (record == nullptr) {
    // A routine of this context still holds it: name the request and the routine's device.
    if (const Activation* holder = table.InnermostAt(irp)) {
      // A routine above the top location has no device and is reported as device #0.
      DeviceRecord* device = holder->device != nullptr ? CurrentIoManager().Devices().Find(holder->device)
                                                       : nullptr;
      BugCheckF(bugcheck::kMultipleIrpCompleteRequests, reinterpret_cast<std::uintptr_t>(irp),
                holder->record->id, 0, 0,
                "%s of request #%u by the routine of device #%u, which has completed or been "
                "freed already", service, holder->record->id, device != nullptr ? device->id : 0);
    }
    BugCheckF(bugcheck::kMultipleIrpCompleteRequests, reinterpret_cast<std::uintptr_t>(irp), 0, 0,
              0, "%s of a request that is not live: freed already, or never allocated", service);
  }
  return *record;
}

void DisposeOfRequest(IrpTable& table, IrpRecord& record, const char* service) {
  Activation* holder = table.Innermost(record);
  switch (record.phase) {
  case IrpPhase::Finished:
    NotOwned(record, service, "has completed already");
  case IrpPhase::Completing:
    // In this phase only the completion routine now running may dispose of the request; a caller
    // on another context does not find that activation on its own chain.
    if (holder == nullptr || holder != record.runningRoutine)
      NotOwned(record, service, "is being completed on another context");
    if (holder->disposed)
      NotOwned(record, service, "its completion routine passed on or completed already");
    holder->disposed = true;
    break;
  case IrpPhase::Idle:
    break;
  case IrpPhase::Owned:
    // A dispatch routine at location 2 that already passed the request on may dispose of it again
    // only while heldAt is 2. A caller without an activation for the request is accepted, as when
    // it was queued and is handled later.
    if (holder != nullptr && holder->disposed && record.heldAt != holder->location)
      NotOwned(record, service, "the calling routine had already passed on or completed");
    if (holder != nullptr)
      holder->disposed = true;
    break;
  }
  // Uses up the give-back, so that a second disposal by the same routine fails the heldAt test.
  record.heldAt = 0;
}

} // namespace tk

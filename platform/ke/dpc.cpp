// DPC objects: KeInitializeDpc fills the KDPC as the kernel does; queueing goes to the
// machine's DPC queue, whose context runs the routines at DISPATCH_LEVEL.

#include <memory>

#include "platform/ke/dpc_queue.h"
#include "platform/ke/services.h"
#include "platform/ke/trace.h"
#include "platform/machine/machine.h"
#include "platform/verifier/bugcheck.h"
#include "platform/verifier/verifier.h"

using namespace tk;

namespace {

// The kernel's object type code of a DPC.
constexpr UCHAR kDpcObject = 0x13;

class DpcState : public ObjectState {
public:
  explicit DpcState(PRKDPC dpc) : dpc_(dpc) {}

  void CheckRelease(const TrackedObject& object) override {
    // Asked of the queue, not of DpcData: the memory may already hold whatever replaces it.
    if (!CurrentMachine().Dpcs().Contains(dpc_))
      return;
    BugCheckF(bugcheck::kTimerOrDpcInvalid, 1, reinterpret_cast<std::uintptr_t>(object.address), 0, 0,
              "the memory of dpc #%u was released or initialised again while it was queued", object.id);
  }

private:
  PRKDPC dpc_;
};

TrackedObject& RequireDpc(PRKDPC Dpc, const char* service) {
  return CurrentMachine().Verifier().Objects().Require(Dpc, ObjectKind::Dpc, service);
}

} // namespace

extern "C" VOID NTAPI KeInitializeDpc(PRKDPC Dpc, PKDEFERRED_ROUTINE DeferredRoutine, PVOID DeferredContext) {
  EnterService("KeInitializeDpc");
  // Checked before the fields are overwritten: initialising a queued DPC again is a fault.
  TrackedObject& dpc =
      CurrentMachine().Verifier().Objects().Initialise(Dpc, ObjectKind::Dpc, std::make_unique<DpcState>(Dpc));
  Dpc->Type = kDpcObject;
  Dpc->Importance = MediumImportance;
  Dpc->Number = 0;
  Dpc->DpcListEntry.Flink = nullptr;
  Dpc->DpcListEntry.Blink = nullptr;
  Dpc->DeferredRoutine = DeferredRoutine;
  Dpc->DeferredContext = DeferredContext;
  Dpc->SystemArgument1 = nullptr;
  Dpc->SystemArgument2 = nullptr;
  Dpc->DpcData = nullptr;
  TraceF("dpc #%u", dpc.id);
}

extern "C" BOOLEAN NTAPI KeInsertQueueDpc(PRKDPC Dpc, PVOID SystemArgument1, PVOID SystemArgument2) {
  EnterService("KeInsertQueueDpc");
  TrackedObject& dpc = RequireDpc(Dpc, "KeInsertQueueDpc");
  bool queued = CurrentMachine().Dpcs().Insert(Dpc, SystemArgument1, SystemArgument2);
  TraceF("dpc #%u %s", dpc.id, queued ? "queued" : "already queued");
  return queued ? TRUE : FALSE;
}

extern "C" BOOLEAN NTAPI KeRemoveQueueDpc(PRKDPC Dpc) {
  EnterService("KeRemoveQueueDpc");
  TrackedObject& dpc = RequireDpc(Dpc, "KeRemoveQueueDpc");
  bool removed = CurrentMachine().Dpcs().Remove(Dpc);
  TraceF("dpc #%u %s", dpc.id, removed ? "removed from the queue" : "was not queued");
  return removed ? TRUE : FALSE;
}

extern "C" VOID NTAPI KeSetImportanceDpc(PRKDPC Dpc, KDPC_IMPORTANCE Importance) {
  EnterService("KeSetImportanceDpc");
  RequireDpc(Dpc, "KeSetImportanceDpc");
  Dpc->Importance = static_cast<UCHAR>(Importance);
}

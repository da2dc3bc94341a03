#include <cassert>
#include <memory>

#include "platform/ex/fault.h"
#include "platform/io/control_buffers.h"
#include "platform/io/io_manager.h"
#include "platform/io/io_rules.h"
#include "platform/io/request_names.h"
#include "platform/ke/scheduler.h"
#include "platform/ke/trace.h"
#include "platform/machine/machine.h"
#include "platform/verifier/verifier.h"

namespace tk {
namespace {

// The request is the I/O manager's, queued to the thread that built it: its completion ends
// in that thread, in a kernel APC, which copies the output back, fills the caller's status
// block, frees the request and signals the caller's event. The caller waits on the event only
// when IoCallDriver returned STATUS_PENDING: for a request that completed at once the platform
// does not promise the signal (ImmediateCompletionEvent says whether this machine gives it).
class ControlRequestOwner : public RequestOwner {
public:
  ControlRequestOwner(ULONG outputLength, std::unique_ptr<unsigned char[]> systemBuffer)
      : outputLength_(outputLength), systemBuffer_(std::move(systemBuffer)) {}

  void Finish(IrpRecord& record, PIRP irp) override {
    IoManager& io = CurrentIoManager();
    auto& thread = *reinterpret_cast<Context*>(irp->Tail.Overlay.Thread);
    if (thread.State() == ContextState::Done) {
      IoViolation(io_violation::kStatusBlockOnUnwoundStack,
                  reinterpret_cast<std::uintptr_t>(irp->UserIosb), 0, 0,
                  "request #%u from IoBuildDeviceIoControlRequest completed after its thread %s "
                  "ended: its status block and event were on a stack that has unwound",
                  record.id, thread.Name().c_str());
    }
    bool signal = irp->PendingReturned || io.SignalsImmediateCompletion();
    // The owner goes when Finish returns; the APC takes the buffer along.
    std::shared_ptr<unsigned char[]> buffer(std::move(systemBuffer_));
    ULONG outputLength = outputLength_;
    std::uint32_t id = record.id;
    CurrentMachine().Scheduler().QueueKernelApc(thread, [&io, irp, id, signal, outputLength, buffer] {
      IrpRecord* live = io.Irps().Find(irp);
      assert(live != nullptr && live->id == id && "a finished request stays until its APC");
      FinishControlBuffers(io, irp, outputLength);
      IO_STATUS_BLOCK status = irp->IoStatus;
      PIO_STATUS_BLOCK statusBlock = irp->UserIosb;
      PKEVENT event = irp->UserEvent;
      io.Irps().Free(*live);
      TraceF("request #%u ends in its thread%s", id, signal ? "" : ", event left alone");
      if (statusBlock != nullptr)
        *statusBlock = status;
      if (event != nullptr && signal)
        KeSetEvent(event, IO_NO_INCREMENT, FALSE);
    });
  }

private:
  ULONG outputLength_;
  std::unique_ptr<unsigned char[]> systemBuffer_;
};

} // namespace
} // namespace tk

extern "C" PIRP NTAPI IoBuildDeviceIoControlRequest(ULONG IoControlCode, PDEVICE_OBJECT DeviceObject,
                                                    PVOID InputBuffer, ULONG InputBufferLength,
                                                    PVOID OutputBuffer, ULONG OutputBufferLength,
                                                    BOOLEAN InternalDeviceIoControl, PKEVENT Event,
                                                    PIO_STATUS_BLOCK IoStatusBlock) {
  tk::EnterService("IoBuildDeviceIoControlRequest");
  tk::RequireIrqlAtMost("IoBuildDeviceIoControlRequest", tk::kApcLevel);
  auto caller = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  if (tk::CurrentMachine().Faults().ShouldFail(tk::FaultSite::IoBuildDeviceIoControlRequest, caller))
    return nullptr;
  tk::IoManager& io = tk::CurrentIoManager();
  tk::IrpRecord& record = io.Irps().Allocate(DeviceObject->StackSize, tk::IrpOrigin::ControlRequest);
  PIRP irp = record.irp;
  irp->RequestorMode = KernelMode;
  irp->UserIosb = IoStatusBlock;
  irp->UserEvent = Event;
  // Queued to the calling thread, as the platform queues such a request.
  irp->Tail.Overlay.Thread = reinterpret_cast<PETHREAD>(&tk::CurrentContext());
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = InternalDeviceIoControl ? IRP_MJ_INTERNAL_DEVICE_CONTROL : IRP_MJ_DEVICE_CONTROL;
  record.owner = io.Irps().MakeOwner<tk::ControlRequestOwner>(
      OutputBufferLength, tk::SetUpControlBuffers(io, irp, next, IoControlCode, InputBuffer,
                                                  InputBufferLength, OutputBuffer,
                                                  OutputBufferLength));
  if (tk::Tracing())
    tk::TraceF("request #%u: %s%s", record.id, tk::ControlCodeText(IoControlCode).c_str(),
               InternalDeviceIoControl ? ", internal" : "");
  return irp;
}

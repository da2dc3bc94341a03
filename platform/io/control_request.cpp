#include "platform/io/request_names.h"
#include "platform/ex/fault.h"
#include "platform/io/control_buffers.h"
#include "platform/io/io_manager.h"
#include "platform/ke/scheduler.h"
#include "platform/ke/trace.h"
#include "platform/machine/machine.h"
#include "platform/verifier/verifier.h"

namespace tk {
namespace {

// The request is the I/O manager's: on completion it fills the caller's status block, frees
// the request and signals the caller's event, whether or not the caller waits.
class ControlRequestOwner : public RequestOwner {
public:
  ControlRequestOwner(ULONG outputLength, std::unique_ptr<unsigned char[]> systemBuffer)
      : outputLength_(outputLength), systemBuffer_(std::move(systemBuffer)) {}

  void Finish(IrpRecord& record, PIRP irp) override {
    IoManager& io = CurrentIoManager();
    FinishControlBuffers(io, irp, outputLength_);
    IO_STATUS_BLOCK status = irp->IoStatus;
    PIO_STATUS_BLOCK statusBlock = irp->UserIosb;
    PKEVENT event = irp->UserEvent;
    io.Irps().Free(record);
    if (statusBlock != nullptr)
      *statusBlock = status;
    if (event != nullptr)
      KeSetEvent(event, IO_NO_INCREMENT, FALSE);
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
  record.owner = std::make_unique<tk::ControlRequestOwner>(
      OutputBufferLength, tk::SetUpControlBuffers(io, irp, next, IoControlCode, InputBuffer,
                                                  InputBufferLength, OutputBuffer,
                                                  OutputBufferLength));
  tk::TraceF("request #%u: %s%s", record.id, tk::ControlCodeText(IoControlCode).c_str(),
             InternalDeviceIoControl ? ", internal" : "");
  return irp;
}

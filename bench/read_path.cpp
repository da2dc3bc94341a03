// One 64 KiB read through the whole stack (the application's request, the I/O manager, the
// driver's dispatch and its eight staged transfers, the completion walk back to the application)
// against the same eight stages of 8 KiB sent straight to the bus by a minimal fixture driver
// that keeps one request, one URB and one stage MDL for all of them. Both sides wait for the
// same frames of the same bus, so what differs between them is software only. The two run as a
// pair, many pairs in one run (bench/rounds.h); the figure to read is `ratio`, the median of the
// per-pair ratios of the stack's time over the fixture's, with `ratio_p10` and `ratio_p90` as
// its spread, and `overhead_us`, what the stack adds to one read.
#include <benchmark/benchmark.h>

#include <memory>
#include <span>

#include "bench/driver_rig.h"
#include "bench/rounds.h"
#include "platform/io/io_manager.h"
#include "tests/support/select_configuration.h"

namespace {

constexpr ULONG kTotal = 65536;
constexpr ULONG kStage = 8192;
constexpr int kPairsPerRun = 16;
constexpr ULONG kTag = 0x68636E42; // "Bnch"

// The variants of a pair.
constexpr std::size_t kStack = 0;
constexpr std::size_t kFixture = 1;

NTSTATUS NTAPI StageDone(PDEVICE_OBJECT, PIRP irp, PVOID event) {
  // The caller waits only for a stage that pended.
  if (irp->PendingReturned)
    KeSetEvent(static_cast<PKEVENT>(event), IO_NO_INCREMENT, FALSE);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

// The fixture driver: it configures the device itself and reads its bulk IN pipe in stages,
// doing per stage what the driver does (rebuild the partial MDL, refill the URB and the bus's
// stack location, send) and nothing else.
class StagesToBus {
public:
  StagesToBus(PDEVICE_OBJECT device, std::uint8_t* buffer) : device_(device), buffer_(buffer) {
    Configure();
    irp_ = IoAllocateIrp(device_->StackSize, FALSE);
    urb_ = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPool, sizeof(URB), kTag));
    // The buffer is locked as an application's would be; the stage MDL is the driver's own.
    tk::IoManager& io = tk::CurrentMachine().Component<tk::IoManager>();
    whole_ = io.Mdls().Allocate(buffer_, kTotal, tk::MdlOwner::IoManager);
    tk::MdlTable::LockPages(whole_);
    whole_->MdlFlags |= MDL_WRITE_OPERATION;
    stage_ = IoAllocateMdl(buffer_, kTotal, FALSE, FALSE, nullptr);
    KeInitializeEvent(&stageDone_, SynchronizationEvent, FALSE);
  }

  ~StagesToBus() {
    IoFreeMdl(stage_);
    tk::CurrentMachine().Component<tk::IoManager>().Mdls().Free(whole_);
    ExFreePool(urb_);
    IoFreeIrp(irp_);
    ExFreePool(select_);
  }

  // The eight stages, one after the other; the bytes moved, or 0 when a stage failed.
  ULONG Read() {
    ULONG moved = 0;
    for (ULONG offset = 0; offset < kTotal; offset += kStage) {
      MmPrepareMdlForReuse(stage_);
      IoBuildPartialMdl(whole_, stage_, buffer_ + offset, kStage);
      UsbBuildInterruptOrBulkTransferRequest(
          urb_, sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER), pipe_, nullptr, stage_, kStage,
          USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK, nullptr);
      PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp_);
      next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
      next->Parameters.Others.Argument1 = urb_;
      next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
      IoSetCompletionRoutine(irp_, StageDone, &stageDone_, TRUE, TRUE, TRUE);
      if (IoCallDriver(device_, irp_) == STATUS_PENDING)
        KeWaitForSingleObject(&stageDone_, Executive, KernelMode, FALSE, nullptr);
      if (!NT_SUCCESS(irp_->IoStatus.Status))
        return 0;
      moved += urb_->UrbBulkOrInterruptTransfer.TransferBufferLength;
    }
    return moved;
  }

private:
  void Configure() {
    select_ = support::SelectFirstInterface(device_, kStage);
    pipe_ = select_->UrbSelectConfiguration.Interface.Pipes[0].PipeHandle;
  }

  PDEVICE_OBJECT device_;
  std::uint8_t* buffer_;
  PURB select_ = nullptr;
  USBD_PIPE_HANDLE pipe_ = nullptr;
  PIRP irp_ = nullptr;
  PURB urb_ = nullptr;
  PMDL whole_ = nullptr;
  PMDL stage_ = nullptr;
  KEVENT stageDone_;
};

void BM_ReadPath(benchmark::State& state) {
  rig::DriverRig driver(1, tk::usb::CompletionContext::HostControllerDpc);
  tk::usb::HubPort& bare =
      driver.Machine().Component<tk::usb::UsbBus>().Attach(rig::MakeSourceDevice());
  rig::Buffer stackBuffer = rig::PageAligned(kTotal);
  rig::Buffer busBuffer = rig::PageAligned(kTotal);
  std::unique_ptr<StagesToBus> fixture;
  driver.Run("fixture", [&] {
    fixture = std::make_unique<StagesToBus>(bare.PhysicalDevice(), busBuffer.get());
  });

  rig::Rounds pairs(2);
  bool failed = false;
  for (auto _ : state) {
    driver.Run("reads", [&] {
      for (int i = 0; i < kPairsPerRun; ++i) {
        pairs.Round([&](std::size_t variant) {
          if (variant == kStack) {
            tk::IoResult result = driver.App().Read(driver.Pipe(0), stackBuffer.get(), kTotal);
            failed |= result.status != STATUS_SUCCESS || result.information != kTotal;
          } else {
            failed |= fixture->Read() != kTotal;
          }
          return 1.0;
        });
      }
    });
  }
  driver.Run("fixture", [&] { fixture.reset(); });
  if (failed)
    state.SkipWithError("a read did not move 64 KiB");
  pairs.ReportRatio(state, "ratio", kStack, kFixture);
  pairs.ReportCost(state, "stack_us", kStack, 1e6);
  pairs.ReportCost(state, "bus_us", kFixture, 1e6);
  pairs.Report(
      state, "overhead_us",
      [](std::span<const double> cost) { return (cost[kStack] - cost[kFixture]) * 1e6; },
      rig::Spread::Hidden);
  pairs.ReportRounds(state);
}
BENCHMARK(BM_ReadPath)->Unit(benchmark::kMillisecond);

} // namespace

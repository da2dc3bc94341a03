// IoBuildDeviceIoControlRequest: the request is the I/O manager's. Completed at once or later,
// it fills the caller's status block, signals the caller's event and is freed; its buffers
// follow the method of the control code.

#include <cstring>

#include <gtest/gtest.h>

#include "platform/ex/fault.h"
#include "platform/io/io_manager.h"
#include "platform/ke/services.h"
#include "platform/machine/machine.h"
#include "tests/platform/support/io_fixture.h"
#include "tests/support/expect.h"

namespace tk::test {
namespace {

constexpr ULONG kBufferedCode = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x800, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr ULONG kNeitherCode = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x801, METHOD_NEITHER, FILE_ANY_ACCESS);
constexpr ULONG kOutDirectCode = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x802, METHOD_OUT_DIRECT, FILE_ANY_ACCESS);

TEST(IoControlRequest, CompletedAtOnceOrLaterFillsStatusSignalsEventAndFrees) {
  for (DispatchAction bottom : {DispatchAction::Complete, DispatchAction::Pend}) {
    Machine machine;
    RunResult result = machine.Run([&] {
      FixtureStack stack(1);
      stack.Layer(0).action = bottom;
      stack.Layer(0).status = STATUS_DEVICE_NOT_CONNECTED;
      KEVENT event;
      KeInitializeEvent(&event, NotificationEvent, FALSE);
      IO_STATUS_BLOCK status{};
      status.Status = 0x1234;
      PIRP irp = IoBuildDeviceIoControlRequest(0x220003, stack.Top(), nullptr, 0, nullptr, 0, TRUE,
                                               &event, &status);
      ASSERT_NE(irp, nullptr);
      PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
      EXPECT_EQ(next->MajorFunction, IRP_MJ_INTERNAL_DEVICE_CONTROL);
      EXPECT_EQ(next->Parameters.DeviceIoControl.IoControlCode, 0x220003u);
      EXPECT_EQ(irp->RequestorMode, KernelMode);

      NTSTATUS sent = IoCallDriver(stack.Top(), irp);
      if (bottom == DispatchAction::Pend) {
        EXPECT_EQ(sent, STATUS_PENDING);
        EXPECT_EQ(KeReadStateEvent(&event), 0) << "not signalled before completion";
        EXPECT_EQ(status.Status, 0x1234) << "status block untouched before completion";
        // Completed from another context while this one waits, as a bus driver would.
        CurrentMachine().Spawn("completer", [&] { stack.CompleteHeld(0, STATUS_DEVICE_NOT_CONNECTED); });
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
      } else {
        EXPECT_EQ(sent, STATUS_DEVICE_NOT_CONNECTED);
      }
      EXPECT_NE(KeReadStateEvent(&event), 0);
      EXPECT_EQ(status.Status, STATUS_DEVICE_NOT_CONNECTED);
      EXPECT_EQ(CurrentIoManager().Irps().LiveCount(), 0u) << "the I/O manager freed it";
      stack.Destroy();
    });
    EXPECT_TRUE(RanToCompletion(result));
    EXPECT_TRUE(RanToCompletion(machine.TearDown()));
  }
}

// A device that answers one control request and remembers what it was given.
struct SeenRequest {
  UCHAR major = 0;
  ULONG inputLength = 0;
  ULONG outputLength = 0;
  unsigned char systemBufferStart[8] = {};
  PVOID type3Input = nullptr;
  PVOID userBuffer = nullptr;
  PVOID mdlAddress = nullptr; // what the MDL in MdlAddress describes, if there is one
  ULONG mdlBytes = 0;
  NTSTATUS answer = STATUS_SUCCESS;
  ULONG_PTR information = 0;
};

NTSTATUS NTAPI AnswerControl(PDEVICE_OBJECT device, PIRP irp) {
  auto& seen = **static_cast<SeenRequest**>(device->DeviceExtension);
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  seen.major = stack->MajorFunction;
  seen.inputLength = stack->Parameters.DeviceIoControl.InputBufferLength;
  seen.outputLength = stack->Parameters.DeviceIoControl.OutputBufferLength;
  seen.type3Input = stack->Parameters.DeviceIoControl.Type3InputBuffer;
  seen.userBuffer = irp->UserBuffer;
  if (irp->MdlAddress != nullptr) {
    seen.mdlAddress = MmGetMdlVirtualAddress(irp->MdlAddress);
    seen.mdlBytes = MmGetMdlByteCount(irp->MdlAddress);
  }
  auto* system = static_cast<unsigned char*>(irp->AssociatedIrp.SystemBuffer);
  if ((stack->Parameters.DeviceIoControl.IoControlCode & 3) == METHOD_BUFFERED && system != nullptr) {
    std::memcpy(seen.systemBufferStart, system, sizeof seen.systemBufferStart);
    // The whole system buffer is the device's to write: the larger of the two lengths.
    std::memset(system, 0xAB, seen.inputLength > seen.outputLength ? seen.inputLength : seen.outputLength);
  }
  irp->IoStatus.Status = seen.answer;
  irp->IoStatus.Information = seen.information;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return seen.answer;
}

struct ControlDevice {
  PDRIVER_OBJECT driver;
  PDEVICE_OBJECT device;
  explicit ControlDevice(SeenRequest& seen) {
    driver = CurrentIoManager().CreateDriverObject(u"\\Driver\\Control");
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = AnswerControl;
    driver->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = AnswerControl;
    IoCreateDevice(driver, sizeof(SeenRequest*), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
    *static_cast<SeenRequest**>(device->DeviceExtension) = &seen;
  }
  ~ControlDevice() {
    IoDeleteDevice(device);
    CurrentIoManager().DeleteDriverObject(driver);
  }
};

NTSTATUS SendControl(PDEVICE_OBJECT device, ULONG code, void* input, ULONG inputLength,
                     void* output, ULONG outputLength, BOOLEAN internal, IO_STATUS_BLOCK& status) {
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  PIRP irp = IoBuildDeviceIoControlRequest(code, device, input, inputLength, output, outputLength,
                                           internal, &event, &status);
  NTSTATUS sent = IoCallDriver(device, irp);
  if (sent == STATUS_PENDING)
    KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
  return status.Status;
}

struct BufferedCase {
  const char* name;
  ULONG inputLength;
  ULONG outputLength;
  NTSTATUS answer;
  ULONG_PTR information;
  ULONG copiedBack; // bytes of the caller's output buffer the device's answer reaches
};

const BufferedCase kBuffered[] = {
    {"OutputLargerThanInput", 4, 16, STATUS_SUCCESS, 10, 10},
    {"InputLargerThanOutput", 16, 4, STATUS_SUCCESS, 4, 4},
    {"InformationBeyondOutputIsCut", 8, 8, STATUS_SUCCESS, 12, 8},
    {"FailureCopiesNothing", 8, 8, STATUS_UNSUCCESSFUL, 8, 0},
    {"NoOutput", 8, 0, STATUS_SUCCESS, 0, 0},
};

void PrintTo(const BufferedCase& c, std::ostream* os) { *os << c.name; }

class BufferedControl : public ::testing::TestWithParam<BufferedCase> {};

TEST_P(BufferedControl, InputCopiedInInformationBytesCopiedOut) {
  const BufferedCase& c = GetParam();
  Machine machine;
  RunResult result = machine.Run([&] {
    SeenRequest seen;
    seen.answer = c.answer;
    seen.information = c.information;
    ControlDevice control(seen);
    unsigned char input[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    unsigned char output[16];
    std::memset(output, 0x11, sizeof output);
    IO_STATUS_BLOCK status{};
    SendControl(control.device, kBufferedCode, input, c.inputLength, output, c.outputLength, FALSE,
                status);
    EXPECT_EQ(seen.major, IRP_MJ_DEVICE_CONTROL);
    EXPECT_EQ(seen.inputLength, c.inputLength);
    EXPECT_EQ(seen.outputLength, c.outputLength);
    EXPECT_EQ(std::memcmp(seen.systemBufferStart, input, c.inputLength < 8 ? c.inputLength : 8), 0);
    EXPECT_EQ(status.Status, c.answer);
    EXPECT_EQ(status.Information, c.information);
    for (ULONG at = 0; at < sizeof output; ++at)
      EXPECT_EQ(output[at], at < c.copiedBack ? 0xAB : 0x11) << "byte " << at;
  });
  EXPECT_TRUE(RanToCompletion(result));
  EXPECT_TRUE(RanToCompletion(machine.TearDown()));
}

INSTANTIATE_TEST_SUITE_P(Io, BufferedControl, ::testing::ValuesIn(kBuffered),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(IoControlRequest, NeitherPassesTheCallersAddresses) {
  Machine machine;
  RunResult result = machine.Run([&] {
    SeenRequest seen;
    ControlDevice control(seen);
    int input = 0;
    int output = 0;
    IO_STATUS_BLOCK status{};
    SendControl(control.device, kNeitherCode, &input, sizeof input, &output, sizeof output, TRUE,
                status);
    EXPECT_EQ(seen.major, IRP_MJ_INTERNAL_DEVICE_CONTROL);
    EXPECT_EQ(seen.type3Input, &input);
    EXPECT_EQ(seen.userBuffer, &output);
  });
  EXPECT_TRUE(RanToCompletion(result));
  EXPECT_TRUE(RanToCompletion(machine.TearDown()));
}

TEST(IoControlRequest, OutDirectDescribesTheOutputWithAnMdl) {
  Machine machine;
  RunResult result = machine.Run([&] {
    SeenRequest seen;
    ControlDevice control(seen);
    alignas(4096) static unsigned char output[3 * 4096];
    IO_STATUS_BLOCK status{};
    SendControl(control.device, kOutDirectCode, nullptr, 0, output + 100, 5000, FALSE, status);
    EXPECT_EQ(seen.mdlAddress, output + 100);
    EXPECT_EQ(seen.mdlBytes, 5000u);
    EXPECT_EQ(CurrentIoManager().Mdls().Live().size(), 0u) << "the MDL went with the request";
  });
  EXPECT_TRUE(RanToCompletion(result));
  EXPECT_TRUE(RanToCompletion(machine.TearDown()));
}

TEST(IoControlRequest, FaultPlanMakesItFail) {
  Machine machine;
  machine.Faults().FailNth(FaultSite::IoBuildDeviceIoControlRequest, 2);
  RunResult result = machine.Run([&] {
    SeenRequest seen;
    ControlDevice control(seen);
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK status{};
    PIRP first = IoBuildDeviceIoControlRequest(kNeitherCode, control.device, nullptr, 0, nullptr, 0,
                                               TRUE, &event, &status);
    EXPECT_NE(first, nullptr);
    EXPECT_EQ(IoBuildDeviceIoControlRequest(kNeitherCode, control.device, nullptr, 0, nullptr, 0,
                                            TRUE, &event, &status),
              nullptr);
    IoCallDriver(control.device, first);
  });
  EXPECT_TRUE(RanToCompletion(result));
  EXPECT_TRUE(RanToCompletion(machine.TearDown()));
}

} // namespace
} // namespace tk::test

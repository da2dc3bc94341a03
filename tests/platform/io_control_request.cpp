// IoBuildDeviceIoControlRequest: the request is the I/O manager's, and ends in the thread that
// built it. Completed at once or later, it fills the caller's status block and is freed there;
// its event is signalled for a request that pended, and for one completed at once only when
// the machine chooses to; its buffers follow the method of the control code.

#include <cstdint>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "platform/ex/fault.h"
#include "platform/io/io_manager.h"
#include "platform/io/io_rules.h"
#include "platform/ke/services.h"
#include "platform/machine/machine.h"
#include "tests/platform/support/io_fixture.h"
#include "tests/support/expect.h"

namespace tk::test {
namespace {

// Sends control requests built by IoBuildDeviceIoControlRequest to two kinds of device and checks
// what reaches the caller afterwards. The first tests use a FixtureStack and vary when the request
// completes, whether the event is signalled and at which IRQL the caller runs. The later ones use
// ControlDevice, whose AnswerControl writes what it was given into a SeenRequest owned by the test
// and answers with the status and length the test put there. The event and status block sit on the
// sending thread's stack, so that frame has to outlive the request. Checks that need a live
// machine run inside Run, the verdict on the run after it.
constexpr ULONG kBufferedCode = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x800, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr ULONG kNeitherCode = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x801, METHOD_NEITHER, FILE_ANY_ACCESS);
// A warning: the output is valid but shorter than the data the device had.
constexpr auto kBufferOverflow = static_cast<NTSTATUS>(0x80000005);
// With METHOD_OUT_DIRECT the caller's output range reaches the device as an MDL, not as a copy.
constexpr ULONG kOutDirectCode = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x802, METHOD_OUT_DIRECT, FILE_ANY_ACCESS);

// How the caller of one request fares: the request completes at once or pends below, the
// machine signals or not the event of a request completed at once, and the caller waits as it
// must (only after STATUS_PENDING) or whatever IoCallDriver returned.
enum class CallerWaits : std::uint8_t { OnlyWhenPending, Always };

// One row picks how the device completes, what the machine does with the event, and how the caller
// waits. The last two fields are the outcome expected from that mix.
struct EndCase {
  const char* name;
  DispatchAction bottom;
  ImmediateCompletionEvent immediate;
  CallerWaits waits;
  // For the row that hangs this is not reached, because the check on it stands after the wait.
  bool eventSet;  // after the call (and the wait, if any)
  bool hangs;     // the caller's wait never ends
};

// The pending row asks for NotSignalled and still expects a set event, which shows that the
// setting has no say once a request has pended. The last two rows differ just in that setting:
// with the same unconditional wait, one returns and the other deadlocks.
const EndCase kEnds[] = {
    {"AtOnceEventSignalled", DispatchAction::Complete, ImmediateCompletionEvent::Signalled,
     CallerWaits::OnlyWhenPending, true, false},
    {"AtOnceEventLeftAlone", DispatchAction::Complete, ImmediateCompletionEvent::NotSignalled,
     CallerWaits::OnlyWhenPending, false, false},
    {"PendingAlwaysSignalled", DispatchAction::Pend, ImmediateCompletionEvent::NotSignalled,
     CallerWaits::OnlyWhenPending, true, false},
    {"AtOnceWhenSignalledSurvivesAnUnconditionalWait", DispatchAction::Complete,
     ImmediateCompletionEvent::Signalled, CallerWaits::Always, true, false},
    {"AtOnceUnconditionalWaitHangs", DispatchAction::Complete,
     ImmediateCompletionEvent::NotSignalled, CallerWaits::Always, false, true},
};

void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

class ControlRequestEnd : public ::testing::TestWithParam<EndCase> {};

TEST_P(ControlRequestEnd, StatusBlockFilledRequestFreedEventAsThePlatformPromises) {
  const EndCase& c = GetParam();
  Machine machine;
  // Fixed before the run starts, so that the row and not the machine's seed decides about the
  // event.
  CurrentIoManager().ImmediateEvent() = c.immediate;
  RunResult result = machine.Run([&] {
    FixtureStack stack(1);
    stack.Layer(0).action = c.bottom;
    // An error status that differs from the zero of a cleared block, so a status block that was
    // never filled cannot pass for a completed one.
    stack.Layer(0).status = STATUS_DEVICE_NOT_CONNECTED;
    KEVENT event;
    // A notification event stays signalled after a wait is satisfied. The state read after the
    // wait relies on that; a synchronization event would have been reset by the wait itself.
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK status{};
    // A marker that no completion in this test writes, so that "not filled yet" can be told from
    // any real result.
    status.Status = 0x1234;
    PIRP irp = IoBuildDeviceIoControlRequest(0x220003, stack.Top(), nullptr, 0, nullptr, 0, TRUE,
                                             &event, &status);
    ASSERT_NE(irp, nullptr);
    // Before the send, the next location is the one the top driver will receive, so the builder's
    // work can be read there. The TRUE passed for the internal flag is what selects
    // IRP_MJ_INTERNAL_DEVICE_CONTROL.
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    EXPECT_EQ(next->MajorFunction, IRP_MJ_INTERNAL_DEVICE_CONTROL);
    EXPECT_EQ(next->Parameters.DeviceIoControl.IoControlCode, 0x220003u);
    EXPECT_EQ(irp->RequestorMode, KernelMode);

    // From here on the request belongs to the drivers and the I/O manager, so irp is not used
    // again.
    NTSTATUS sent = IoCallDriver(stack.Top(), irp);
    if (sent == STATUS_PENDING) {
      EXPECT_EQ(KeReadStateEvent(&event), 0) << "not signalled before completion";
      EXPECT_EQ(status.Status, 0x1234) << "status block untouched before completion";
      // Completed from another context while this one waits, as a bus driver would; the end
      // of the request waits for this thread.
      CurrentMachine().Spawn("completer", [&] {
        // CompleteHeld returns with the request still live: its last part is left to the thread
        // that built it, which is blocked in the wait below. The two checks after it see that
        // state between completion and end.
        stack.CompleteHeld(0, STATUS_DEVICE_NOT_CONNECTED);
        EXPECT_EQ(status.Status, 0x1234) << "the status block is filled in the caller's thread";
        EXPECT_EQ(CurrentIoManager().Irps().LiveCount(), 1u) << "freed in the caller's thread";
      });
    } else {
      EXPECT_EQ(sent, STATUS_DEVICE_NOT_CONNECTED);
    }
    // There is no timeout, so a wait on an event that nobody signals lasts for good. In the row
    // with Complete, NotSignalled and Always, the checks below are never reached and Run reports
    // the deadlock.
    if (sent == STATUS_PENDING || c.waits == CallerWaits::Always)
      KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
    EXPECT_EQ(KeReadStateEvent(&event) != 0, c.eventSet);
    EXPECT_EQ(status.Status, STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(CurrentIoManager().Irps().LiveCount(), 0u) << "the I/O manager freed it";
    stack.Destroy();
  });
  // Rows that finish must also tear down without complaint. The hanging row goes on to inspect the
  // deadlock report instead, and has no teardown to check.
  if (!c.hangs) {
    EXPECT_TRUE(RanToCompletion(result));
    EXPECT_TRUE(RanToCompletion(machine.TearDown()));
    return;
  }
  // The assertion comes first because the deadlock text is of use only if the run ended that way.
  // The text must name the wait on the event, so that a deadlock somewhere else does not pass.
  ASSERT_EQ(result.outcome, RunOutcome::Deadlock) << result.Describe();
  EXPECT_NE(result.deadlock.ToString().find("KeWaitForSingleObject on event"), std::string::npos)
      << result.Describe();
}

INSTANTIATE_TEST_SUITE_P(Io, ControlRequestEnd, ::testing::ValuesIn(kEnds),
                         [](const auto& info) { return std::string(info.param.name); });

// Tries seeds from 1 up to 64 and stops as soon as both outcomes have turned up. The test does not
// depend on which seed gives which outcome.
TEST(IoControlRequest, ByDefaultTheSeedDecidesWhetherAnImmediateCompletionSignals) {
  bool seen[2] = {false, false};
  for (std::uint64_t seed = 1; seed <= 64 && !(seen[0] && seen[1]); ++seed) {
    // ImmediateEvent is left alone here, unlike in the table above, so the default choice is what
    // gets tested.
    Machine machine({.seed = seed});
    RunResult result = machine.Run([&] {
      FixtureStack stack(1);
      stack.Layer(0).action = DispatchAction::Complete;
      KEVENT event;
      KeInitializeEvent(&event, NotificationEvent, FALSE);
      IO_STATUS_BLOCK status{};
      PIRP irp = IoBuildDeviceIoControlRequest(0x220003, stack.Top(), nullptr, 0, nullptr, 0,
                                               TRUE, &event, &status);
      EXPECT_EQ(IoCallDriver(stack.Top(), irp), STATUS_SUCCESS);
      // Index 0 records a run that left the event alone, index 1 one that signalled it. The test
      // reads the state and does not wait, since a wait would hang under the seeds that leave it
      // alone.
      seen[KeReadStateEvent(&event) != 0] = true;
      stack.Destroy();
    });
    EXPECT_TRUE(RanToCompletion(result));
    EXPECT_TRUE(RanToCompletion(machine.TearDown()));
  }
  EXPECT_TRUE(seen[0] && seen[1]) << "some seeds signal the event, others do not";
}

// The end of the request is a kernel APC, which cannot run while its thread is at APC_LEVEL:
// a thread that sends and waits there waits for good.
TEST(IoControlRequest, SentAndAwaitedAtApcLevelNeverEnds) {
  Machine machine;
  RunResult result = machine.Run([&] {
    FixtureStack stack(1);
    stack.Layer(0).action = DispatchAction::Pend;
    KIRQL old;
    // The level is not lowered again in this test, so the thread is still at APC_LEVEL when it
    // waits.
    KeRaiseIrql(APC_LEVEL, &old);
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK status{};
    PIRP irp = IoBuildDeviceIoControlRequest(0x220003, stack.Top(), nullptr, 0, nullptr, 0, TRUE,
                                             &event, &status);
    ASSERT_EQ(IoCallDriver(stack.Top(), irp), STATUS_PENDING);
    // The completer does its part, but the event is set by the end of the request, which needs the
    // waiting thread below APC_LEVEL. Neither can go on, and the run ends in a deadlock.
    CurrentMachine().Spawn("completer", [&] { stack.CompleteHeld(0, STATUS_SUCCESS); });
    KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
    ADD_FAILURE() << "the wait at APC_LEVEL ended";
  });
  ASSERT_EQ(result.outcome, RunOutcome::Deadlock) << result.Describe();
  EXPECT_NE(result.deadlock.ToString().find("KeWaitForSingleObject on event"), std::string::npos)
      << result.Describe();
}

// Completed at once at APC_LEVEL, the request ends only once its thread comes back below it.
TEST(IoControlRequest, AtApcLevelTheEndWaitsUntilTheThreadLowersItsIrql) {
  Machine machine;
  // Signalling is fixed on, so that the event can be expected set once the IRQL has come down.
  CurrentIoManager().ImmediateEvent() = ImmediateCompletionEvent::Signalled;
  RunResult result = machine.Run([&] {
    FixtureStack stack(1);
    stack.Layer(0).action = DispatchAction::Complete;
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK status{};
    status.Status = 0x1234;
    KIRQL old;
    KeRaiseIrql(APC_LEVEL, &old);
    PIRP irp = IoBuildDeviceIoControlRequest(0x220003, stack.Top(), nullptr, 0, nullptr, 0, TRUE,
                                             &event, &status);
    EXPECT_EQ(IoCallDriver(stack.Top(), irp), STATUS_SUCCESS);
    // IoCallDriver has already returned success, yet the block still holds the marker and the
    // request is still counted as live. A caller at this level cannot read its result from the
    // status block yet.
    EXPECT_EQ(status.Status, 0x1234);
    EXPECT_EQ(CurrentIoManager().Irps().LiveCount(), 1u);
    // The held-back end of the request runs inside this call, so the block, the event and the live
    // count can be checked right after it without a wait.
    KeLowerIrql(old);
    EXPECT_EQ(status.Status, STATUS_SUCCESS);
    EXPECT_NE(KeReadStateEvent(&event), 0);
    EXPECT_EQ(CurrentIoManager().Irps().LiveCount(), 0u);
    stack.Destroy();
  });
  EXPECT_TRUE(RanToCompletion(result));
  EXPECT_TRUE(RanToCompletion(machine.TearDown()));
}

// A device that answers one control request and remembers what it was given.
struct SeenRequest {
  UCHAR major = 0;
  ULONG inputLength = 0;
  ULONG outputLength = 0;
  // The first eight bytes as they arrived, saved before the device overwrites the buffer with its
  // answer.
  unsigned char systemBufferStart[8] = {};
  PVOID type3Input = nullptr;
  PVOID userBuffer = nullptr;
  PVOID mdlAddress = nullptr; // what the MDL in MdlAddress describes, if there is one
  ULONG mdlBytes = 0;
  // Set by the test before it sends, as is information below; the fields above are filled in by
  // the device.
  NTSTATUS answer = STATUS_SUCCESS;
  ULONG_PTR information = 0;
};

// Records the request, answers it and completes it before returning, so a sender does not get
// STATUS_PENDING from it.
NTSTATUS NTAPI AnswerControl(PDEVICE_OBJECT device, PIRP irp) {
  // The device extension holds a pointer to the test's SeenRequest, not the record itself, hence
  // the two dereferences.
  auto& seen = **static_cast<SeenRequest**>(device->DeviceExtension);
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  seen.major = stack->MajorFunction;
  seen.inputLength = stack->Parameters.DeviceIoControl.InputBufferLength;
  seen.outputLength = stack->Parameters.DeviceIoControl.OutputBufferLength;
  seen.type3Input = stack->Parameters.DeviceIoControl.Type3InputBuffer;
  seen.userBuffer = irp->UserBuffer;
  // The MDL has to be read before completion, because it goes away together with the request. The
  // address and length are copied out for the test to check later.
  if (irp->MdlAddress != nullptr) {
    seen.mdlAddress = MmGetMdlVirtualAddress(irp->MdlAddress);
    seen.mdlBytes = MmGetMdlByteCount(irp->MdlAddress);
  }
  auto* system = static_cast<unsigned char*>(irp->AssociatedIrp.SystemBuffer);
  // The low two bits of a control code are its method. Under the other methods the system buffer
  // is not the place for the answer, so nothing is written.
  if ((stack->Parameters.DeviceIoControl.IoControlCode & 3) == METHOD_BUFFERED && system != nullptr) {
    // Copies a fixed eight bytes, so the larger length of a buffered request must be at least
    // eight. With 4 bytes in and 16 out the buffer has 16, which is enough.
    std::memcpy(seen.systemBufferStart, system, sizeof seen.systemBufferStart);
    // The whole system buffer is the device's to write: the larger of the two lengths.
    std::memset(system, 0xAB, seen.inputLength > seen.outputLength ? seen.inputLength : seen.outputLength);
  }
  // Both fields must be in place before IoCompleteRequest, since the copy to the caller is
  // governed by them. The return value comes from seen because the request may be gone by then.
  irp->IoStatus.Status = seen.answer;
  irp->IoStatus.Information = seen.information;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return seen.answer;
}

// Owns a driver object and one device for the length of a test. The SeenRequest must be declared
// before it, so that it outlives the device that points to it.
struct ControlDevice {
  PDRIVER_OBJECT driver;
  PDEVICE_OBJECT device;
  explicit ControlDevice(SeenRequest& seen) {
    driver = CurrentIoManager().CreateDriverObject(u"\\Driver\\Control");
    // Both major functions lead to the same routine, so the internal flag of a request shows up in
    // seen.major and not in who answers.
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = AnswerControl;
    driver->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = AnswerControl;
    IoCreateDevice(driver, sizeof(SeenRequest*), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
    *static_cast<SeenRequest**>(device->DeviceExtension) = &seen;
  }
  ~ControlDevice() {
    // The device goes before the driver object it was created from.
    IoDeleteDevice(device);
    CurrentIoManager().DeleteDriverObject(driver);
  }
};

// Builds, sends and if need be waits, then returns the status from the block rather than what
// IoCallDriver returned. It must not return while the request is pending, because the event is a
// local variable.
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
  // Zero for failures, whatever information says.
  ULONG copiedBack; // bytes of the caller's output buffer the device's answer reaches
};

// With 4 bytes in, 16 out and information 10, output bytes 0 to 9 become 0xAB and 10 to 15 keep
// 0x11. Information of 12 for an 8-byte output is accepted with a failure status, since nothing is
// copied then; with success it stops the run, as a later test shows.
const BufferedCase kBuffered[] = {
    {"OutputLargerThanInput", 4, 16, STATUS_SUCCESS, 10, 10},
    {"InputLargerThanOutput", 16, 4, STATUS_SUCCESS, 4, 4},
    {"WarningCopiesBack", 8, 8, kBufferOverflow, 8, 8},
    {"FailureCopiesNothing", 8, 8, STATUS_UNSUCCESSFUL, 8, 0},
    {"FailureWithInformationBeyondOutputCopiesNothing", 8, 8, STATUS_UNSUCCESSFUL, 12, 0},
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
    // A fill that differs from the device's 0xAB, so each byte shows whether the copy reached it.
    std::memset(output, 0x11, sizeof output);
    IO_STATUS_BLOCK status{};
    SendControl(control.device, kBufferedCode, input, c.inputLength, output, c.outputLength, FALSE,
                status);
    EXPECT_EQ(seen.major, IRP_MJ_DEVICE_CONTROL);
    EXPECT_EQ(seen.inputLength, c.inputLength);
    EXPECT_EQ(seen.outputLength, c.outputLength);
    // Compares just the bytes the caller supplied: with an input of 4, bytes 4 to 7 of the saved
    // start are not the caller's.
    EXPECT_EQ(std::memcmp(seen.systemBufferStart, input, c.inputLength < 8 ? c.inputLength : 8), 0);
    EXPECT_EQ(status.Status, c.answer);
    EXPECT_EQ(status.Information, c.information);
    // Walks the whole 16-byte array, not just outputLength, so a copy that ran past the caller's
    // length would show. With 16 in and 4 out, bytes 4 to 15 must be untouched.
    for (ULONG at = 0; at < sizeof output; ++at)
      EXPECT_EQ(output[at], at < c.copiedBack ? 0xAB : 0x11) << "byte " << at;
  });
  EXPECT_TRUE(RanToCompletion(result));
  EXPECT_TRUE(RanToCompletion(machine.TearDown()));
}

INSTANTIATE_TEST_SUITE_P(Io, BufferedControl, ::testing::ValuesIn(kBuffered),
                         [](const auto& info) { return std::string(info.param.name); });

// The I/O manager would copy Information bytes into the caller's smaller buffer.
TEST(IoControlRequest, BufferedInformationBeyondTheOutputStopsTheRun) {
  Machine machine;
  RunResult result = machine.Run([&] {
    SeenRequest seen;
    // Four more than the output holds. The answer stays STATUS_SUCCESS, so the copy is due and the
    // run must stop during completion, before the failure below is reached.
    seen.information = 12;
    ControlDevice control(seen);
    unsigned char output[8];
    IO_STATUS_BLOCK status{};
    SendControl(control.device, kBufferedCode, nullptr, 0, output, sizeof output, FALSE, status);
    ADD_FAILURE() << "the completion went through";
  });
  EXPECT_TRUE(BugCheckWas(result, 0xC9, io_violation::kInformationBeyondOutput));
}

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
    // The very pointers the caller passed arrive, with no copy in between: input in the stack
    // location, output in the request.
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
    // Page alignment fixes the geometry: 5000 bytes from offset 100 end at 5100, past the first
    // page boundary but well inside the three pages.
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
  // The count is of calls to this routine: the first build succeeds, the second returns null.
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
    // The first request is sent so that it gets completed and freed by the I/O manager before the
    // teardown check. AnswerControl completes at once, so no wait is needed.
    IoCallDriver(control.device, first);
  });
  EXPECT_TRUE(RanToCompletion(result));
  EXPECT_TRUE(RanToCompletion(machine.TearDown()));
}

} // namespace
} // namespace tk::test

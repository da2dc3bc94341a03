// The port's own requests: its status and reset, a port the hub disabled, scripted failures;
// and the idle notification: the callback on the hub's context, the request held until it is
// cancelled, a refusal, a second request while one is held, a cancel during the callback.
#include <gtest/gtest.h>

#include "platform/ke/clock.h"
#include "platform/ke/context.h"
#include "platform/ke/services.h"
#include "tests/platform/support/usb_client.h"
#include "tests/support/expect.h"

namespace {

using namespace tk::usb;
using namespace tk::usb::fixture;

constexpr ULONG kRead = USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK;
constexpr ULONG kWrite = USBD_TRANSFER_DIRECTION_OUT | USBD_SHORT_TRANSFER_OK;

ULONG PortStatus(BusClient& client, NTSTATUS expected = STATUS_SUCCESS) {
  ULONG status = 0;
  EXPECT_EQ(client.Call(IOCTL_INTERNAL_USB_GET_PORT_STATUS, &status), expected);
  return status;
}

class PortRequests : public ::testing::TestWithParam<CompletionContext> {};

TEST_P(PortRequests, StatusAndResetOfADisabledPort) {
  UsbMachine usb({.seed = 51}, {.completion = GetParam()});
  HubPort& port = usb.bus.Attach(MakeDefaultDevice().device);
  tk::ExpectCompleted(usb.machine.Run([&] {
    BusClient client(port.PhysicalDevice());
    auto selection = SelectFirstConfiguration(client);
    EXPECT_EQ(PortStatus(client), ULONG{USBD_PORT_ENABLED | USBD_PORT_CONNECTED});

    port.DisablePort();
    EXPECT_EQ(PortStatus(client), ULONG{USBD_PORT_CONNECTED});
    // Nothing reaches a device behind a disabled port.
    PoolBuffer out(16);
    auto lost = TransferRequest(selection->Pipe(1), out.data(), 16, kWrite);
    EXPECT_EQ(client.Submit(*lost->As<URB>()), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(lost->As<URB>()->UrbHeader.Status, USBD_STATUS_DEV_NOT_RESPONDING);

    const std::int64_t before = usb.machine.Clock().Now();
    EXPECT_EQ(client.Call(IOCTL_INTERNAL_USB_RESET_PORT), STATUS_SUCCESS);
    if (GetParam() == CompletionContext::HostControllerDpc) {
      EXPECT_GE(usb.machine.Clock().Now() - before, usb.bus.Config().portResetDuration);
    }
    EXPECT_EQ(port.PortResets(), 1u);
    EXPECT_EQ(PortStatus(client), ULONG{USBD_PORT_ENABLED | USBD_PORT_CONNECTED});
    // The hub gives the device its configuration back: the handles stay good.
    EXPECT_EQ(port.Device().configurationValue(), 1);
    auto write = TransferRequest(selection->Pipe(1), out.data(), 16, kWrite);
    EXPECT_EQ(client.Submit(*write->As<URB>()), STATUS_SUCCESS);
    PoolBuffer in(512);
    auto read = TransferRequest(selection->Pipe(0), in.data(), 512, kRead);
    EXPECT_EQ(client.Submit(*read->As<URB>()), STATUS_SUCCESS);
    EXPECT_EQ(read->As<URB>()->UrbBulkOrInterruptTransfer.TransferBufferLength, 16u);
  }));
}

INSTANTIATE_TEST_SUITE_P(BothCompletionContexts, PortRequests,
                         ::testing::Values(CompletionContext::Caller,
                                           CompletionContext::HostControllerDpc));

TEST(PortRequests, ScriptedFailuresAndBadArguments) {
  UsbMachine usb({.seed = 52});
  HubPort& port = usb.bus.Attach(MakeDefaultDevice().device);
  port.FailNextPortRequest(IOCTL_INTERNAL_USB_GET_PORT_STATUS, STATUS_UNSUCCESSFUL);
  port.FailNextPortRequest(IOCTL_INTERNAL_USB_RESET_PORT, static_cast<NTSTATUS>(0xC0000185));
  tk::ExpectCompleted(usb.machine.Run([&] {
    BusClient client(port.PhysicalDevice());
    EXPECT_EQ(PortStatus(client, STATUS_UNSUCCESSFUL), 0u);
    EXPECT_EQ(PortStatus(client), ULONG{USBD_PORT_ENABLED | USBD_PORT_CONNECTED});
    EXPECT_EQ(client.Call(IOCTL_INTERNAL_USB_RESET_PORT), static_cast<NTSTATUS>(0xC0000185));
    EXPECT_EQ(port.PortResets(), 0u);
    EXPECT_EQ(client.Call(IOCTL_INTERNAL_USB_GET_PORT_STATUS, nullptr), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(client.Call(IOCTL_INTERNAL_USB_CYCLE_PORT), STATUS_NOT_SUPPORTED);
  }));
}

// The port's status, its reset and a pipe's reset are served at PASSIVE_LEVEL only: the hub
// waits on its way through them. Sent from DISPATCH_LEVEL (through a request of the caller's
// own, which may be sent there), each stops the run.
TEST(PortRequests, StatusResetAndPipeResetAreSentAtPassiveLevelOnly) {
  enum class Sent { PortStatus, PortReset, PipeReset };
  for (Sent sent : {Sent::PortStatus, Sent::PortReset, Sent::PipeReset}) {
    SCOPED_TRACE(static_cast<int>(sent));
    UsbMachine usb({.seed = 53});
    HubPort& port = usb.bus.Attach(MakeDefaultDevice().device);
    tk::RunResult result = usb.machine.Run([&] {
      BusClient client(port.PhysicalDevice());
      auto selection = SelectFirstConfiguration(client);
      auto reset = PipeRequest(URB_FUNCTION_RESET_PIPE, selection->Pipe(0));
      ULONG status = 0;
      KIRQL old;
      KeRaiseIrql(DISPATCH_LEVEL, &old);
      std::unique_ptr<AsyncRequest> request;
      switch (sent) {
      case Sent::PortStatus:
        request = client.Start(IOCTL_INTERNAL_USB_GET_PORT_STATUS, &status);
        break;
      case Sent::PortReset:
        request = client.Start(IOCTL_INTERNAL_USB_RESET_PORT, nullptr);
        break;
      case Sent::PipeReset:
        request = client.StartUrb(*reset->As<URB>());
        break;
      }
      ADD_FAILURE() << "the request was served at DISPATCH_LEVEL";
      KeLowerIrql(old);
    });
    EXPECT_TRUE(tk::BugCheckWas(result, 0x0A)) << result.Describe();
  }
}

// The port of a device that has gone answers its status with nothing connected; a reset
// finds no device to reset.
TEST(PortRequests, AGoneDevicesPortReportsItselfNotConnected) {
  UsbMachine usb({.seed = 54});
  HubPort& port = usb.bus.Attach(MakeDefaultDevice().device);
  tk::ExpectCompleted(usb.machine.Run([&] {
    BusClient client(port.PhysicalDevice());
    port.Unplug();
    ULONG status = USBD_PORT_ENABLED | USBD_PORT_CONNECTED;
    EXPECT_EQ(client.Call(IOCTL_INTERNAL_USB_GET_PORT_STATUS, &status), STATUS_SUCCESS);
    EXPECT_EQ(status, 0u);
    EXPECT_EQ(client.Call(IOCTL_INTERNAL_USB_RESET_PORT), STATUS_DEVICE_NOT_CONNECTED);
  }));
}

// What the driver's callback saw.
struct IdleProbe {
  int calls = 0;
  tk::Irql irql = 0xFF;
  tk::ContextKind context = tk::ContextKind::Thread;
  std::int64_t time = 0;
  // When set, the callback waits for it, as a driver's callback waits for its power-down.
  PKEVENT hold = nullptr;
};

VOID NTAPI ProbeCallback(PVOID context) {
  auto& probe = *static_cast<IdleProbe*>(context);
  probe.calls++;
  probe.irql = KeGetCurrentIrql();
  probe.context = tk::CurrentContext().Kind();
  probe.time = tk::CurrentMachine().Clock().Now();
  if (probe.hold)
    KeWaitForSingleObject(probe.hold, Executive, KernelMode, FALSE, nullptr);
}

TEST(IdleNotification, TheHubCallsBackOnItsContextAndHoldsTheRequestUntilCancelled) {
  UsbMachine usb({.seed = 53});
  HubPort& port = usb.bus.Attach(MakeDefaultDevice().device);
  tk::ExpectCompleted(usb.machine.Run([&] {
    BusClient client(port.PhysicalDevice());
    IdleProbe probe;
    USB_IDLE_CALLBACK_INFO info{ProbeCallback, &probe};
    const std::int64_t sent = usb.machine.Clock().Now();
    auto idle = client.Start(IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION, nullptr, &info, sizeof info);
    EXPECT_EQ(idle->returned, STATUS_PENDING);
    Sleep(10 * usb.bus.Config().idleCallbackDelay);
    EXPECT_EQ(probe.calls, 1);
    EXPECT_EQ(probe.irql, tk::kPassiveLevel);
    EXPECT_EQ(probe.context, tk::ContextKind::Hub);
    EXPECT_EQ(probe.time - sent, usb.bus.Config().idleCallbackDelay);
    EXPECT_FALSE(idle->completed) << "the request stays with the hub after the callback";
    IoCancelIrp(idle->irp);
    EXPECT_EQ(client.Wait(*idle), STATUS_CANCELLED);
    EXPECT_EQ(probe.calls, 1);
  }));
}

TEST(IdleNotification, RefusalsBusyAndBadRecords) {
  UsbMachine usb({.seed = 54});
  HubPort& port = usb.bus.Attach(MakeDefaultDevice().device);
  port.AnswerNextIdle(IdleAnswer::Refuse(STATUS_NOT_SUPPORTED));
  port.AnswerNextIdle(IdleAnswer::NeverCall());
  tk::ExpectCompleted(usb.machine.Run([&] {
    BusClient client(port.PhysicalDevice());
    IdleProbe probe;
    USB_IDLE_CALLBACK_INFO info{ProbeCallback, &probe};
    auto refused = client.Start(IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION, nullptr, &info, sizeof info);
    EXPECT_EQ(client.Wait(*refused), STATUS_NOT_SUPPORTED);

    auto held = client.Start(IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION, nullptr, &info, sizeof info);
    EXPECT_EQ(held->returned, STATUS_PENDING);
    auto second = client.Start(IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION, nullptr, &info, sizeof info);
    EXPECT_EQ(client.Wait(*second), STATUS_DEVICE_BUSY);

    auto shortRecord = client.Start(IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION, nullptr, &info, 3);
    EXPECT_EQ(client.Wait(*shortRecord), STATUS_INVALID_PARAMETER);
    auto noRecord = client.Start(IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION, nullptr, nullptr, sizeof info);
    EXPECT_EQ(client.Wait(*noRecord), STATUS_INVALID_PARAMETER);

    Sleep(100 * usb.bus.Config().idleCallbackDelay);
    EXPECT_EQ(probe.calls, 0);
    IoCancelIrp(held->irp);
    EXPECT_EQ(client.Wait(*held), STATUS_CANCELLED);
  }));
}

// The hub waits for the driver's callback to return: a cancel during it completes the request
// only afterwards.
TEST(IdleNotification, ACancelDuringTheCallbackCompletesOnceItReturns) {
  UsbMachine usb({.seed = 55});
  HubPort& port = usb.bus.Attach(MakeDefaultDevice().device);
  tk::ExpectCompleted(usb.machine.Run([&] {
    BusClient client(port.PhysicalDevice());
    KEVENT release;
    KeInitializeEvent(&release, NotificationEvent, FALSE);
    IdleProbe probe;
    probe.hold = &release;
    USB_IDLE_CALLBACK_INFO info{ProbeCallback, &probe};
    auto idle = client.Start(IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION, nullptr, &info, sizeof info);
    Sleep(2 * usb.bus.Config().idleCallbackDelay);
    ASSERT_EQ(probe.calls, 1);
    IoCancelIrp(idle->irp);
    Sleep(usb.bus.Config().idleCallbackDelay);
    EXPECT_FALSE(idle->completed);
    KeSetEvent(&release, IO_NO_INCREMENT, FALSE);
    EXPECT_EQ(client.Wait(*idle), STATUS_CANCELLED);
    EXPECT_EQ(idle->completionContext, tk::ContextKind::Hub);
  }));
}

} // namespace

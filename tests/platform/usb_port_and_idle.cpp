// The port's own requests: its status and reset, a port the hub disabled, scripted failures;
// and the idle notification: the callback on the hub's context, the request held until it is
// cancelled, a refusal, a second request while one is held, a cancel during the callback; the
// request held while the callback's power-down has the port suspended, and each way it ends
// (cancel, D0, remote wakeup through the D0 that follows, surprise removal, removal); the
// kernels and the device states the hub refuses it in; what the verifier stops.
#include <functional>

#include <gtest/gtest.h>

#include "platform/ke/clock.h"
#include "platform/ke/context.h"
#include "platform/ke/services.h"
#include "platform/ke/virtual_time.h"
#include "platform/pnp/kernel_level.h"
#include "tests/platform/support/power_fixture.h"
#include "tests/platform/support/usb_client.h"
#include "tests/support/expect.h"
#include "tests/support/seeds.h"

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

// ---------------------------------------------------------------------------------------------
// The idle request while the device sleeps.

POWER_STATE DeviceState(DEVICE_POWER_STATE state) {
  POWER_STATE power{};
  power.DeviceState = state;
  return power;
}

NTSTATUS SetDevicePower(HubPort& port, DEVICE_POWER_STATE state) {
  tk::test::PowerOutcome outcome;
  EXPECT_EQ(tk::test::RequestPower(port.PhysicalDevice(), IRP_MN_SET_POWER, DeviceState(state), outcome),
            STATUS_PENDING);
  outcome.Wait();
  return outcome.status.Status;
}

// A callback as the hubs expect it of a driver: wait-wake armed first when the device can
// wake, then the device powered down, returning once it is there.
struct Sleeper {
  HubPort* port = nullptr;
  RemoteWakeup wake = RemoteWakeup::NotDeclared;
  int calls = 0;
  bool suspendedInCallback = false;
  tk::test::PowerOutcome wakeOutcome;
  PIRP wakeIrp = nullptr;
};

VOID NTAPI PowerDownCallback(PVOID context) {
  auto& sleeper = *static_cast<Sleeper*>(context);
  sleeper.calls++;
  if (sleeper.wake == RemoteWakeup::Declared) {
    POWER_STATE from{};
    from.SystemState = PowerSystemWorking;
    EXPECT_EQ(tk::test::RequestPower(sleeper.port->PhysicalDevice(), IRP_MN_WAIT_WAKE, from,
                                     sleeper.wakeOutcome, &sleeper.wakeIrp),
              STATUS_PENDING);
  }
  EXPECT_EQ(SetDevicePower(*sleeper.port, PowerDeviceD2), STATUS_SUCCESS);
  sleeper.suspendedInCallback = sleeper.port->Suspended();
}

struct IdleEnd {
  const char* name;
  RemoteWakeup wake;
  // What ends the held request, with the device asleep.
  std::function<void(HubPort& port, AsyncRequest& idle, Sleeper& sleeper)> end;
  NTSTATUS expected;
  // The port once the request has ended: the hub resumes it only for a D0.
  bool suspendedAfter;
};

void PrintTo(const IdleEnd& c, std::ostream* os) { *os << c.name; }

const IdleEnd kIdleEnds[] = {
    {"Cancelled", RemoteWakeup::NotDeclared,
     [](HubPort&, AsyncRequest& idle, Sleeper&) { IoCancelIrp(idle.irp); }, STATUS_CANCELLED, true},
    {"DeviceSetToD0", RemoteWakeup::NotDeclared,
     [](HubPort& port, AsyncRequest& idle, Sleeper&) {
       EXPECT_EQ(SetDevicePower(port, PowerDeviceD0), STATUS_SUCCESS);
       EXPECT_TRUE(idle.completed) << "the hub ends the request before the resume is over";
     },
     STATUS_SUCCESS, false},
    // The hub answers the wakeup by completing the wait-wake request; the idle request waits
    // for the D0 the driver asks for then.
    {"RemoteWakeupThenD0", RemoteWakeup::Declared,
     [](HubPort& port, AsyncRequest& idle, Sleeper& sleeper) {
       port.Device().SignalRemoteWakeup();
       sleeper.wakeOutcome.Wait();
       EXPECT_EQ(sleeper.wakeOutcome.status.Status, STATUS_SUCCESS);
       Sleep(tk::kMillisecond);
       EXPECT_FALSE(idle.completed) << "a remote wakeup alone leaves the idle request held";
       EXPECT_EQ(SetDevicePower(port, PowerDeviceD0), STATUS_SUCCESS);
     },
     STATUS_SUCCESS, false},
    // As the bus driver calls the port for IRP_MN_SURPRISE_REMOVAL and IRP_MN_REMOVE_DEVICE.
    {"SurpriseRemovalOfAFailedDevice", RemoteWakeup::NotDeclared,
     [](HubPort& port, AsyncRequest&, Sleeper&) {
       port.ReportFailed();
       port.SurpriseRemoval(port.PhysicalDevice());
     },
     STATUS_CANCELLED, true},
    {"Removal", RemoteWakeup::NotDeclared,
     [](HubPort& port, AsyncRequest&, Sleeper&) { port.RemoveDevice(port.PhysicalDevice()); },
     STATUS_CANCELLED, true},
    {"Unplug", RemoteWakeup::NotDeclared, [](HubPort& port, AsyncRequest&, Sleeper&) { port.Unplug(); },
     STATUS_DEVICE_NOT_CONNECTED, true},
};

class HeldIdleRequest : public ::testing::TestWithParam<IdleEnd> {};

TEST_P(HeldIdleRequest, StaysWhileTheDeviceSleepsUntilItEnds) {
  const IdleEnd& c = GetParam();
  support::ForEachSeed({1, 40}, [&](std::uint64_t seed) {
    UsbMachine usb({.seed = seed});
    HubPort& port = usb.bus.Attach(MakeDefaultDevice(c.wake).device);
    tk::ExpectCompleted(usb.machine.Run([&] {
      BusClient client(port.PhysicalDevice());
      auto selection = SelectFirstConfiguration(client);
      Sleeper sleeper;
      sleeper.port = &port;
      sleeper.wake = c.wake;
      USB_IDLE_CALLBACK_INFO info{PowerDownCallback, &sleeper};
      auto idle = client.Start(IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION, nullptr, &info, sizeof info);
      EXPECT_EQ(idle->returned, STATUS_PENDING);
      Sleep(10 * usb.bus.Config().idleCallbackDelay);
      ASSERT_EQ(sleeper.calls, 1);
      EXPECT_TRUE(sleeper.suspendedInCallback) << "the power-down suspends the port";
      EXPECT_EQ(port.RemoteWakeupEnabled(), c.wake == RemoteWakeup::Declared);
      EXPECT_FALSE(idle->completed) << "the request stays held while the device sleeps";

      c.end(port, *idle, sleeper);
      EXPECT_EQ(client.Wait(*idle), c.expected);
      EXPECT_EQ(port.Suspended(), c.suspendedAfter);
      EXPECT_EQ(sleeper.calls, 1);
      if (sleeper.wakeIrp != nullptr && !sleeper.wakeOutcome.done)
        IoCancelIrp(sleeper.wakeIrp);
      if (sleeper.wakeIrp != nullptr)
        sleeper.wakeOutcome.Wait();
      // The driver's D0 after a failed request brings the device back.
      if (port.Connected() && c.suspendedAfter) {
        EXPECT_EQ(SetDevicePower(port, PowerDeviceD0), STATUS_SUCCESS);
        EXPECT_FALSE(port.Suspended());
      }
    }));
    tk::ExpectCompleted(usb.machine.TearDown());
  });
}

INSTANTIATE_TEST_SUITE_P(EachEnd, HeldIdleRequest, ::testing::ValuesIn(kIdleEnds),
                         [](const auto& info) { return std::string(info.param.name); });

// The hub completes a request that reaches it cancelled already: its canceller took it between
// its building and its sending, and relies on that.
TEST(IdleNotification, ARequestCancelledBeforeItWasSentCompletesCancelled) {
  support::ForEachSeed({1, 40}, [&](std::uint64_t seed) {
    UsbMachine usb({.seed = seed});
    HubPort& port = usb.bus.Attach(MakeDefaultDevice().device);
    tk::ExpectCompleted(usb.machine.Run([&] {
      BusClient client(port.PhysicalDevice());
      IdleProbe probe;
      USB_IDLE_CALLBACK_INFO info{ProbeCallback, &probe};
      auto idle = client.Start(IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION, nullptr, &info, sizeof info,
                               SendAs::CancelledBeforeSending);
      EXPECT_EQ(client.Wait(*idle), STATUS_CANCELLED);
      Sleep(10 * usb.bus.Config().idleCallbackDelay);
      EXPECT_EQ(probe.calls, 0);
      EXPECT_EQ(port.PendingRequests(), 0u);
    }));
  });
}

// Only the hubs of Windows XP know the request; and they take it for a device in D0 only.
TEST(IdleNotification, RefusedBeforeWindowsXpAndForADeviceNotInD0) {
  struct Case {
    tk::KernelLevel level;
    DEVICE_POWER_STATE state;
    NTSTATUS expected;
  };
  for (const Case& c : {Case{tk::KernelLevel::Windows98, PowerDeviceD0, STATUS_NOT_SUPPORTED},
                        Case{tk::KernelLevel::WindowsMe, PowerDeviceD0, STATUS_NOT_SUPPORTED},
                        Case{tk::KernelLevel::Windows2000, PowerDeviceD0, STATUS_NOT_SUPPORTED},
                        Case{tk::KernelLevel::WindowsXp, PowerDeviceD2, STATUS_POWER_STATE_INVALID},
                        Case{tk::KernelLevel::WindowsXp, PowerDeviceD3, STATUS_POWER_STATE_INVALID}}) {
    SCOPED_TRACE(tk::KernelLevelTitle(c.level));
    UsbMachine usb({.seed = 56, .kernelLevel = c.level});
    HubPort& port = usb.bus.Attach(MakeDefaultDevice().device);
    tk::ExpectCompleted(usb.machine.Run([&] {
      BusClient client(port.PhysicalDevice());
      if (c.state != PowerDeviceD0) {
        EXPECT_EQ(SetDevicePower(port, c.state), STATUS_SUCCESS);
      }
      IdleProbe probe;
      USB_IDLE_CALLBACK_INFO info{ProbeCallback, &probe};
      auto idle = client.Start(IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION, nullptr, &info, sizeof info);
      EXPECT_EQ(client.Wait(*idle), c.expected);
      Sleep(10 * usb.bus.Config().idleCallbackDelay);
      EXPECT_EQ(probe.calls, 0);
    }));
  }
}

// What the verifier stops: the request sent above PASSIVE_LEVEL (0x0A), and the driver's
// request freed while the hub holds it (0xC9/0x20A) or freed twice (0x44).
TEST(IdleNotification, MisuseStopsTheRun) {
  enum class Misuse { SentAtDispatchLevel, FreedWhileHeld, FreedTwice };
  struct Case {
    Misuse misuse;
    std::uint32_t code;
    std::optional<std::uintptr_t> parameter;
  };
  for (const Case& c : {Case{Misuse::SentAtDispatchLevel, 0x0A, std::nullopt},
                        Case{Misuse::FreedWhileHeld, 0xC9, 0x20A},
                        Case{Misuse::FreedTwice, 0x44, std::nullopt}}) {
    SCOPED_TRACE(static_cast<int>(c.misuse));
    UsbMachine usb({.seed = 57});
    HubPort& port = usb.bus.Attach(MakeDefaultDevice().device);
    tk::RunResult result = usb.machine.Run([&] {
      BusClient client(port.PhysicalDevice());
      IdleProbe probe;
      USB_IDLE_CALLBACK_INFO info{ProbeCallback, &probe};
      std::unique_ptr<AsyncRequest> idle;
      switch (c.misuse) {
      case Misuse::SentAtDispatchLevel: {
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        idle = client.Start(IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION, nullptr, &info, sizeof info);
        KeLowerIrql(old);
        break;
      }
      case Misuse::FreedWhileHeld:
        idle = client.Start(IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION, nullptr, &info, sizeof info);
        IoFreeIrp(idle->irp);
        break;
      case Misuse::FreedTwice: {
        idle = client.Start(IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION, nullptr, &info, sizeof info);
        PIRP irp = idle->irp;
        IoCancelIrp(irp);
        client.Wait(*idle);
        IoFreeIrp(irp);
        break;
      }
      }
      ADD_FAILURE() << "the misuse went unnoticed";
    });
    EXPECT_TRUE(tk::BugCheckWas(result, c.code, c.parameter)) << result.Describe();
  }
}

} // namespace

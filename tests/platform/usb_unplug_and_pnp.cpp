// The device leaving its port with requests in flight, the PnP manager hearing of it, the
// device coming back, and the physical device object's capabilities as its model declares them.
#include <gtest/gtest.h>

#include "platform/io/io_manager.h"
#include "platform/pnp/pnp_manager.h"
#include "tests/platform/support/usb_client.h"
#include "tests/support/expect.h"

namespace {

using namespace tk::usb;
using namespace tk::usb::fixture;

// With the short transfer flag a packet smaller than the buffer counts as a normal end of the
// read.
constexpr ULONG kRead = USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK;
constexpr ULONG kWrite = USBD_TRANSFER_DIRECTION_OUT | USBD_SHORT_TRANSFER_OK;

// Fills the callback slot of the idle request; the tests look only at how that request completes.
VOID NTAPI IgnoreIdle(PVOID) {}

// Puts transfers and an idle request in flight, unplugs, and collects them all before sending
// anything new. Requests caught by the unplug and those sent after it must fail with the same pair
// of statuses, whichever context completes them.
TEST(Unplug, FailsEveryRequestInFlightAndEveryLaterOne) {
  for (CompletionContext completion : {CompletionContext::Caller, CompletionContext::HostControllerDpc}) {
    UsbMachine usb({.seed = 61}, {.completion = completion});
    HubPort& port = usb.bus.Attach(MakeDefaultDevice().device);
    tk::ExpectCompleted(usb.machine.Run([&] {
      BusClient client(port.PhysicalDevice());
      auto selection = SelectFirstConfiguration(client);
      PoolBuffer in(512);
      std::vector<std::unique_ptr<PoolBuffer>> urbs;
      std::vector<std::unique_ptr<AsyncRequest>> inFlight;
      // Two reads on one pipe and one on another: the unplug has to end a transfer queued behind
      // another as well as those at the head of a pipe.
      for (ULONG pipe : {0u, 0u, 2u}) {
        urbs.push_back(TransferRequest(selection->Pipe(pipe), in.data(), 512, kRead));
        inFlight.push_back(client.StartUrb(*urbs.back()->As<URB>()));
      }
      // Lives in the same scope as the request that points to it, and the request is waited for
      // before that scope ends.
      USB_IDLE_CALLBACK_INFO info{IgnoreIdle, nullptr};
      auto idle = client.Start(IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION, nullptr, &info, sizeof info);

      port.Unplug();
      for (std::size_t i = 0; i < inFlight.size(); ++i) {
        EXPECT_EQ(client.Wait(*inFlight[i]), STATUS_DEVICE_NOT_CONNECTED);
        EXPECT_EQ(urbs[i]->As<URB>()->UrbHeader.Status, USBD_STATUS_DEVICE_GONE);
      }
      EXPECT_EQ(client.Wait(*idle), STATUS_DEVICE_NOT_CONNECTED);
      // Counted only after every request has been waited for; the port may not hold on to any of
      // them.
      EXPECT_EQ(port.PendingRequests(), 0u);

      PoolBuffer out(8);
      // Uses a pipe handle from before the unplug, which must be answered with an error like any
      // other late request.
      auto later = TransferRequest(selection->Pipe(1), out.data(), 8, kWrite);
      EXPECT_EQ(client.Submit(*later->As<URB>()), STATUS_DEVICE_NOT_CONNECTED);
      EXPECT_EQ(later->As<URB>()->UrbHeader.Status, USBD_STATUS_DEVICE_GONE);
      // The port of a device that has gone still answers its status: nothing connected.
      ULONG status = USBD_PORT_CONNECTED | USBD_PORT_ENABLED;
      // The variable starts with both bits set, so a zero afterwards can only have been written by
      // the call.
      EXPECT_EQ(client.Call(IOCTL_INTERNAL_USB_GET_PORT_STATUS, &status), STATUS_SUCCESS);
      EXPECT_EQ(status, 0u);
      EXPECT_EQ(client.Call(IOCTL_INTERNAL_USB_RESET_PORT), STATUS_DEVICE_NOT_CONNECTED);
    }));
  }
}

// A script can pull the device out at the moment a given request reaches it.
TEST(Unplug, AtAScriptedRequest) {
  UsbMachine usb({.seed = 62});
  DefaultDevice model = MakeDefaultDevice();
  // The first two writes are answered normally and the third pulls the device out, so it fails
  // itself. This matches the three expected results in the loop below.
  model.device->Script(DefaultDevice::kBulkOut).ThenNormal(2).Then(ScriptedAnswer::Unplug());
  HubPort& port = usb.bus.Attach(std::move(model.device));
  tk::ExpectCompleted(usb.machine.Run([&] {
    BusClient client(port.PhysicalDevice());
    auto selection = SelectFirstConfiguration(client);
    PoolBuffer out(8);
    for (NTSTATUS expected : {STATUS_SUCCESS, STATUS_SUCCESS, STATUS_DEVICE_NOT_CONNECTED}) {
      auto write = TransferRequest(selection->Pipe(1), out.data(), 8, kWrite);
      EXPECT_EQ(client.Submit(*write->As<URB>()), expected);
    }
    EXPECT_FALSE(port.Connected());
  }));
}

// The PnP manager is told and takes the device down; plugged in again, the device is a new
// arrival on a new port and works there.
TEST(Unplug, ThePnpManagerHearsOfItAndTheDeviceCanComeBack) {
  UsbMachine usb({.seed = 63});
  tk::PnpManager& pnp = usb.machine.Component<tk::PnpManager>();
  tk::ExpectCompleted(usb.machine.Run([&] {
    // No driver serves the device here: the test talks to its physical device object alone.
    HubPort& port = usb.bus.Plug(MakeDefaultDevice().device, "no-such-image.so");
    // Everything after this reads through the node, so a null one ends the body here.
    ASSERT_NE(port.Node(), nullptr);
    EXPECT_EQ(port.Node()->state, tk::DeviceNodeState::NoDriver);
    port.Unplug();
    // The PnP manager handles the removal on its own, after Unplug. Without this wait the state
    // could be read before the node has reached Removed.
    pnp.WaitUntilIdle();
    EXPECT_TRUE(port.Node()->missing);
    EXPECT_EQ(port.Node()->state, tk::DeviceNodeState::Removed);

    // The old port object stays readable after the replug, which the comparison of the two numbers
    // relies on.
    HubPort& again = usb.bus.Replug(port, "no-such-image.so");
    EXPECT_NE(again.Number(), port.Number());
    // A new client on the new physical device object, with the configuration selected afresh:
    // nothing is carried over from before the unplug.
    BusClient client(again.PhysicalDevice());
    auto selection = SelectFirstConfiguration(client);
    EXPECT_EQ(selection->status, STATUS_SUCCESS);
  }));
}

// Only what depends on remote wakeup; the capabilities common to both models are checked directly
// in the test.
struct CapabilitiesCase {
  RemoteWakeup wake;
  SYSTEM_POWER_STATE systemWake;
  DEVICE_POWER_STATE deviceWake;
  bool wakeFromD2;
};

TEST(PhysicalDevice, ReportsTheCapabilitiesItsModelDeclares) {
  // Without remote wakeup there is no state to wake from. With it the device wakes the system from
  // S3 while in D2, which agrees with the D2 that S3 has in the mapping below.
  const CapabilitiesCase cases[] = {
      {RemoteWakeup::NotDeclared, PowerSystemUnspecified, PowerDeviceUnspecified, false},
      {RemoteWakeup::Declared, PowerSystemSleeping3, PowerDeviceD2, true},
  };
  for (const CapabilitiesCase& expected : cases) {
    UsbMachine usb({.seed = 64});
    HubPort& port = usb.bus.Attach(MakeDefaultDevice(expected.wake).device);
    tk::ExpectCompleted(usb.machine.Run([&] {
      tk::IoManager& io = usb.machine.Component<tk::IoManager>();
      // Filled in by the request through the pointer in the stack location, so it must outlive
      // SendAndWait.
      DEVICE_CAPABILITIES capabilities = tk::PnpManager::FreshCapabilities();
      PIRP irp = io.AllocateRequest(port.PhysicalDevice());
      PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
      next->MajorFunction = IRP_MJ_PNP;
      next->MinorFunction = IRP_MN_QUERY_CAPABILITIES;
      next->Parameters.DeviceCapabilities.Capabilities = &capabilities;
      // The initial status for a PnP request. If nothing handled the query it would come back
      // unchanged, so success shows that the device object answered it.
      irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
      EXPECT_EQ(io.SendAndWait(port.PhysicalDevice(), irp).Status, STATUS_SUCCESS);
      EXPECT_EQ(capabilities.Size, sizeof(DEVICE_CAPABILITIES));
      // Indexed by system power state: entry 1 is the working state and maps to D0, entries 2 to 4
      // are S1 to S3 and map to D2, and the last two map to D3. Entry 0 only fills the unspecified
      // slot, as the loop starts at PowerSystemWorking. The state is one more than the S number,
      // hence the subtraction in the message.
      const DEVICE_POWER_STATE mapping[] = {PowerDeviceUnspecified, PowerDeviceD0, PowerDeviceD2,
                                            PowerDeviceD2, PowerDeviceD2, PowerDeviceD3,
                                            PowerDeviceD3};
      for (int state = PowerSystemWorking; state < PowerSystemMaximum; ++state)
        EXPECT_EQ(capabilities.DeviceState[state], mapping[state]) << "S" << state - 1;
      EXPECT_EQ(capabilities.SystemWake, expected.systemWake);
      EXPECT_EQ(capabilities.DeviceWake, expected.deviceWake);
      EXPECT_EQ(bool(capabilities.WakeFromD2), expected.wakeFromD2);
      EXPECT_FALSE(capabilities.WakeFromD3);
      EXPECT_TRUE(capabilities.DeviceD2);
      EXPECT_TRUE(capabilities.Removable);
      EXPECT_FALSE(capabilities.SurpriseRemovalOK);
      // The address a device reports is the number of its port on the hub.
      EXPECT_EQ(capabilities.Address, port.Number());
    }));
  }
}

} // namespace

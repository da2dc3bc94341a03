// A whole session with power (a device that can wake the system is started and used, sleeps
// with a read waiting on its interrupt pipe, is woken by its own signal, is used again and is
// unplugged) run again and again with the first, second, third, ... request at one fault site
// failing, once or from then on, until a run sees no fault at all. Whatever fails, every run
// ends without a bug check or a hang and leaves nothing behind.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/po/system_power.h"
#include "tests/driver/support/driver_machine.h"
#include "tests/driver/support/fault_loop.h"

namespace drivertest {
namespace {


// Writes and reads back through the bulk pipes; each step is skipped when one it needs failed.
void MoveData(tk::Application& application, const std::u16string& link) {
  tk::OpenResult out = application.Open(link + u"\\PIPE01");
  tk::OpenResult in = application.Open(link + u"\\PIPE00");
  std::vector<std::uint8_t> data(9000, 0x5A);
  if (NT_SUCCESS(out.status) && NT_SUCCESS(in.status) &&
      NT_SUCCESS(application.Write(out.handle, data.data(), 9000).status))
    application.Read(in.handle, data.data(), 9000);
  for (const tk::OpenResult& opened : {out, in})
    if (NT_SUCCESS(opened.status))
      application.Close(opened.handle);
}

// The system sleeps in S3 through the power manager; the device's wake signal brings it back or,
// when wait-wake could not be armed (or the sleep was refused), the power manager's wake.
void SleepAndWake(DriverMachine& bench, tk::usb::UsbDevice& device) {
  tk::SystemPower& system = bench.machine.Component<tk::SystemPower>();
  if (!NT_SUCCESS(system.Sleep(PowerSystemSleeping3)))
    return;
  device.SignalRemoteWakeup();
  SleepFor(50 * kMillisecond);
  if (system.State() != PowerSystemWorking)
    system.Wake();
}

void Session(DriverMachine& bench) {
  tk::usb::DefaultDevice model = tk::usb::MakeDefaultDevice(tk::usb::RemoteWakeup::Declared);
  tk::usb::UsbDevice& device = *model.device;
  tk::usb::InterruptEvents& interrupts = *model.events;
  tk::usb::HubPort& port = bench.usb.Plug(std::move(model.device), TK_DRIVER_IMAGE);
  tk::DeviceNode& node = *port.Node();
  if (node.state != tk::DeviceNodeState::Added) {
    port.Unplug();
    return;
  }
  DEVICE_CAPABILITIES capabilities = tk::PnpManager::FreshCapabilities();
  bench.pnp.QueryCapabilities(node, capabilities);
  if (!NT_SUCCESS(bench.pnp.Start(node))) {
    bench.pnp.Remove(node);
    return;
  }
  tk::Application application(bench.machine);
  std::vector<std::u16string> links = application.EnumerateInterfaces(DEVICE_INTERFACE_GUID);
  const std::u16string link = links.empty() ? std::u16string() : links.front();
  MoveData(application, link);

  tk::OpenResult events = application.Open(link + u"\\PIPE02");
  std::uint8_t buffer[16];
  tk::Overlapped read;
  if (NT_SUCCESS(events.status))
    read = application.ReadAsync(events.handle, buffer, sizeof buffer);
  SleepAndWake(bench, device);
  // A read that the sleep did not end is answered now.
  interrupts.Raise({1});
  if (read)
    application.Wait(read);
  MoveData(application, link);
  if (NT_SUCCESS(events.status))
    application.Close(events.handle);
  port.Unplug();
  bench.pnp.HandlesClosed();
  bench.pnp.WaitUntilIdle();
}

class PowerFailureLoop : public ::testing::TestWithParam<FaultLoopCase> {};

TEST_P(PowerFailureLoop, EveryFailureEndsCleanly) {
  FailEachRequestInTurn<DriverMachine>(GetParam(), Session);
}

using tk::FaultPersistence;
using tk::FaultSite;

INSTANTIATE_TEST_SUITE_P(
    Sites, PowerFailureLoop,
    ::testing::Values(FaultLoopCase{FaultSite::PoolAllocation, FaultPersistence::Once},
                      FaultLoopCase{FaultSite::PoolAllocation, FaultPersistence::FromThenOn},
                      FaultLoopCase{FaultSite::PoRequestPowerIrp, FaultPersistence::Once},
                      FaultLoopCase{FaultSite::PoRequestPowerIrp, FaultPersistence::FromThenOn},
                      FaultLoopCase{FaultSite::IoBuildDeviceIoControlRequest,
                                    FaultPersistence::Once},
                      FaultLoopCase{FaultSite::IoBuildDeviceIoControlRequest,
                                    FaultPersistence::FromThenOn},
                      FaultLoopCase{FaultSite::IoAllocateMdl, FaultPersistence::Once},
                      FaultLoopCase{FaultSite::IoAllocateMdl, FaultPersistence::FromThenOn}),
    FaultLoopCaseName);

} // namespace
} // namespace drivertest

// A whole session (load, start, handles, a write and a read, a control code, a stop and a
// restart, the same again, an unplug during a read) run again and again with the first, second, third, ... request at one fault site failing, until
// a run sees no fault at all. Whatever fails, the driver must end every run without a bug check
// and leave nothing behind: the machine's teardown checks pool, requests, MDLs and objects.
#include <gtest/gtest.h>

#include <vector>

#include "platform/ex/fault.h"
#include "tests/driver/support/driver_machine.h"
#include "tests/driver/support/fault_loop.h"
#include "tests/support/expect.h"
#include "tests/support/test_name.h"

namespace drivertest {
namespace {

// Opens the whole device and two pipes, moves data through them and reads the descriptor;
// each step is skipped when one it needs failed.
void UseTheDevice(tk::Application& application) {
  std::vector<std::u16string> links = application.EnumerateInterfaces(DEVICE_INTERFACE_GUID);
  if (links.empty())
    return;
  std::vector<tk::Handle> handles;
  for (const std::u16string& suffix : {std::u16string(), PipeNameOf(1), PipeNameOf(0)}) {
    tk::OpenResult opened = application.Open(links[0] + suffix);
    handles.push_back(NT_SUCCESS(opened.status) ? opened.handle : 0);
  }
  std::vector<std::uint8_t> data(9000, 0x5A);
  std::uint8_t descriptor[64];
  if (handles[1] != 0 && NT_SUCCESS(application.Write(handles[1], data.data(), 9000).status) &&
      handles[2] != 0)
    application.Read(handles[2], data.data(), 9000);
  if (handles[0] != 0)
    application.DeviceIoControl(handles[0], IOCTL_GET_CONFIG_DESCRIPTOR, nullptr, 0, descriptor,
                                sizeof descriptor);
  for (tk::Handle handle : handles)
    if (handle != 0)
      application.Close(handle);
}

// The device is unplugged with a read in flight that only the unplug ends.
void UnplugDuringARead(DriverMachine& test, tk::usb::HubPort& port, tk::Application& application) {
  std::vector<std::u16string> links = application.EnumerateInterfaces(DEVICE_INTERFACE_GUID);
  tk::OpenResult in = links.empty() ? tk::OpenResult{} : application.Open(links[0] + PipeNameOf(0));
  std::uint8_t buffer[64];
  tk::Overlapped read;
  if (NT_SUCCESS(in.status))
    read = application.ReadAsync(in.handle, buffer, sizeof buffer);
  port.Unplug();
  if (read)
    application.Wait(read);
  if (NT_SUCCESS(in.status))
    application.Close(in.handle);
  test.pnp.HandlesClosed();
  test.pnp.WaitUntilIdle();
}

void Session(DriverMachine& test) {
  tk::usb::HubPort& port = test.usb.Plug(tk::usb::MakeDefaultDevice().device, TK_DRIVER_IMAGE);
  tk::DeviceNode& node = *port.Node();
  if (node.state != tk::DeviceNodeState::Added) {
    port.Unplug();
    return;
  }
  if (!NT_SUCCESS(test.pnp.Start(node))) {
    test.pnp.Remove(node);
    return;
  }
  tk::Application application(test.machine);
  UseTheDevice(application);
  if (!NT_SUCCESS(test.pnp.QueryStop(node))) {
    test.pnp.CancelStop(node);
  } else {
    test.pnp.Stop(node);
    if (!NT_SUCCESS(test.pnp.Start(node))) {
      test.pnp.Remove(node);
      return;
    }
  }
  UseTheDevice(application);
  UnplugDuringARead(test, port, application);
}

class FailureLoop : public ::testing::TestWithParam<tk::FaultSite> {};

TEST_P(FailureLoop, EveryFailureEndsCleanly) {
  FailEachRequestInTurn<DriverMachine>({GetParam()}, Session);
}

INSTANTIATE_TEST_SUITE_P(Sites, FailureLoop,
                         ::testing::Values(tk::FaultSite::PoolAllocation, tk::FaultSite::IoAllocateMdl,
                                           tk::FaultSite::IoBuildDeviceIoControlRequest),
                         [](const auto& info) { return support::TestNameOf(tk::FaultSiteName(info.param)); });

} // namespace
} // namespace drivertest

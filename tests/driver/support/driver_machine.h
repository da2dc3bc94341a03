// The fixture every test of the driver stands on: a machine with the USB bus and the PnP
// manager, into which a test plugs devices served by the real driver image.
//
// Writing a driver test:
//
//   - It goes into the file of the behaviour it guards (tests/driver/<behaviour>.cpp: the
//     driver's entry and device creation, the I/O count, start and capabilities, stop and
//     removal, bus requests, configuration, handles, transfers, control codes, WMI; or one of the
//     files that cut across them: the failure loop, the lifecycle through the PnP manager,
//     every request in every state, requests in flight, interruptions). A case like one that
//     is there is a new row of that table, not a new test.
//   - The body runs on the machine, and the machine's teardown (its leak checks) must pass:
//
//       DriverMachine test;                        // or test({.kernelLevel = ...}), a seed, ...
//       test.RunClean([&] {
//         StartedDevice device(test);              // started_device.h: plugged, started, pipes
//         tk::IoResult read = device.application.Read(device.in, buffer, sizeof buffer);
//         EXPECT_EQ(device.Context().OutstandingIo, 1);
//         device.Close();
//         TakeDown(test.pnp, *device.port);        // take_down.h: whatever state it is in
//       });
//
//   - The seed: a machine left on the default seed runs on the one TK_SEEDS chooses (1
//     without it); a test that sweeps seeds runs them through support::ForEachSeed
//     (tests/support/seeds.h), which TK_SEEDS also governs and which prints the replay command
//     of a failing seed. The machines of a test program load the driver from one mapping of
//     its image, handed to each with fresh globals, unless a machine names a cache of its own.
//   - The rest of this folder, by what it is: virtual_time.h (units, SleepFor), test_data.h
//     (bytes to write and find again), started_device.h (the default device started, with its
//     application and handles), gated_device.h (endpoints that hold every transfer until the
//     test opens them), call_from_another_context.h (a call that waits while the test acts),
//     pnp_steps.h (PnP requests as steps of a sequence), lower_driver.h (the drivers below,
//     scripted and recording), raw_request.h (requests no application can make), take_down.h.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "driver.h"
#include "platform/io/application.h"
#include "platform/ke/trace.h"
#include "platform/machine/machine.h"
#include "platform/pnp/pnp_manager.h"
#include "platform/usb/default_device.h"
#include "platform/usb/descriptor_builder.h"
#include "platform/usb/hub_port.h"
#include "platform/usb/usb_bus.h"
#include "public.h"
#include "tests/driver/support/virtual_time.h"

namespace drivertest {

// A device model with the default device's descriptor and `configuration` as its only
// configuration, and no endpoint behaviours: enough for a start, not for transfers.
std::unique_ptr<tk::usb::UsbDevice> DeviceWithConfiguration(tk::usb::Bytes configuration);

// The default device's configuration: one interface, bulk IN 0x81, bulk OUT 0x02, interrupt IN
// 0x83, built so that a test can change one thing of it.
tk::usb::DescriptorBuilder DefaultConfiguration();

class DriverMachine {
 public:
  explicit DriverMachine(tk::MachineConfig config = {});

  tk::Machine machine;
  tk::usb::UsbBus& usb;
  tk::PnpManager& pnp;

  // Plugs the device in with the driver image; the port, whose node has the driver added.
  // From a run's thread.
  tk::usb::HubPort& Plug(std::unique_ptr<tk::usb::UsbDevice> device);
  // Plugs and starts the default device; its port.
  tk::usb::HubPort& PlugDefault();
  // Runs `body` on the machine and expects the run and the machine's teardown (leak checks
  // included) to complete.
  void RunClean(std::function<void()> body);
};

// The driver's one setting, "MorvalquentisEnable" under its Parameters key, which it reads when it
// adds a device (on a Windows XP kernel only).
inline const std::u16string kParametersKey = u"" MORVALQUENTIS_PARAMETERS_KEY;
inline const std::u16string kSuspendValueName = u"" MORVALQUENTIS_SUSPEND_VALUE;
// Writes the setting as a REG_DWORD (non-zero allows selective suspend); before the device is
// plugged in, for the driver to see it.
void SetSuspendValue(tk::Machine& machine, ULONG value);

// The driver's record in the device's functional device object.
DEVICE_CONTEXT& ContextOf(const tk::usb::HubPort& port);

// The link name of the one enabled interface of the driver's class.
std::u16string OnlyLink(tk::Application& application);

// The name that opens pipe `index` after a link name, as this system's programs write it.
std::u16string PipeNameOf(unsigned index);

// Calls of a kernel service recorded in the trace from line `from` on.
std::size_t ServiceCallsSince(const tk::Trace& trace, std::size_t from, std::string_view service);

// Routines of the loaded driver image that tests call directly, on records the driver made.
struct DriverRoutines {
  LONG (*AddIoRef)(PDEVICE_CONTEXT context);
  LONG (*DropIoRef)(PDEVICE_CONTEXT context);
  NTSTATUS (*QueryRegistryDword)(PCWSTR keyPath, PCWSTR valueName, PULONG value);
  NTSTATUS (*ResetDevice)(PDEVICE_OBJECT functionalDevice);
  NTSTATUS (*AbortOpenPipes)(PDEVICE_OBJECT functionalDevice);
  NTSTATUS (*SubmitIdleRequest)(PDEVICE_CONTEXT context);
  VOID(NTAPI* IdleNotificationCallback)(PVOID context);
};

// The loaded driver's routines and its driver object; a device of it must have been added.
DriverRoutines RoutinesOf(DriverMachine& test);
PDRIVER_OBJECT DriverObjectOf(DriverMachine& test);
// The loaded driver's record at the PnP manager, with its image.
tk::LoadedDriver& LoadedDriverOf(DriverMachine& test);

} // namespace drivertest

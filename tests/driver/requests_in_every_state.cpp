// Every application request in every PnP state the device object lives through: creates,
// reads, writes and the three control codes are served in the working state alone, and are
// refused everywhere else before they reach the bus or leave a reference behind; cleanup and
// close succeed in every state. The requests come straight to the driver's device object, so
// that a device that was never started, whose interface no application can open, is asked too.
#include <gtest/gtest.h>

#include <vector>

#include "tests/driver/support/driver_machine.h"
#include "tests/driver/support/pnp_steps.h"
#include "tests/driver/support/raw_request.h"
#include "tests/driver/support/take_down.h"

namespace drivertest {
namespace {

using tk::usb::DefaultDevice;
using tk::usb::ScriptedAnswer;
using tk::usb::UsbDevice;

// The PnP steps, and a start whose selection of the configuration stalls: the descriptors are
// read and stored, so the device keeps a configuration descriptor but gets no pipe table.
enum class Step {
  Start,
  StartFailingAtSelection,
  QueryStop,
  Stop,
  CancelStop,
  QueryRemove,
  CancelRemove,
  SurpriseRemove,
};

struct StateCase {
  const char* name;
  std::vector<Step> steps;
  PNP_STATE state;
};

PnpStep PnpStepOf(Step step) {
  switch (step) {
  case Step::Start:
  case Step::StartFailingAtSelection:
    return PnpStep::Start;
  case Step::QueryStop:
    return PnpStep::QueryStop;
  case Step::Stop:
    return PnpStep::Stop;
  case Step::CancelStop:
    return PnpStep::CancelStop;
  case Step::QueryRemove:
    return PnpStep::QueryRemove;
  case Step::CancelRemove:
    return PnpStep::CancelRemove;
  case Step::SurpriseRemove:
    return PnpStep::SurpriseRemove;
  }
  return PnpStep::Start;
}

void Apply(DriverMachine& test, tk::usb::HubPort& port, Step step) {
  if (step == Step::StartFailingAtSelection)
    port.Device().Script(UsbDevice::kControlEndpoint).ThenNormal(3).Then(ScriptedAnswer::Stall());
  const NTSTATUS status = SendStep(test, *port.Node(), PnpStepOf(step));
  switch (step) {
  case Step::Start:
    ASSERT_TRUE(NT_SUCCESS(status));
    return;
  case Step::StartFailingAtSelection:
    ASSERT_FALSE(NT_SUCCESS(status));
    ASSERT_NE(ContextOf(port).ConfigDescriptor, nullptr);
    return;
  default:
    ASSERT_EQ(status, STATUS_SUCCESS);
    return;
  }
}

// Requests the bus has seen on the device's endpoints, and resets of its port.
std::size_t BusActivity(tk::usb::HubPort& port) {
  std::size_t seen = port.PortResets();
  for (std::uint8_t endpoint : {UsbDevice::kControlEndpoint, DefaultDevice::kBulkIn,
                                DefaultDevice::kBulkOut, DefaultDevice::kInterruptIn})
    seen += port.Device().Script(endpoint).RequestsSeen();
  return seen;
}

class EveryState : public ::testing::TestWithParam<StateCase> {};

TEST_P(EveryState, ServesApplicationRequestsOnlyWhileWorking) {
  const StateCase& param = GetParam();
  const bool served = param.state == StateWorking;
  const NTSTATUS refusal = served ? STATUS_SUCCESS : STATUS_INVALID_DEVICE_STATE;
  DriverMachine test;
  test.RunClean([&] {
    tk::usb::HubPort& port = test.Plug(tk::usb::MakeDefaultDevice().device);
    PDEVICE_OBJECT functional = port.PhysicalDevice()->AttachedDevice;
    DEVICE_CONTEXT& context = ContextOf(port);
    tk::Application application(test.machine);
    RawFile device(u"");
    RawFile pipe(PipeNameOf(1));
    // An application's handle holds the removal that follows a surprise removal, so that the
    // device object is still there to be asked.
    tk::Handle held = 0;
    for (Step step : param.steps) {
      ASSERT_NO_FATAL_FAILURE(Apply(test, port, step));
      if (step != Step::Start)
        continue;
      held = application.Open(OnlyLink(application)).handle;
      ASSERT_EQ(SendToDriver(functional, IRP_MJ_CREATE, device.Object()).status, STATUS_SUCCESS);
      ASSERT_EQ(SendToDriver(functional, IRP_MJ_CREATE, pipe.Object()).status, STATUS_SUCCESS);
    }
    ASSERT_EQ(context.PnpState, param.state);
    const LONG handles = context.OpenHandleCount;
    const std::size_t activity = BusActivity(port);
    auto expect = [&](const char* request, tk::IoResult result, NTSTATUS status,
                      ULONG_PTR information) {
      EXPECT_EQ(result.status, status) << request;
      EXPECT_EQ(result.information, information) << request;
      EXPECT_EQ(context.OutstandingIo, 1) << request << " left its reference behind";
    };

    RawFile newDevice(u"");
    RawFile newPipe(PipeNameOf(0));
    expect("device create", SendToDriver(functional, IRP_MJ_CREATE, newDevice.Object()), refusal, 0);
    expect("pipe create", SendToDriver(functional, IRP_MJ_CREATE, newPipe.Object()), refusal, 0);
    EXPECT_EQ(context.OpenHandleCount, handles + (served ? 2 : 0));
    // Without a buffer a served read or write completes at once, with nothing sent.
    expect("read", SendToDriver(functional, IRP_MJ_READ, pipe.Object()), refusal, 0);
    expect("write", SendToDriver(functional, IRP_MJ_WRITE, pipe.Object()), refusal, 0);
    std::vector<std::uint8_t> buffer(64, 0xEE);
    expect("descriptor read",
           SendControlToDriver(functional, device.Object(), IOCTL_GET_CONFIG_DESCRIPTOR, buffer, 0,
                               64),
           refusal, served ? 39 : 0);
    if (!served) {
      EXPECT_EQ(buffer, std::vector<std::uint8_t>(64, 0xEE)) << "a refused request wrote output";
    }
    expect("pipe reset",
           SendControlToDriver(functional, pipe.Object(), IOCTL_RESET_PIPE, buffer, 0, 0), refusal,
           0);
    // A served device reset of a disabled port resets it, which the bus counts.
    port.DisablePort();
    expect("device reset",
           SendControlToDriver(functional, device.Object(), IOCTL_RESET_DEVICE, buffer, 0, 0),
           refusal, 0);
    EXPECT_EQ(BusActivity(port) - activity, served ? 2u : 0u)
        << "the pipe reset and the port reset, and nothing else";

    std::vector<RawFile*> open = {&device, &pipe};
    if (served)
      open.insert(open.end(), {&newDevice, &newPipe});
    if (held == 0)
      open.clear();
    for (RawFile* file : open) {
      expect("cleanup", SendToDriver(functional, IRP_MJ_CLEANUP, file->Object()), STATUS_SUCCESS, 0);
      expect("close", SendToDriver(functional, IRP_MJ_CLOSE, file->Object()), STATUS_SUCCESS, 0);
    }
    EXPECT_EQ(context.OpenHandleCount, held != 0 ? 1 : 0);
    if (held != 0)
      application.Close(held);
    TakeDown(test.pnp, port);
  });
}

INSTANTIATE_TEST_SUITE_P(
    States, EveryState,
    ::testing::Values(
        StateCase{"NeverStarted", {}, StateNotStarted},
        StateCase{"StartFailedWithADescriptorStored", {Step::StartFailingAtSelection},
                  StateNotStarted},
        StateCase{"Working", {Step::Start}, StateWorking},
        StateCase{"StopPending", {Step::Start, Step::QueryStop}, StatePendingStop},
        StateCase{"Stopped", {Step::Start, Step::QueryStop, Step::Stop}, StateStopped},
        StateCase{"StopCancelled", {Step::Start, Step::QueryStop, Step::CancelStop}, StateWorking},
        StateCase{"RemovePending", {Step::Start, Step::QueryRemove}, StatePendingRemove},
        StateCase{"RemoveCancelled", {Step::Start, Step::QueryRemove, Step::CancelRemove},
                  StateWorking},
        StateCase{"SurpriseRemoved", {Step::Start, Step::SurpriseRemove}, StateSurpriseRemoved}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace drivertest

// Every kind of power request in every PnP state. Before the start the driver passes each one
// down untouched and counts nothing; once removed it refuses each one at once; in every state
// between it handles set-power and query-power requests (a system request brings a device
// request with it) and passes the rest down, each request holding a reference while it is the
// driver's and the count back at its bias once it has gone.
#include <gtest/gtest.h>

#include <string>

#include "tests/driver/support/driver_machine.h"
#include "tests/driver/support/take_down.h"
#include "tests/driver/support/lower_driver.h"
#include "tests/driver/support/power_requests.h"

namespace drivertest {
namespace {

enum class Where { NotStarted, Working, PendingStop, PendingRemove, Stopped, SurpriseRemoved, Removed };

struct StateCase {
  const char* name;
  Where where;
  PNP_STATE state;
};

const StateCase kStates[] = {
    {"NotStarted", Where::NotStarted, StateNotStarted},
    {"Working", Where::Working, StateWorking},
    {"PendingStop", Where::PendingStop, StatePendingStop},
    {"PendingRemove", Where::PendingRemove, StatePendingRemove},
    {"Stopped", Where::Stopped, StateStopped},
    {"SurpriseRemoved", Where::SurpriseRemoved, StateSurpriseRemoved},
    {"Removed", Where::Removed, StateRemoved},
};

// The power type past the two the platform defines.
constexpr POWER_STATE_TYPE kUnknownType = static_cast<POWER_STATE_TYPE>(2);

struct PowerRequest {
  const char* name;
  UCHAR minor;
  POWER_STATE_TYPE type;
  ULONG state;
  // The lower drivers' answer.
  NTSTATUS answer;
  // A system request that the driver handles brings a device request for this state.
  DEVICE_POWER_STATE deviceRequest;
};

const PowerRequest kRequests[] = {
    {"SystemQueryS3", IRP_MN_QUERY_POWER, SystemPowerState, PowerSystemSleeping3, STATUS_SUCCESS,
     PowerDeviceD2},
    {"SystemSetS0", IRP_MN_SET_POWER, SystemPowerState, PowerSystemWorking, STATUS_SUCCESS,
     PowerDeviceD0},
    {"DeviceQueryD0", IRP_MN_QUERY_POWER, DevicePowerState, PowerDeviceD0, STATUS_SUCCESS,
     PowerDeviceUnspecified},
    {"DeviceSetD0", IRP_MN_SET_POWER, DevicePowerState, PowerDeviceD0, STATUS_SUCCESS,
     PowerDeviceUnspecified},
    {"WaitWake", IRP_MN_WAIT_WAKE, SystemPowerState, PowerSystemSleeping3,
     STATUS_INVALID_DEVICE_STATE, PowerDeviceUnspecified},
    {"PowerSequence", IRP_MN_POWER_SEQUENCE, SystemPowerState, 0, STATUS_NOT_IMPLEMENTED,
     PowerDeviceUnspecified},
    {"SetOfAnUnknownType", IRP_MN_SET_POWER, kUnknownType, 1, STATUS_INVALID_PARAMETER,
     PowerDeviceUnspecified},
    {"QueryOfAnUnknownType", IRP_MN_QUERY_POWER, kUnknownType, 1, STATUS_INVALID_PARAMETER,
     PowerDeviceUnspecified},
};

// A handle stays open while the device is surprise removed, so that the removal waits for it.
void Reach(DriverMachine& bench, tk::usb::HubPort& port, Where where, tk::Application& application,
           tk::Handle& handle) {
  tk::DeviceNode& node = *port.Node();
  if (where == Where::NotStarted)
    return;
  DEVICE_CAPABILITIES capabilities = tk::PnpManager::FreshCapabilities();
  ASSERT_EQ(bench.pnp.QueryCapabilities(node, capabilities), STATUS_SUCCESS);
  ASSERT_EQ(bench.pnp.Start(node), STATUS_SUCCESS);
  switch (where) {
  case Where::NotStarted:
  case Where::Working:
  case Where::Removed:
    return;
  case Where::PendingStop:
    ASSERT_EQ(bench.pnp.QueryStop(node), STATUS_SUCCESS);
    return;
  case Where::PendingRemove:
    ASSERT_EQ(bench.pnp.QueryRemove(node), STATUS_SUCCESS);
    return;
  case Where::Stopped:
    ASSERT_EQ(bench.pnp.QueryStop(node), STATUS_SUCCESS);
    ASSERT_EQ(bench.pnp.Stop(node), STATUS_SUCCESS);
    return;
  case Where::SurpriseRemoved:
    handle = application.Open(OnlyLink(application)).handle;
    ASSERT_NE(handle, 0u);
    ASSERT_EQ(bench.pnp.SurpriseRemove(node), STATUS_SUCCESS);
    return;
  }
}

NTSTATUS Send(PDEVICE_OBJECT pdo, const PowerRequest& request) {
  POWER_STATE state;
  state.DeviceState = static_cast<DEVICE_POWER_STATE>(request.state);
  return SendPowerRequest(pdo, request.minor, request.type, state);
}

TEST(PowerDispatch, EveryRequestInEveryPnpState) {
  for (const StateCase& state : kStates) {
    for (const PowerRequest& request : kRequests) {
      SCOPED_TRACE(::testing::Message() << request.name << " in " << state.name);
      DriverMachine bench;
      bench.RunClean([&] {
        tk::usb::HubPort& port = bench.Plug(tk::usb::MakeDefaultDevice().device);
        tk::Application application(bench.machine);
        tk::Handle handle = 0;
        ASSERT_NO_FATAL_FAILURE(Reach(bench, port, state.where, application, handle));
        DEVICE_CONTEXT& context = ContextOf(port);
        // The removal ends the device object, so its state is taken on for the one request: a
        // request that arrives while the removal waits for the count finds the same.
        const PNP_STATE actual = context.PnpState;
        if (state.where == Where::Removed)
          context.PnpState = StateRemoved;
        ASSERT_EQ(context.PnpState, state.state);
        const LONG before = context.OutstandingIo;

        LowerDriver lower(bench.pnp);
        lower.AnswerNextPower(request.minor, request.answer);
        // A device request that a system request brings goes to the bus.
        lower.AnswerNextPower(request.minor, [](PIRP) { return std::optional<NTSTATUS>(); });
        NTSTATUS status = Send(port.PhysicalDevice(), request);

        std::size_t arrivals = 0;
        std::size_t deviceRequests = 0;
        for (const Arrival& arrival : lower.Arrivals()) {
          if (arrival.major != IRP_MJ_POWER)
            continue;
          ++arrivals;
          const bool brought = arrival.powerType == DevicePowerState &&
                               request.type == SystemPowerState;
          if (brought) {
            ++deviceRequests;
            EXPECT_EQ(arrival.powerState.DeviceState, request.deviceRequest);
            continue;
          }
          // The driver counts a request while it is the driver's; before the start it is not.
          if (state.where == Where::NotStarted)
            EXPECT_EQ(arrival.outstandingIoAbove, before);
          else
            EXPECT_GT(arrival.outstandingIoAbove, before);
        }
        if (state.where == Where::Removed) {
          EXPECT_EQ(status, STATUS_DELETE_PENDING);
          EXPECT_EQ(arrivals, 0u);
        } else {
          EXPECT_EQ(status, request.answer);
          const bool handled = state.where != Where::NotStarted &&
                               request.deviceRequest != PowerDeviceUnspecified;
          EXPECT_EQ(deviceRequests, handled ? 1u : 0u);
          EXPECT_EQ(arrivals, 1u + deviceRequests);
        }
        ExpectIoCountSettlesAt(context, before);
        context.PnpState = actual;
        if (handle != 0)
          application.Close(handle);
        TakeDown(bench.pnp, port);
      });
    }
  }
}

}  // namespace
}  // namespace drivertest

// IoWMIRegistrationControl's bookkeeping: which device objects are registered, and the
// platform's refusals of actions that do not fit a device's registration.
#include <gtest/gtest.h>

#include "platform/io/io_manager.h"
#include "platform/machine/machine.h"
#include "platform/wmi/registration.h"
#include "tests/support/expect.h"
#include "wdm/wdm.h"

namespace {

// Drives IoWMIRegistrationControl on a simulated machine and compares its answers with the
// platform's own record of registrations. The fixture's machine holds that record, so the calls
// under test and the Registrations() queries see the same state. Tests that need device objects go
// through WithDevices, which creates two, runs the body and deletes them again. One test walks a
// table of actions, one plans a refusal, and one calls at a raised IRQL and expects a bug check.
class WmiRegistration : public ::testing::Test {
 protected:
  // Runs `body` with two device objects of a platform driver, deleted afterwards.
  void WithDevices(const std::function<void(PDEVICE_OBJECT, PDEVICE_OBJECT)>& body) {
    // An ASSERT inside the lambda returns from the lambda only; the outer ASSERT looks at how the
    // run itself ended.
    ASSERT_TRUE(tk::RanToCompletion(machine_.Run([&] {
      PDRIVER_OBJECT driver = machine_.Component<tk::IoManager>().CreateDriverObject(u"\\Driver\\WmiTest");
      PDEVICE_OBJECT first = nullptr, second = nullptr;
      ASSERT_EQ(IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &first), STATUS_SUCCESS);
      ASSERT_EQ(IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &second), STATUS_SUCCESS);
      body(first, second);
      // The bodies deregister what they registered before they return, so the devices are
      // unregistered here. Both go before the driver object they were created for.
      IoDeleteDevice(first);
      IoDeleteDevice(second);
      machine_.Component<tk::IoManager>().DeleteDriverObject(driver);
    })));
  }

  tk::WmiRegistrations& Registrations() { return machine_.Component<tk::WmiRegistrations>(); }

  tk::Machine machine_;
};

TEST_F(WmiRegistration, EachActionAgainstTheDevicesRegistration) {
  struct Step {
    bool onFirst;
    ULONG action;
    NTSTATUS status;
  };
  // The rows run in order on one pair of devices, so each status depends on the rows before it.
  // The first device is registered by the third row and deregistered by the ninth; the second is
  // registered by the fifth and stays so.
  const Step steps[] = {
      {true, WMIREG_ACTION_DEREGISTER, STATUS_INVALID_PARAMETER}, // not registered
      {true, WMIREG_ACTION_UPDATE_GUIDS, STATUS_INVALID_PARAMETER},
      {true, WMIREG_ACTION_REGISTER, STATUS_SUCCESS},
      {true, WMIREG_ACTION_REGISTER, STATUS_INVALID_PARAMETER}, // registered already
      {false, WMIREG_ACTION_REGISTER, STATUS_SUCCESS},
      {true, WMIREG_ACTION_REREGISTER, STATUS_SUCCESS},
      {true, WMIREG_ACTION_UPDATE_GUIDS, STATUS_SUCCESS},
      {true, 99, STATUS_INVALID_PARAMETER}, // no such action
      {true, WMIREG_ACTION_DEREGISTER, STATUS_SUCCESS},
      {true, WMIREG_ACTION_DEREGISTER, STATUS_INVALID_PARAMETER},
  };
  WithDevices([&](PDEVICE_OBJECT first, PDEVICE_OBJECT second) {
    for (const Step& step : steps) {
      SCOPED_TRACE(testing::Message() << "action " << step.action << (step.onFirst ? " on the first" : " on the second"));
      EXPECT_EQ(IoWMIRegistrationControl(step.onFirst ? first : second, step.action), step.status);
    }
    EXPECT_FALSE(Registrations().IsRegistered(first));
    EXPECT_TRUE(Registrations().IsRegistered(second));
    // The exact list also shows that the refused second REGISTER left no extra entry for the first
    // device.
    EXPECT_EQ(Registrations().Devices(), std::vector<PDEVICE_OBJECT>{second});
    EXPECT_EQ(IoWMIRegistrationControl(second, WMIREG_ACTION_BLOCK_IRPS), STATUS_SUCCESS);
    EXPECT_TRUE(Registrations().IsBlocked(second));
    EXPECT_EQ(IoWMIRegistrationControl(second, WMIREG_ACTION_DEREGISTER), STATUS_SUCCESS);
    EXPECT_TRUE(Registrations().Devices().empty());
  });
}

TEST_F(WmiRegistration, ARefusedRegistrationRegistersNothingAndTheNextOneSucceeds) {
  WithDevices([&](PDEVICE_OBJECT first, PDEVICE_OBJECT) {
    // The planned refusal is used up by one call: the same REGISTER fails first and succeeds right
    // after.
    Registrations().RefuseNextRegistration(STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(IoWMIRegistrationControl(first, WMIREG_ACTION_REGISTER), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_FALSE(Registrations().IsRegistered(first));
    EXPECT_EQ(IoWMIRegistrationControl(first, WMIREG_ACTION_REGISTER), STATUS_SUCCESS);
    EXPECT_EQ(IoWMIRegistrationControl(first, WMIREG_ACTION_DEREGISTER), STATUS_SUCCESS);
  });
}

TEST_F(WmiRegistration, AbovePassiveLevelBugChecks) {
  // WithDevices does not fit here, because it asserts that the run completes and this one has to
  // end in a bug check.
  tk::RunResult result = machine_.Run([&] {
    tk::CurrentContext().SetIrql(tk::kDispatchLevel);
    IoWMIRegistrationControl(nullptr, WMIREG_ACTION_REGISTER);
  });
  EXPECT_TRUE(tk::BugCheckWas(result, 0x0A));
}

} // namespace

#include "tests/driver/support/take_down.h"

#include <gtest/gtest.h>

namespace drivertest {

void TakeDown(tk::PnpManager& pnp, tk::usb::HubPort& port) {
  tk::DeviceNode& node = *port.Node();
  port.Unplug();
  // A removal owed after a surprise removal waits for the handles the test has closed.
  pnp.HandlesClosed();
  pnp.WaitUntilIdle();
  EXPECT_EQ(node.state, tk::DeviceNodeState::Removed)
      << "the device is " << tk::DeviceNodeStateName(node.state) << " after leaving the bus";
}

} // namespace drivertest

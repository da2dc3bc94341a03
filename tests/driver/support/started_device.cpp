/*
 * Brings the default device to the point where data can move: plug, start, find the interface
 * link, open pipes 0 and 1, each step relying on the one before.
 */
#include "tests/driver/support/started_device.h"

#include <gtest/gtest.h>

namespace drivertest {

StartedDevice::StartedDevice(DriverMachine& test) : application(test.machine) {
  tk::usb::DefaultDevice model = tk::usb::MakeDefaultDevice();
  loopback = model.loopback;
  port = &test.Plug(std::move(model.device));
  EXPECT_EQ(test.pnp.Start(*port->Node()), STATUS_SUCCESS);
  link = OnlyLink(application);
  tk::OpenResult opened[2] = {application.Open(link + PipeNameOf(0)),
                              application.Open(link + PipeNameOf(1))};
  EXPECT_EQ(opened[0].status, STATUS_SUCCESS);
  EXPECT_EQ(opened[1].status, STATUS_SUCCESS);
  in = opened[0].handle;
  out = opened[1].handle;
}

// The count is cumulative, so the share of one transfer is the difference between readings before
// and after it.
std::size_t StartedDevice::Requests(std::uint8_t endpoint) const {
  return port->Device().Script(endpoint).RequestsSeen();
}

void StartedDevice::Close() {
  application.Close(in);
  application.Close(out);
}

} // namespace drivertest

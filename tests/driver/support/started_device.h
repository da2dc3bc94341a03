// The default device plugged and started, with an application of its own, the link of its
// interface and a handle on each bulk pipe, for the tests that move data. The device behind it
// is the loopback: what is written to the bulk OUT pipe comes back on the bulk IN pipe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "tests/driver/support/driver_machine.h"

namespace drivertest {

struct StartedDevice {
  // From a run's thread; the plug, the start and the opens must succeed.
  explicit StartedDevice(DriverMachine& test);
  StartedDevice(const StartedDevice&) = delete;
  StartedDevice& operator=(const StartedDevice&) = delete;

  DEVICE_CONTEXT& Context() { return ContextOf(*port); }
  // The requests the bus has seen on one of the device's endpoints.
  std::size_t Requests(std::uint8_t endpoint) const;
  // Closes the two pipe handles.
  void Close();

  tk::Application application;
  tk::usb::HubPort* port = nullptr;
  tk::usb::Loopback* loopback = nullptr;
  std::u16string link;
  tk::Handle in = 0;  // pipe 0, bulk IN 0x81
  tk::Handle out = 0; // pipe 1, bulk OUT 0x02
};

} // namespace drivertest

// Faults a user plants in a session from the command line, as the tests plant them, so that a
// test's run can be reproduced by hand (`--fault stall:out@2`):
//
//   stall:in[@N] / stall:out[@N]   the N-th transfer (default the first) on the bulk IN or OUT
//                                  pipe ends in a stall
//   short:BYTES[@N]                the N-th bulk IN transfer ends in a short packet of BYTES
//   unplug@TIME                    the device leaves its port at that virtual time: "4ms",
//                                  "4.25ms" (up to four decimals)
//   fail:SITE@N                    the N-th request of the run at SITE fails
//   fail:SITE:FUNCTION             every request at SITE made from the driver's FUNCTION fails
//                                  (a function the image exports: the platform names a call
//                                  site by the image's dynamic symbols)
//
// Two faults on one pipe count in turn: the second's N counts the transfers after the first's.
// SITE is pool, irp, mdl, ioctl (IoBuildDeviceIoControlRequest), power (PoRequestPowerIrp) or
// workitem. A session with a fault planted expects what the driver must answer without it, so
// the steps that notice the fault are the ones marked DIFFERS.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ex/fault.h"

namespace tk {
class Machine;
}

namespace tk::usb {
struct DefaultDevice;
class HubPort;
}

namespace tk::session {

struct PlantedFault {
  enum class Kind : std::uint8_t { Stall, Short, Unplug, FailNth, FailInFunction };

  Kind kind = Kind::Stall;
  // Stall and Short: the pipe's endpoint address and which of its transfers.
  std::uint8_t endpoint = 0;
  std::uint32_t nth = 1;
  std::uint32_t bytes = 0;
  // Unplug: virtual time, 100 ns units.
  std::int64_t time = 0;
  FaultSite site = FaultSite::PoolAllocation;
  std::string function;
  // As the command line gave it, for the command that replays the run.
  std::string text;
};

std::optional<PlantedFault> ParseFault(std::string_view text);

// Scripted answers on the device before it is plugged in.
void PlantOnDevice(const std::vector<PlantedFault>& faults, usb::DefaultDevice& device);
// The fault plan of the machine, and the unplug of the device plugged into `port`.
void PlantOnMachine(const std::vector<PlantedFault>& faults, Machine& machine);
void PlantOnPort(const std::vector<PlantedFault>& faults, Machine& machine, usb::HubPort& port);

} // namespace tk::session

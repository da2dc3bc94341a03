// The bus's transfers on the machine's timeline: each from its submission to the host
// controller to its completion, with the request whose URB it carries.
#pragma once

#include <cstdint>

#include "platform/usb/descriptor_builder.h"

namespace tk::usb {

struct BusRequest;

// A request leaves the hub for the bus, towards an endpoint of that type, on port `port`.
void TimelineSubmitted(const BusRequest& request, EndpointType type, std::uint32_t port);
// A request recorded at its submission completes with its URB's status.
void TimelineCompleted(const BusRequest& request);

} // namespace tk::usb

#pragma once

#include <cstdint>
#include <string>

namespace tk {

class Verifier;

// A part of the machine that a later component adds without the machine knowing it (the I/O
// manager, the PnP manager, the USB bus). A component is created on first use by
// Machine::Component<T>(), from the machine (T(Machine&)), and destroyed in reverse order of
// creation when the machine goes. T names itself with `static constexpr const char*
// kComponentName`.
class MachineComponent {
public:
  virtual ~MachineComponent() = default;
  // Runs when the machine is torn down, on a context of its own at PASSIVE_LEVEL, in reverse
  // order of creation and before the kernel core's own checks: bug check here for whatever
  // the component still holds (leaked requests, device objects, armed requests).
  virtual void CheckAtTeardown(Verifier& verifier) { (void)verifier; }
  // The name of the component's object at or around `address` ("irp #4"), for reports that
  // must read the same whichever addresses the host gave; empty when it holds none there.
  virtual std::string NameAddress(std::uintptr_t address) {
    (void)address;
    return {};
  }
};

} // namespace tk

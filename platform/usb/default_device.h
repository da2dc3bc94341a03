// The device the session runner and most tests use: one configuration with one interface
// holding a bulk IN, a bulk OUT and an interrupt IN endpoint, in that order (the driver's pipes
// 0, 1 and 2). What is written to the bulk OUT endpoint is read back from the bulk IN endpoint;
// the interrupt endpoint reports the events a test raises. It runs at high speed unless asked for
// full speed, where the bulk endpoints have the largest packet that speed allows and the
// interrupt endpoint keeps its one poll per millisecond. The remote-wakeup variant differs only
// in declaring remote wakeup in its configuration and capabilities.
#pragma once

#include <memory>

#include "platform/usb/interrupt_events.h"
#include "platform/usb/loopback.h"
#include "platform/usb/usb_device.h"

namespace tk::usb {

struct DefaultDevice {
  static constexpr std::uint8_t kBulkIn = 0x81;
  static constexpr std::uint8_t kBulkOut = 0x02;
  static constexpr std::uint8_t kInterruptIn = 0x83;
  static constexpr std::uint16_t kBulkPacketSize = 512;
  static constexpr std::uint16_t kFullSpeedBulkPacketSize = 64;
  static constexpr std::uint16_t kInterruptPacketSize = 16;
  // 2^(4-1) microframes: one poll per millisecond.
  static constexpr std::uint8_t kInterruptInterval = 4;
  // A full-speed interval counts frames.
  static constexpr std::uint8_t kFullSpeedInterruptInterval = 1;

  std::unique_ptr<UsbDevice> device;
  Loopback* loopback;
  InterruptEvents* events;
};

enum class RemoteWakeup { NotDeclared, Declared };

DefaultDevice MakeDefaultDevice(RemoteWakeup remoteWakeup = RemoteWakeup::NotDeclared,
                                Speed speed = Speed::High);

} // namespace tk::usb

// The drivers below the driver's device object, as a test scripts them. While one lives, it
// takes over the PnP, power and internal control dispatch routines of the machine's platform
// bus driver: every such request that reaches the bottom of a stack is recorded with what the
// driver above had done to it, and is answered as the next scripted answer for its code says,
// or, without one, by the bus as usual (the USB hub's port for internal control requests).
//
//   drivertest::LowerDriver lower(test.pnp);
//   lower.AnswerNextPnp(IRP_MN_START_DEVICE, STATUS_DEVICE_NOT_READY);   // the bus fails it
//   test.pnp.Start(node);
//   lower.Arrivals()[0].driverTakesItBack   // the driver forwarded it and waits to complete it
//
// Made with LowerAnswers::Pended, it pends every PnP request that reaches the bottom and gives
// its answer (the scripted one or the bus's) later, from another context, as a bus that must
// ask its hardware does: the driver's waits for its lower drivers then wait, and what it
// returns while they are pending is what it must return.
//
// One may live at a time on a machine, and it must go before the machine runs no more.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "driver.h"
#include "platform/pnp/pended_pnp.h"
#include "platform/pnp/pnp_manager.h"

namespace drivertest {

// A request as it reached the bottom of its stack, and the record of the driver above as it
// stood then. For a removal that record is the last look at the device: it is deleted after.
struct Arrival {
  PIRP irp = nullptr;
  UCHAR major = 0;
  UCHAR minor = 0;
  ULONG ioControlCode = 0; // internal control requests
  // A completion routine above kept the request when the bottom completed it: the driver
  // completes it itself later.
  bool driverTakesItBack = false;
  bool driverAbove = false; // the driver's device object was attached above
  PNP_STATE pnpStateAbove = StateNotStarted;
  PNP_STATE previousPnpStateAbove = StateNotStarted;
  LONG outstandingIoAbove = 0;
  // Power requests: the type and state asked for.
  POWER_STATE_TYPE powerType = SystemPowerState;
  POWER_STATE powerState{};
  DEVICE_POWER_STATE devicePowerAbove = PowerDeviceUnspecified;
};

enum class LowerAnswers : std::uint8_t { AtOnce, Pended };

class LowerDriver {
 public:
  // Completes the request that reached the bottom with the status it returns, after it may
  // have filled the request's buffers; or, returning nothing, leaves the answer to the bus
  // after it has looked at the request or acted meanwhile. A power request may also be kept:
  // STATUS_PENDING marks it pending at the bottom, and the test ends it with CompleteKept.
  using Answer = std::function<std::optional<NTSTATUS>(PIRP irp)>;

  explicit LowerDriver(tk::PnpManager& pnp, LowerAnswers answers = LowerAnswers::AtOnce);
  ~LowerDriver();
  LowerDriver(const LowerDriver&) = delete;
  LowerDriver& operator=(const LowerDriver&) = delete;

  void AnswerNextPnp(UCHAR minor, Answer answer);
  void AnswerNextPnp(UCHAR minor, NTSTATUS status);
  void AnswerNextPower(UCHAR minor, Answer answer);
  void AnswerNextPower(UCHAR minor, NTSTATUS status);
  void AnswerNextInternal(ULONG ioControlCode, Answer answer);
  // IOCTL_INTERNAL_USB_GET_PORT_STATUS: the port status bits and the request's status.
  void AnswerNextPortStatus(ULONG portStatus, NTSTATUS status = STATUS_SUCCESS);

  // Completes a power request that an answer kept, as the bus does: PoStartNextPowerIrp first.
  static void CompleteKept(PIRP irp, NTSTATUS status);

  const std::vector<Arrival>& Arrivals() const { return arrivals_; }
  // How many requests of this PnP minor code or internal control code reached the bottom.
  std::size_t PnpArrivals(UCHAR minor) const;
  std::size_t InternalArrivals(ULONG ioControlCode) const;
  std::size_t PowerArrivals(UCHAR minor) const;
  void ClearArrivals() { arrivals_.clear(); }

 private:
  static NTSTATUS NTAPI DispatchPnp(PDEVICE_OBJECT physicalDevice, PIRP irp);
  static NTSTATUS NTAPI DispatchInternalDeviceControl(PDEVICE_OBJECT physicalDevice, PIRP irp);
  static NTSTATUS NTAPI DispatchPower(PDEVICE_OBJECT physicalDevice, PIRP irp);
  NTSTATUS Dispatch(PDEVICE_OBJECT physicalDevice, PIRP irp, std::deque<Answer>* answers,
                    PDRIVER_DISPATCH bus);
  // Answers the request that arrival `index` recorded, and notes whether the driver took it back.
  NTSTATUS Reply(std::size_t index, PDEVICE_OBJECT physicalDevice, PIRP irp,
                  std::optional<NTSTATUS> answered, PDRIVER_DISPATCH bus);

  tk::PnpManager& pnp_;
  LowerAnswers answers_;
  tk::PendedPnp pended_;
  PDRIVER_OBJECT busDriver_;
  PDRIVER_DISPATCH busPnp_;
  PDRIVER_DISPATCH busInternal_;
  PDRIVER_DISPATCH busPower_;
  std::map<UCHAR, std::deque<Answer>> pnpAnswers_;
  std::map<ULONG, std::deque<Answer>> internalAnswers_;
  std::map<UCHAR, std::deque<Answer>> powerAnswers_;
  std::vector<Arrival> arrivals_;
};

} // namespace drivertest

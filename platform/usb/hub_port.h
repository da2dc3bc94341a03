// One port of the root hub and the device behind it, seen from the bottom of the device's stack:
// the physical device object's answers to IRP_MJ_INTERNAL_DEVICE_CONTROL as a USB hub gives them
// (URBs, port status and reset, the idle notification), its part of the PnP requests
// (capabilities from the device model, removal), and the test's controls of the port (unplug,
// a device reported failed, a disabled port, scripted port answers).
//
// Requests that pend carry a cancel routine. Whoever finishes a request and its cancel routine
// hand it over without a lock of their own, the way the platform's cancel protocol allows: the
// finisher clears the cancel routine; if it was gone already, IoCancelIrp has it and the cancel
// routine completes the request (completeInCancel), unless it has run before the request
// finished (cancelRoutineRan), in which case the finisher does.
//
// The class is written in one file per job:
//   hub_port.cpp           the port itself: construction, the dispatch of the internal control
//                          codes, port status and reset, its part in removal, the teardown;
//   hub_port_urbs.cpp      the answers to URBs;
//   hub_port_handover.cpp  holding a request, and the hand-over between its completion and its
//                          cancellation;
//   hub_port_idle.cpp      the idle notification;
//   hub_port_power.cpp     the port's power: the device's power capabilities (and the place
//                          for the port's suspend, resume and wait-wake);
//   hub_port_controls.cpp  the test's controls of the port.
// Every way a held request ends goes through Complete.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <optional>

#include "platform/ke/clock.h"
#include "platform/pnp/bus_device.h"
#include "platform/usb/bus_request.h"
#include "platform/usb/device_configuration.h"
#include "platform/usb/usb_device.h"

namespace tk {
struct DeviceNode;
} // namespace tk

namespace tk::usb {

class UsbBus;

// What the hub does with the next idle notification.
struct IdleAnswer {
  enum class Kind {
    Callback,  // calls the callback after the bus's delay, then holds the request until cancelled
    Refuse,    // completes the request at once with `status`
    NeverCall, // holds the request without calling back
  };
  Kind kind = Kind::Callback;
  NTSTATUS status = STATUS_SUCCESS;

  static IdleAnswer Callback() { return {}; }
  static IdleAnswer Refuse(NTSTATUS status) { return {Kind::Refuse, status}; }
  static IdleAnswer NeverCall() { return {Kind::NeverCall, STATUS_SUCCESS}; }
};

class HubPort final : public BusDevice {
 public:
  // Requests one port holds at once; a driver that queues more is told there are no resources.
  static constexpr std::size_t kMaxRequests = 4096;

  HubPort(UsbBus& bus, std::uint32_t number, std::unique_ptr<UsbDevice> device);
  ~HubPort() override;
  HubPort(const HubPort&) = delete;
  HubPort& operator=(const HubPort&) = delete;

  std::uint32_t Number() const { return number_; }
  UsbDevice& Device() { return *device_; }
  PDEVICE_OBJECT PhysicalDevice() const { return physicalDevice_; }
  DeviceNode* Node() const { return node_; }
  void SetPhysicalDevice(PDEVICE_OBJECT physicalDevice, DeviceNode* node);

  bool Connected() const { return connected_; }
  bool Enabled() const { return enabled_; }
  DeviceConfiguration& Configuration() { return configuration_; }
  std::size_t PendingRequests() const { return requests_.size(); }
  std::uint32_t PortResets() const { return portResets_; }
  std::uint32_t IdleCallbacks() const { return idleCallbacks_; }
  bool IdleRequestHeld() const { return idle_ != nullptr; }

  // The device leaves the port: every request it holds fails as a hub fails it for a removed
  // device (STATUS_DEVICE_NOT_CONNECTED, USBD_STATUS_DEVICE_GONE), from the host controller's
  // DPC, and the PnP manager is told. Any context.
  void Unplug();
  // The hub reports the device failed, as after it lost the port: the PnP manager takes the
  // device down with a surprise removal, but the device stays connected and keeps every request
  // it holds until a driver aborts it or the removal ends it. Any context.
  void ReportFailed();
  // The port stays connected but is disabled, as a hub disables a port after an error: nothing
  // reaches the device until the port is reset.
  void DisablePort();
  // The next request with this control code (IOCTL_INTERNAL_USB_GET_PORT_STATUS or
  // _RESET_PORT) fails with `status`.
  void FailNextPortRequest(ULONG ioControlCode, NTSTATUS status);
  void AnswerNextIdle(IdleAnswer answer);
  // After an unplug: the device, for Replug.
  std::unique_ptr<UsbDevice> TakeDevice();

  // The bus's part in the PnP requests and the internal control requests.
  NTSTATUS DispatchInternalDeviceControl(PDEVICE_OBJECT physicalDevice, PIRP irp) override;
  void SurpriseRemoval(PDEVICE_OBJECT physicalDevice) override;
  void RemoveDevice(PDEVICE_OBJECT physicalDevice) override;

  // The port's power (hub_port_power.cpp): set-power suspends the port for D1 to D3, after
  // setting the device's remote wakeup feature when a wait-wake request is held, and resumes it
  // for D0 (resume signalling, then recovery, before the request completes); a transfer to a
  // suspended device times out (USBD_STATUS_DEV_NOT_RESPONDING). The wait-wake request waits
  // until the device signals remote wakeup from a suspended port (the system, when it sleeps,
  // not deeper than the request allows, is woken), is cancelled, or the device goes.
  NTSTATUS DispatchPower(PDEVICE_OBJECT physicalDevice, PIRP irp) override;
  void QueryCapabilities(PDEVICE_OBJECT physicalDevice, DEVICE_CAPABILITIES& capabilities) override;
  DEVICE_POWER_STATE DevicePower() const { return devicePower_; }
  bool Suspended() const { return suspended_; }
  bool RemoteWakeupEnabled() const { return remoteWakeupEnabled_; }
  bool WaitWakePending() const { return wake_ != nullptr; }

  // A request that finished on the bus completes, unless its cancellation has it: the host
  // controller's DPC hands it back here.
  void CompleteFinished(BusRequest& request);
  // Ends every request the port holds at the machine's teardown; how many there were.
  std::size_t DropAll();

 private:
  // hub_port_urbs.cpp
  NTSTATUS SubmitUrb(PIRP irp, PURB urb);
  NTSTATUS SelectConfiguration(PIRP irp, PURB urb);
  NTSTATUS GetDescriptor(PIRP irp, PURB urb);
  NTSTATUS BulkOrInterruptTransfer(PIRP irp, PURB urb);
  NTSTATUS AbortPipe(PIRP irp, PURB urb);
  NTSTATUS ResetPipe(PIRP irp, PURB urb);
  // A transfer of the pipe the port still holds: queued, or finished and not yet completed.
  bool HasTransfersOn(const Pipe& pipe) const;
  // The pipe a request of the URB's own length names, or the status the request fails with.
  template <typename PipeRequest>
  USBD_STATUS FindPipe(const PipeRequest& request, Pipe*& pipe) {
    if (request.Hdr.Length != sizeof(PipeRequest))
      return USBD_STATUS_INVALID_PARAMETER;
    pipe = configuration_.Find(request.PipeHandle);
    return pipe ? USBD_STATUS_SUCCESS : USBD_STATUS_INVALID_PIPE_HANDLE;
  }
  // What the device makes of a request that reaches it through `endpointAddress`: its scripted
  // answer, or the status the request fails with first (a disabled port, a device the script
  // unplugs now).
  struct DeviceAnswer {
    ScriptedAnswer answer;
    USBD_STATUS failure = USBD_STATUS_SUCCESS;
  };
  DeviceAnswer ReachDevice(std::uint8_t endpointAddress);
  BusRequest& NewNoDataControlRequest(PIRP irp, PURB urb, const ScriptedAnswer& answer);
  bool MapBuffer(PVOID buffer, PMDL mdl, ULONG length, std::uint8_t*& mapped);

  // hub_port.cpp
  NTSTATUS GetPortStatus(PIRP irp, PULONG portStatus);
  NTSTATUS ResetPort(PIRP irp);
  void CloseQueues();

  // hub_port_handover.cpp
  // A request the port does not hold completes inside the dispatch call.
  static NTSTATUS CompleteIrp(PIRP irp, NTSTATUS status);
  static NTSTATUS CompleteUrb(PIRP irp, PURB urb, USBD_STATUS status);
  static void NTAPI CancelRoutine(PDEVICE_OBJECT device, PIRP irp);
  BusRequest& NewRequest(BusRequest::Kind kind, PIRP irp, PURB urb);
  // Takes a completed request out of the port, its entry kept for the next one.
  void Forget(BusRequest& request);
  // Sends a data or control request on its way: inside the call when the bus may and can
  // finish it at once, else through the schedule, the request pending meanwhile.
  NTSTATUS Start(BusRequest& request, EndpointQueue& queue);
  // Completes an answered request now or from the DPC, as the bus chooses.
  NTSTATUS CompleteNowOrFromDpc(BusRequest& request);
  NTSTATUS Pend(BusRequest& request);
  // Takes a pending request out for its cancellation; false when it is not to be had now.
  bool TakeForCancel(BusRequest& request);
  // The one place a held request completes and leaves the port.
  NTSTATUS Complete(BusRequest& request);
  void CompleteOnHubOrHere(BusRequest& request);
  void AbandonQueued(EndpointQueue* queue, std::int32_t usbdStatus);

  // hub_port_idle.cpp
  NTSTATUS SubmitIdleNotification(PIRP irp, PIO_STACK_LOCATION location);
  void CallIdleCallback(std::uint32_t requestId);
  // The held idle request completes with `status`, once the callback has returned if it runs.
  void EndIdle(NTSTATUS status);
  // The idle request leaves the port's hands: its callback will not be called.
  void ReleaseIdle();

  // hub_port_power.cpp
  NTSTATUS SetDevicePower(PIRP irp, DEVICE_POWER_STATE state);
  NTSTATUS WaitWake(PIRP irp, SYSTEM_POWER_STATE wakeFrom);
  void EnterState(DEVICE_POWER_STATE state);
  void Suspend();
  NTSTATUS Resume(BusRequest& request);
  void OnRemoteWakeup();
  void EndWaitWake(NTSTATUS status);

  // hub_port_controls.cpp
  std::optional<NTSTATUS> ScriptedPortAnswer(ULONG ioControlCode);

  UsbBus& bus_;
  std::uint32_t number_;
  std::unique_ptr<UsbDevice> device_;
  PDEVICE_OBJECT physicalDevice_ = nullptr;
  DeviceNode* node_ = nullptr;
  bool connected_ = true;
  bool enabled_ = true;
  bool reportedFailed_ = false; // a surprise removal leaves the device connected
  DeviceConfiguration configuration_;
  EndpointQueue* controlQueue_ = nullptr;
  std::map<std::uint32_t, std::unique_ptr<BusRequest>> requests_;
  // The entries of completed requests, each with its request, kept for the next one so that a
  // transfer allocates nothing; the requests in them are poisoned for the address sanitizer
  // until reused, so a touch of a completed request is still caught.
  std::vector<decltype(requests_)::node_type> spareRequests_;
  std::map<ULONG, std::deque<NTSTATUS>> portAnswers_;
  std::deque<IdleAnswer> idleAnswers_;
  BusRequest* idle_ = nullptr;
  std::optional<Clock::EventId> idleEvent_;
  std::vector<Clock::EventId> resetEvents_;
  DEVICE_POWER_STATE devicePower_ = PowerDeviceD0;
  bool suspended_ = false;
  bool remoteWakeupEnabled_ = false;
  BusRequest* wake_ = nullptr;
  std::optional<Clock::EventId> resumeEvent_;
  std::uint32_t portResets_ = 0;
  std::uint32_t idleCallbacks_ = 0;
};

} // namespace tk::usb

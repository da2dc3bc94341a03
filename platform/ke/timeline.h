// What a run did over virtual time, kept as data for whoever draws it (a trace-event file, an
// HTML page): the execution contexts, each request from its dispatch to its completion with the
// context of both ends, the routines each context ran (dispatch and completion routines, DPCs,
// work items) as nested calls, the bus transfers with the request whose URB they carry, the bus
// frames and how full they were, the power states of the system and of each device, counters
// a run watches (a driver's I/O count), and the bug checks, deadlocks and leaks that ended it.
//
// Recording is off unless a run asks for it before it starts:
//
//   tk::Machine machine(...);
//   machine.Timeline().Enable();
//   machine.Run(...);  machine.TearDown();
//   for (const tk::TimelineRequest& request : machine.Timeline().Requests()) ...
//
// The platform's hooks reach it with RecordingTimeline(), which is null while recording is off,
// so a run that does not record pays one test per hook. Every time is the machine's virtual
// time (100 ns units); every context is named by its id, described once in Contexts().
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/ke/context.h"

namespace tk {

class Machine;

// An execution context the timeline saw, described when it first did something.
struct TimelineContext {
  std::uint32_t id = 0;
  ContextKind kind = ContextKind::Thread;
  std::string name;
};

enum class TimelineRequestKind : std::uint8_t {
  // An I/O request packet, by the I/O manager's number ("request #N").
  Irp,
  // A transfer on the bus, by the bus's number ("bus transfer #N").
  BusTransfer,
};

// One request from the moment it was first dispatched (an IRP) or submitted to the bus (a
// transfer) to its completion. An IRP is complete once its completion passes the stack location
// of its first dispatch: completions below it that a completion routine stopped (a request
// passed down and given back, sent down again stage after stage) are inside the entry. An IRP
// sent again after it completed (a driver's reused request) starts a new entry, same id.
struct TimelineRequest {
  TimelineRequestKind kind = TimelineRequestKind::Irp;
  std::uint32_t id = 0;
  // Irp: the device object (its id) it was first sent to. BusTransfer: the hub port.
  std::uint32_t device = 0;
  // Irp: the major and minor function of its first dispatch, and the control code of a device
  // control. BusTransfer: the URB function in `function`, the endpoint address (bit 7 set
  // towards the host) and the transfer type (0 control, 1 isochronous, 2 bulk, 3 interrupt).
  std::uint8_t major = 0;
  std::uint8_t minor = 0;
  std::uint32_t controlCode = 0;
  // Irp: the stack location of its first dispatch.
  std::int32_t location = 0;
  std::uint16_t function = 0;
  std::uint8_t endpoint = 0;
  std::uint8_t transferType = 0;
  // BusTransfer: the IRP whose URB it carries, when it came from one.
  std::optional<std::uint32_t> irp;

  std::int64_t begin = 0;
  std::uint32_t beginContext = 0;
  // Unset while (or when the run ended while) the request was outstanding.
  std::optional<std::int64_t> end;
  std::uint32_t endContext = 0;
  // Irp: its final NTSTATUS and IoStatus.Information. BusTransfer: the USBD status and the
  // bytes its data stage moved.
  std::int32_t status = 0;
  std::uint64_t bytes = 0;
};

enum class TimelineCallKind : std::uint8_t { Dispatch, CompletionRoutine, Dpc, WorkItem };

// A routine a context ran, from its call to its return. Calls on one context nest: `depth` 0
// is outermost; one that calls down (a dispatch routine passing its request on) holds the
// calls it made.
struct TimelineCall {
  TimelineCallKind kind = TimelineCallKind::Dispatch;
  std::uint32_t context = 0;
  std::uint32_t depth = 0;
  std::int64_t begin = 0;
  // Unset when the run ended inside the routine.
  std::optional<std::int64_t> end;
  // Dispatch and completion routines: the request, the device object, the stack location and
  // the major function. DPCs: the DPC object's id in `object`. Work items: what the queuer
  // called the item, in `what`.
  std::optional<std::uint32_t> irp;
  std::uint32_t device = 0;
  std::int32_t location = 0;
  std::uint8_t major = 0;
  std::uint32_t object = 0;
  std::string what;
};

// A bus frame (a microframe at high speed) in which the host controller moved packets.
struct TimelineFrame {
  std::int64_t begin = 0;
  std::int64_t length = 0;
  std::uint64_t number = 0;
  std::uint32_t packets = 0;
  // The packets a frame has room for.
  std::uint32_t capacity = 0;
  std::uint64_t bytes = 0;
};

enum class TimelinePowerKind : std::uint8_t {
  // The system's state, S0 (working) to S5 (off); `device` 0.
  System,
  // A device state a driver reported with PoSetPowerState, for its device object.
  DeviceReported,
  // The state the bus put a device in, for its physical device object.
  DeviceOnBus,
};

struct TimelinePower {
  std::int64_t time = 0;
  TimelinePowerKind kind = TimelinePowerKind::System;
  std::uint32_t device = 0;
  // The SYSTEM_POWER_STATE or DEVICE_POWER_STATE value (1 is S0 or D0).
  std::int32_t state = 0;
};

struct TimelineSample {
  std::int64_t time = 0;
  std::int64_t value = 0;
};

// A value a run watched, with a sample each time it changed.
struct TimelineCounter {
  std::string name;
  std::vector<TimelineSample> samples;
};

enum class TimelineMarkKind : std::uint8_t { BugCheck, Deadlock, LimitExceeded, Leak };

// Something that ended a run or failed its end-of-machine checks.
struct TimelineMark {
  std::int64_t time = 0;
  TimelineMarkKind kind = TimelineMarkKind::BugCheck;
  // The context it happened on, by name (a deadlock has none).
  std::string context;
  // "bug check 0xC4 (0x62, ...)"; the report's whole text in `detail`.
  std::string title;
  std::string detail;
};

class Timeline {
public:
  explicit Timeline(Machine& machine) : machine_(machine) {}

  Timeline(const Timeline&) = delete;
  Timeline& operator=(const Timeline&) = delete;

  void Enable() { enabled_ = true; }
  bool Enabled() const { return enabled_; }

  // What the platform's hooks record, at the running context and the present virtual time.
  // An IRP dispatched at `location` of its stack; the first dispatch of the request under way
  // opens its entry.
  void RequestSent(std::uint32_t irp, std::uint32_t device, std::int32_t location,
                   std::uint8_t major, std::uint8_t minor, std::uint32_t controlCode);
  // The completion of an IRP passed `location` of its stack with this status.
  void LocationPassed(std::uint32_t irp, std::int32_t location, std::int32_t status,
                      std::uint64_t information);
  void BusTransferSubmitted(std::uint32_t transfer, std::uint32_t port, std::uint16_t function,
                            std::uint8_t endpoint, std::uint8_t transferType,
                            std::optional<std::uint32_t> irp);
  void BusTransferCompleted(std::uint32_t transfer, std::int32_t usbdStatus, std::uint64_t bytes);
  // A call begins on the running context; the index it returns ends it.
  std::size_t CallBegan(TimelineCall call);
  void CallEnded(std::size_t call);
  void Frame(TimelineFrame frame);
  void PowerChanged(TimelinePowerKind kind, std::uint32_t device, std::int32_t state);
  void Marked(TimelineMark mark);

  // A value to sample after every kernel service the driver calls and at every event above:
  // `read` gives its value, or nothing once it is gone (then it is read no more).
  void Watch(std::string name, std::function<std::optional<std::int64_t>()> read);
  void SampleWatched();

  const std::vector<TimelineContext>& Contexts() const { return contexts_; }
  const std::vector<TimelineRequest>& Requests() const { return requests_; }
  const std::vector<TimelineCall>& Calls() const { return calls_; }
  const std::vector<TimelineFrame>& Frames() const { return frames_; }
  const std::vector<TimelinePower>& PowerChanges() const { return power_; }
  const std::vector<TimelineCounter>& Counters() const { return counters_; }
  const std::vector<TimelineMark>& Marks() const { return marks_; }
  // The latest time anything was recorded: where what never ended is drawn up to.
  std::int64_t LastTime() const { return last_; }

private:
  struct Watched {
    std::size_t counter;
    std::function<std::optional<std::int64_t>()> read;
  };

  // The present time and the running context, described on first sight.
  std::int64_t Now();
  std::uint32_t Here();
  static std::uint64_t Key(TimelineRequestKind kind, std::uint32_t id) {
    return (static_cast<std::uint64_t>(kind) << 32) | id;
  }
  // A request's entry opens now, on the running context, and is its latest.
  void Begin(TimelineRequest request);

  Machine& machine_;
  bool enabled_ = false;
  std::int64_t last_ = 0;
  std::vector<TimelineContext> contexts_;
  std::map<std::uint32_t, std::size_t> contextIndex_;
  std::vector<TimelineRequest> requests_;
  // Each request's latest entry, by kind and id.
  std::map<std::uint64_t, std::size_t> latest_;
  std::vector<TimelineCall> calls_;
  // The calls under way on each context, innermost last.
  std::map<std::uint32_t, std::vector<std::size_t>> open_;
  std::vector<TimelineFrame> frames_;
  std::vector<TimelinePower> power_;
  std::vector<TimelineCounter> counters_;
  std::vector<Watched> watched_;
  std::vector<TimelineMark> marks_;
};

// The current machine's timeline while it records; null when it does not or there is none.
Timeline* RecordingTimeline();

// A call from here to the end of the scope. `describe` gives the TimelineCall and is called
// only while the timeline records, so a run that does not record looks nothing up.
class TimelineCallScope {
public:
  template <class Describe>
  explicit TimelineCallScope(Describe describe) : timeline_(RecordingTimeline()) {
    if (timeline_ != nullptr)
      index_ = timeline_->CallBegan(describe());
  }
  ~TimelineCallScope() {
    if (timeline_ != nullptr)
      timeline_->CallEnded(index_);
  }
  TimelineCallScope(const TimelineCallScope&) = delete;
  TimelineCallScope& operator=(const TimelineCallScope&) = delete;

private:
  Timeline* timeline_;
  std::size_t index_ = 0;
};

} // namespace tk

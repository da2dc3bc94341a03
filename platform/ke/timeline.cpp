/*
 * Turns the platform's hook calls into lists of requests, calls, frames, power changes, marks and
 * counter samples. An entry is appended when something begins and filled in when it ends, so the
 * code refers to entries by index, which stays valid as the vectors grow. `latest_` leads from a
 * request's kind and id to its newest entry, and `open_` holds each context's unfinished calls as
 * a stack. Times come from the machine's clock except in frames and marks, which bring their own.
 */
#include "platform/ke/timeline.h"

#include <algorithm>
#include <cassert>

#include "platform/ke/clock.h"
#include "platform/ke/scheduler.h"
#include "platform/machine/machine.h"

namespace tk {

std::int64_t Timeline::Now() {
  // `last_` can already be ahead of the clock, because a frame's end or a mark may have moved it
  // there. Hence the maximum here, and the clock's own time as the result.
  last_ = std::max(last_, machine_.Clock().Now());
  return machine_.Clock().Now();
}

std::uint32_t Timeline::Here() {
  const Context& context = machine_.Scheduler().Current();
  // The size before the push is the index the new description will get. For a context already
  // seen, try_emplace changes nothing.
  auto [found, added] = contextIndex_.try_emplace(context.Id(), contexts_.size());
  if (added)
    contexts_.push_back({context.Id(), context.Kind(), context.Name()});
  return context.Id();
}

void Timeline::Begin(TimelineRequest request) {
  request.begin = Now();
  request.beginContext = Here();
  // Taken before the push, so with 5 entries recorded the new one is index 5. An id used again now
  // leads to the new entry, and the older one stays in the list.
  latest_[Key(request.kind, request.id)] = requests_.size();
  requests_.push_back(request);
}

void Timeline::RequestSent(std::uint32_t irp, std::uint32_t device, std::int32_t location,
                           std::uint8_t major, std::uint8_t minor, std::uint32_t controlCode) {
  const std::uint64_t key = Key(TimelineRequestKind::Irp, irp);
  auto found = latest_.find(key);
  // Passed on down the stack: the request under way already has its entry.
  if (found != latest_.end() && !requests_[found->second].end)
    return;
  TimelineRequest request;
  request.kind = TimelineRequestKind::Irp;
  request.id = irp;
  request.device = device;
  request.major = major;
  request.minor = minor;
  request.controlCode = controlCode;
  request.location = location;
  Begin(request);
  SampleWatched();
}

void Timeline::LocationPassed(std::uint32_t irp, std::int32_t location, std::int32_t status,
                              std::uint64_t information) {
  auto found = latest_.find(Key(TimelineRequestKind::Irp, irp));
  if (found == latest_.end())
    return;
  TimelineRequest& request = requests_[found->second];
  // Take a request first dispatched at location 3 and passed down to 2 and 1. Completions at 1 and
  // 2 are ignored, the one at 3 closes the entry, and any further up find `end` already set.
  if (request.end || location < request.location)
    return;
  request.end = Now();
  request.endContext = Here();
  request.status = status;
  request.bytes = information;
  SampleWatched();
}

void Timeline::BusTransferSubmitted(std::uint32_t transfer, std::uint32_t port,
                                    std::uint16_t function, std::uint8_t endpoint,
                                    std::uint8_t transferType, std::optional<std::uint32_t> irp) {
  TimelineRequest request;
  request.kind = TimelineRequestKind::BusTransfer;
  request.id = transfer;
  request.device = port;
  request.function = function;
  request.endpoint = endpoint;
  request.transferType = transferType;
  request.irp = irp;
  // Unlike RequestSent, each submission opens an entry without looking for one under way.
  Begin(request);
}

void Timeline::BusTransferCompleted(std::uint32_t transfer, std::int32_t usbdStatus,
                                    std::uint64_t bytes) {
  auto found = latest_.find(Key(TimelineRequestKind::BusTransfer, transfer));
  // A transfer whose submission was not recorded has no entry to close.
  if (found == latest_.end())
    return;
  TimelineRequest& request = requests_[found->second];
  request.end = Now();
  request.endContext = Here();
  request.status = usbdStatus;
  request.bytes = bytes;
}

std::size_t Timeline::CallBegan(TimelineCall call) {
  call.context = Here();
  call.begin = Now();
  std::vector<std::size_t>& open = open_[call.context];
  // The number of calls already open is the depth: a dispatch routine called with none open gets
  // 0, and one it calls gets 1.
  call.depth = static_cast<std::uint32_t>(open.size());
  open.push_back(calls_.size());
  calls_.push_back(std::move(call));
  return calls_.size() - 1;
}

void Timeline::CallEnded(std::size_t index) {
  TimelineCall& call = calls_[index];
  // The stack is that of the context the call began on, as stored in the call, not of whichever
  // context is current.
  std::vector<std::size_t>& open = open_[call.context];
  assert(!open.empty() && open.back() == index && "calls on a context end innermost first");
  open.pop_back();
  call.end = Now();
  SampleWatched();
}

void Timeline::Frame(TimelineFrame frame) {
  // A frame counts up to its end: one that begins at 10000 and lasts 10000 moves the last time to
  // 20000, even if the clock has not got there.
  last_ = std::max(last_, frame.begin + frame.length);
  frames_.push_back(frame);
}

void Timeline::PowerChanged(TimelinePowerKind kind, std::uint32_t device, std::int32_t state) {
  power_.push_back({Now(), kind, device, state});
}

void Timeline::Marked(TimelineMark mark) {
  last_ = std::max(last_, mark.time);
  marks_.push_back(std::move(mark));
}

void Timeline::Watch(std::string name, std::function<std::optional<std::int64_t>()> read) {
  // The counter's index is stored because the two lists drift apart: a watch is dropped once its
  // value is gone, while its counter and samples stay. The first sample, taken at once, records
  // the starting value.
  watched_.push_back({counters_.size(), std::move(read)});
  counters_.push_back({std::move(name), {}});
  SampleWatched();
}

void Timeline::SampleWatched() {
  if (watched_.empty())
    return;
  const std::int64_t now = Now();
  // The predicate also does the sampling, and returns true only to drop a watch. Values read as 0,
  // 0, 1, 1, 0 leave three samples: 0, 1, 0.
  std::erase_if(watched_, [&](Watched& watched) {
    std::optional<std::int64_t> value = watched.read();
    if (!value)
      return true;
    std::vector<TimelineSample>& samples = counters_[watched.counter].samples;
    if (samples.empty() || samples.back().value != *value)
      samples.push_back({now, *value});
    return false;
  });
}

Timeline* RecordingTimeline() {
  // The OrNull form lets hooks run when there is no current machine.
  Machine* machine = CurrentMachineOrNull();
  if (machine == nullptr || !machine->Timeline().Enabled())
    return nullptr;
  return &machine->Timeline();
}

} // namespace tk

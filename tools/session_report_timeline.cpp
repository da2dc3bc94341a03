/*
 * Turns a recorded run into one SVG string, and draws the legend with the same class names. A
 * Drawing stacks lanes downwards: each section claims one through Lane, which returns its top and
 * moves y_ on, then places elements at that top. X maps virtual time to pixels, and elements keep
 * their times in data attributes beside the pixels. Bands gather in lanes_, bars and points in
 * body_, failure marks in marks_, and Build joins them in that order, so marks lie on top. Marks
 * has to run after the sections that add lanes, because its lines reach down to the final y_.
 */
#include "tools/session_report_timeline.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "platform/ke/virtual_time.h"
#include "tools/html_text.h"
#include "tools/timeline_names.h"

namespace tk::session {
namespace {

// Besides the steps' lane, this is the least height of a context's lane and the limit that keeps a
// lane's name near its top.
constexpr int kMarkLane = 22;
// A context's lane holds its requests in rows, so that requests outstanding together do not
// hide each other; past this many rows they share the row that came free first.
constexpr std::size_t kMaxRows = 12;
// The distance from one row's top to the next: with bars of 7 pixels, 2 pixels stay free between
// rows.
constexpr int kRowHeight = 9;
constexpr int kBarHeight = 7;
constexpr int kLanePadding = 4;
// The routines a context ran, a thin row per level of nesting.
constexpr int kRoutineRow = 4;
// Deeper calls are drawn in the last row: depths 3, 4 and 9 all land on level 3.
constexpr std::uint32_t kRoutineLevels = 4;
// Less the padding above and below, 30 - 2 * 4 = 22 pixels are left for a full frame.
constexpr int kFrameLane = 30;
constexpr int kPowerLane = 18;
constexpr int kCounterLane = 34;

// Formats a pixel coordinate. The numeric locale must use a point for decimals, since path data
// takes a comma as a separator between numbers.
std::string Number(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", value);
  return text;
}

// A status whose two top bits are set is an error, for an NTSTATUS and a USBD status alike.
bool IsError(std::int32_t status) { return (static_cast<std::uint32_t>(status) >> 30) == 3; }

// The words returned here are CSS classes: renaming one means changing the style sheet and the
// legend with it.
const char* RequestClass(const TimelineRequest& request) {
  if (request.kind == TimelineRequestKind::BusTransfer) {
    // Indexed by the two-bit USB transfer type, 0 for control to 3 for interrupt; the mask keeps
    // the index inside the four entries.
    static const char* const kTypes[] = {"control", "isochronous", "bulk", "interrupt"};
    return kTypes[request.transferType & 3];
  }
  switch (request.major) {
  case IRP_MJ_PNP:
    return "pnp";
  case IRP_MJ_POWER:
    return "power";
  case IRP_MJ_READ:
  case IRP_MJ_WRITE:
    return "data";
  case IRP_MJ_DEVICE_CONTROL:
  case IRP_MJ_INTERNAL_DEVICE_CONTROL:
    return "control-code";
  default:
    return "other";
  }
}

// Built from the kind and the id alone, so two entries of the same request share a label. It also
// becomes the bar's data-request attribute.
std::string Label(const TimelineRequest& request) {
  return (request.kind == TimelineRequestKind::Irp ? "request #" : "bus transfer #") +
         std::to_string(request.id);
}

// Keeps a reference to the timeline and a view of the steps, so both must outlive it. Build
// appends to the members, so an object serves for one call.
class Drawing {
public:
  // The end is raised to at least 1, so that X does not divide by zero for a run that took no
  // virtual time.
  Drawing(const Timeline& timeline, std::span<const Step> steps, std::int64_t end)
      : timeline_(timeline), steps_(steps), end_(std::max<std::int64_t>(end, 1)) {
    for (const TimelineContext& context : timeline.Contexts())
      contextNames_[context.id] = context.name;
  }

  // The calls stand in the order of the lanes on the page, from top to bottom. The height is read
  // from y_ only after they have run.
  std::string Build() {
    Steps();
    Requests();
    Frames();
    Power();
    Counters();
    Marks();
    std::string svg = "<svg id=\"timeline\" xmlns=\"http://www.w3.org/2000/svg\" width=\"" +
                      std::to_string(kTimelineWidth) + "\" height=\"" + std::to_string(y_) +
                      "\" data-end=\"" + std::to_string(end_) + "\" data-left=\"" +
                      std::to_string(kTimelineLabels) + "\" data-right=\"" +
                      std::to_string(kTimelineRight) + "\" data-axis=\"" +
                      std::to_string(kTimelineAxis) + "\">\n";
    // The clip begins where the label column ends, at 170, and is 1200 - 170 = 1030 wide. Bars
    // moved left by a zoom are cut there instead of covering the lane names.
    svg += "<defs><clipPath id=\"plot\"><rect x=\"" + std::to_string(kTimelineLabels) +
           "\" y=\"0\" width=\"" + std::to_string(kTimelineWidth - kTimelineLabels) +
           "\" height=\"" + std::to_string(y_) + "\"/></clipPath></defs>\n";
    // Bands, names and the axis group stay outside the clipped group; the axis is written empty
    // here.
    svg += lanes_ + "<g id=\"axis\"></g>\n<g clip-path=\"url(#plot)\">\n" + body_ + marks_ +
           "</g>\n</svg>\n";
    return svg;
  }

private:
  // Time 0 falls at 170 and end_ at 1200 - 24 = 1176, so half the run lies at 673. The time
  // becomes a double before it is multiplied, which keeps a long run from overflowing an integer.
  // Nothing clamps a time beyond end_.
  double X(std::int64_t time) const {
    return kTimelineLabels + static_cast<double>(time) *
                                 (kTimelineWidth - kTimelineLabels - kTimelineRight) /
                                 static_cast<double>(end_);
  }

  // A lane of this height under the last, its name in the left column; the lane's top.
  int Lane(const std::string& name, int height) {
    // Taken before y_ moves on, since the caller places its elements from this lane's top.
    const int top = y_;
    // The count starts at 0, so the second lane is the first to get the shaded band. The name's
    // baseline is 7 pixels above the lane's bottom or above 22 pixels, whichever is less: 11 below
    // the top in an 18-pixel lane, 15 in a 34-pixel one.
    lanes_ += std::string("<g class=\"lane") + (lanes_count_++ % 2 ? " odd" : "") +
              "\"><rect class=\"lane-band\" x=\"0\" y=\"" + std::to_string(top) + "\" width=\"" +
              std::to_string(kTimelineWidth) + "\" height=\"" + std::to_string(height) +
              "\"/><text class=\"lane-name\" x=\"4\" y=\"" +
              std::to_string(top + std::min(height, kMarkLane) - 7) + "\">" + Html(name) +
              "</text></g>\n";
    y_ += height;
    return top;
  }

  // An element spanning [begin, end] of time: a bar whose x and width the script recomputes.
  void Bar(std::string_view classes, std::int64_t begin, std::int64_t end, double top,
           double height, const std::string& detail, std::string_view extra = {}) {
    // The width is at least one pixel, so something that began and ended at the same instant still
    // shows. The detail is escaped here, but classes and extra go in as they are: extra needs its
    // own leading space and text already fit for an attribute.
    const double x0 = X(begin);
    body_ += "<rect class=\"" + std::string(classes) + "\" data-t0=\"" + std::to_string(begin) +
             "\" data-t1=\"" + std::to_string(end) + "\"" + std::string(extra) + " x=\"" +
             Number(x0) + "\" y=\"" + Number(top) + "\" width=\"" +
             Number(std::max(1.0, X(end) - x0)) + "\" height=\"" + Number(height) +
             "\" data-detail=\"" + Html(detail) + "\"><title>" + Html(detail) +
             "</title></rect>\n";
  }

  // A point of time: a group the script moves as a whole.
  std::string OpenPoint(std::string_view classes, std::int64_t time, const std::string& detail,
                        std::string_view id = {}) const {
    // The group is returned open: the caller has to add its contents and the closing tag, or what
    // follows would nest inside it.
    std::string text = "<g class=\"" + std::string(classes) + "\"";
    if (!id.empty())
      text += " id=\"" + std::string(id) + "\"";
    // The translation puts the group's own x = 0 at the time, so children use small offsets from
    // it and need no change when the group moves.
    return text + " data-t=\"" + std::to_string(time) + "\" data-detail=\"" + Html(detail) +
           "\" transform=\"translate(" + Number(X(time)) + ",0)\">";
  }

  // Draws one mark per step, numbered from 1 in both the text and the id, so the first step is
  // step-1.
  void Steps() {
    const int top = Lane("session steps", kMarkLane);
    for (std::size_t i = 0; i < steps_.size(); ++i) {
      const Step& step = steps_[i];
      std::string detail = MillisecondsText(step.time) + "  step " + std::to_string(i + 1) +
                           ", " + step.request + ": " + step.result;
      // A step that differs without an expected text still says so, only without naming what was
      // expected.
      if (!step.asExpected)
        detail += step.expected.empty() ? " (differs)"
                                        : " (differs, expected " + step.expected + ")";
      body_ += OpenPoint(step.asExpected ? "mark step" : "mark step differs", step.time, detail,
                         "step-" + std::to_string(i + 1));
      // The line keeps 3 pixels clear at both ends, running from top + 3 to top + 19, and the
      // string closes the group that OpenPoint left open.
      body_ += "<line x1=\"0\" x2=\"0\" y1=\"" + std::to_string(top + 3) + "\" y2=\"" +
               std::to_string(top + kMarkLane - 3) + "\"/><title>" + Html(detail) +
               "</title></g>\n";
    }
  }

  // A request with no end is drawn up to the last recorded time. Taking the larger of that and its
  // begin keeps the bar from running backwards. Row packing and drawing share this rule, so they
  // agree on which bars overlap.
  std::int64_t EndOf(const TimelineRequest& request) const {
    return request.end.value_or(std::max(timeline_.LastTime(), request.begin));
  }

  std::string Describe(const TimelineRequest& request) const {
    std::string text = Label(request) + " " + RequestName(request);
    text += request.kind == TimelineRequestKind::Irp
                ? " to device #" + std::to_string(request.device)
                : " on port " + std::to_string(request.device);
    if (request.irp)
      text += ", carrying request #" + std::to_string(*request.irp) + "'s URB";
    text += "\n" + MillisecondsText(request.begin) + " sent in " + Context(request.beginContext);
    // Has to return before the lines below, which read the end, the status and the byte count of a
    // completed request.
    if (!request.end)
      return text + "\nnever completed";
    return text + "\n" + MillisecondsText(*request.end) + " completed in " +
           Context(request.endContext) + " after " +
           MillisecondsText(*request.end - request.begin) + ": " + RequestStatusText(request) +
           ", " + std::to_string(request.bytes) + " bytes";
  }

  // An id without a recorded context still gets a readable name, such as "context 7".
  std::string Context(std::uint32_t id) const {
    auto found = contextNames_.find(id);
    return found == contextNames_.end() ? "context " + std::to_string(id) : found->second;
  }

  // Each context's lane, its requests packed into rows; then the links from each request to
  // the bus transfers that carry its URBs.
  void Requests() {
    const std::vector<TimelineRequest>& requests = timeline_.Requests();
    // The centre height of each request's bar, by its index in the whole list. It is filled lane
    // by lane and read by Links afterwards, because a transfer and the request it carries can sit
    // in different lanes.
    std::vector<double> middle(requests.size());
    for (const TimelineContext& context : timeline_.Contexts()) {
      std::vector<std::size_t> mine;
      for (std::size_t i = 0; i < requests.size(); ++i) {
        if (requests[i].beginContext == context.id)
          mine.push_back(i);
      }
      // The end of the last bar in each row; its size is the number of rows in use.
      std::vector<std::int64_t> rowEnds;
      std::vector<std::size_t> rows(mine.size());
      for (std::size_t k = 0; k < mine.size(); ++k) {
        const TimelineRequest& request = requests[mine[k]];
        std::size_t row = 0;
        // Takes the first row whose last bar ended strictly before this one begins. With A from 0
        // to 10 and B from 5 to 8 in rows 0 and 1, C beginning at 9 goes to row 1. A request
        // beginning at 10 could not follow A in row 0, as equal times count as overlap.
        while (row < rowEnds.size() && rowEnds[row] >= request.begin)
          ++row;
        // With all 12 rows busy, the one ending earliest is reused and its bars may overlap. The
        // index stays below the size, so no thirteenth row is added.
        if (row == rowEnds.size() && rowEnds.size() == kMaxRows)
          row = static_cast<std::size_t>(std::min_element(rowEnds.begin(), rowEnds.end()) -
                                         rowEnds.begin());
        if (row == rowEnds.size())
          rowEnds.push_back(0);
        // Also replaces the 0 pushed for a new row, which is only a placeholder.
        rowEnds[row] = EndOf(request);
        rows[k] = row;
      }
      const int requestRows = static_cast<int>(rowEnds.size()) * kRowHeight;
      const int routines = RoutineDepth(context.id) * kRoutineRow;
      // Two request rows and two routine levels need 2 * 9 + 2 * 4 + 2 * 4 = 34 pixels. A context
      // with neither still gets 22, enough for its name.
      const int height = std::max(kMarkLane, requestRows + routines + 2 * kLanePadding);
      const std::string kind = ContextKindName(context.kind);
      const int top = Lane(context.name == kind ? kind : context.name + " (" + kind + ")", height);
      // Routines are set against the lane's bottom padding, so spare height in a short lane falls
      // between them and the requests.
      Routines(context.id, top + height - kLanePadding - routines);
      // A second pass, because the lane's top is known only once the rows have been counted and
      // the lane claimed.
      for (std::size_t k = 0; k < mine.size(); ++k) {
        const TimelineRequest& request = requests[mine[k]];
        const double barTop = top + kLanePadding + static_cast<double>(rows[k]) * kRowHeight;
        middle[mine[k]] = barTop + kBarHeight / 2.0;
        std::string classes = std::string("bar request ") +
                              (request.kind == TimelineRequestKind::Irp ? "irp " : "bus ") +
                              RequestClass(request);
        // Completion is tested first: the status is judged only for a request that has ended, and
        // a bar is never both open and failed.
        if (!request.end)
          classes += " open";
        else if (IsError(request.status))
          classes += " failed";
        Bar(classes, request.begin, EndOf(request), barTop, kBarHeight, Describe(request),
            " data-request=\"" + Label(request) + "\"");
      }
    }
    // Called after the loop, when the lanes are placed and the bar centres are filled in.
    Links(requests, middle);
  }

  // How many levels of routines the context ran, one inside another, up to those drawn.
  int RoutineDepth(std::uint32_t context) const {
    // Depth 0 is the outermost routine, hence the 1 added to the deepest level. A context that ran
    // none gets 0 and reserves no room; a call at depth 5 counts as 3 + 1 = 4.
    int depth = 0;
    for (const TimelineCall& call : timeline_.Calls()) {
      if (call.context == context)
        depth = std::max(depth, static_cast<int>(std::min<std::uint32_t>(call.depth, kRoutineLevels - 1)) + 1);
    }
    return depth;
  }

  // The routines the context ran (dispatch and completion routines, DPCs, work items), a thin
  // row for each level of nesting under its requests; the deepest drawn levels share a row.
  void Routines(std::uint32_t context, int top) {
    // Indexed by the value of the call's kind, so the order must follow that enumeration and the
    // words must match the style sheet's classes.
    static const char* const kKinds[] = {"dispatch", "completion", "dpc", "work-item"};
    for (const TimelineCall& call : timeline_.Calls()) {
      if (call.context != context)
        continue;
      const std::uint32_t level = std::min<std::uint32_t>(call.depth, kRoutineLevels - 1);
      // A routine that never returned is drawn to the last recorded time, by the same rule as an
      // unfinished request.
      const std::int64_t end = call.end.value_or(std::max(timeline_.LastTime(), call.begin));
      std::string detail = CallName(call);
      if (call.irp)
        detail += ", request #" + std::to_string(*call.irp) + " at device #" +
                  std::to_string(call.device) + ", location " + std::to_string(call.location);
      detail += "\n" + MillisecondsText(call.begin) + " to " +
                (call.end ? MillisecondsText(*call.end) : "the run's end, never returned");
      // Bars are 3 pixels high in rows of 4, which leaves a one-pixel gap between a routine and
      // the one it called.
      Bar(std::string("bar routine ") + kKinds[static_cast<int>(call.kind) & 3], call.begin, end,
          top + static_cast<double>(level) * kRoutineRow, kRoutineRow - 1, detail);
    }
  }

  // A bus transfer's link to the request whose URB it carries: the latest entry of that request
  // begun by the transfer's submission.
  void Links(const std::vector<TimelineRequest>& requests, const std::vector<double>& middle) {
    // One id can have several entries, so each id keeps a list of indices in the order of the
    // requests.
    std::map<std::uint32_t, std::vector<std::size_t>> irps;
    for (std::size_t i = 0; i < requests.size(); ++i) {
      if (requests[i].kind == TimelineRequestKind::Irp)
        irps[requests[i].id].push_back(i);
    }
    for (std::size_t i = 0; i < requests.size(); ++i) {
      const TimelineRequest& transfer = requests[i];
      if (!transfer.irp)
        continue;
      auto entries = irps.find(*transfer.irp);
      if (entries == irps.end())
        continue;
      std::optional<std::size_t> carrier;
      // There is no early exit: a later match replaces an earlier one, which relies on the entries
      // standing in order of their begin. For entries begun at 10 and 50, a transfer sent at 30
      // links to the one from 10.
      for (std::size_t entry : entries->second) {
        if (requests[entry].begin <= transfer.begin)
          carrier = entry;
      }
      // Every entry began after the transfer, so there is nothing to link it to.
      if (!carrier)
        continue;
      const std::string detail = "request #" + std::to_string(*transfer.irp) + "'s URB is " +
                                 Label(transfer) + ", sent at " +
                                 MillisecondsText(transfer.begin);
      const std::string x = Number(X(transfer.begin));
      // Both times are the transfer's begin, which makes the line vertical, from the centre of the
      // request's bar to the centre of the transfer's.
      body_ += "<line class=\"link\" data-t0=\"" + std::to_string(transfer.begin) +
               "\" data-t1=\"" + std::to_string(transfer.begin) + "\" x1=\"" + x + "\" x2=\"" +
               x + "\" y1=\"" + Number(middle[*carrier]) + "\" y2=\"" + Number(middle[i]) +
               "\" data-detail=\"" + Html(detail) + "\"><title>" + Html(detail) +
               "</title></line>\n";
    }
  }

  // Each frame's bar as high as the share of its packets' room that it used.
  void Frames() {
    const int top = Lane("bus frames", kFrameLane);
    const double room = kFrameLane - 2 * kLanePadding;
    for (const TimelineFrame& frame : timeline_.Frames()) {
      // A frame with no capacity counts as full, which avoids dividing by zero, and the share is
      // capped at 1 so the bar stays inside its lane.
      const double used = frame.capacity == 0
                              ? 1.0
                              : std::min(1.0, static_cast<double>(frame.packets) / frame.capacity);
      const std::string detail =
          "frame " + std::to_string(frame.number) + " at " + MillisecondsText(frame.begin) + ": " +
          std::to_string(frame.packets) + " of " + std::to_string(frame.capacity) +
          " packets, " + std::to_string(frame.bytes) + " bytes";
      // The bar grows up from the bottom: half full is 11 of the 22 pixels, starting 11 below the
      // padding. An empty frame still shows one pixel.
      Bar("bar frame", frame.begin, frame.begin + frame.length,
          top + kLanePadding + room * (1.0 - used), std::max(1.0, room * used), detail);
    }
  }

  // The system's state, then each device's as its driver reported it and as the bus put it:
  // a segment from each change to the next.
  void Power() {
    using Key = std::pair<TimelinePowerKind, std::uint32_t>;
    // The map sorts by kind first and device second, so the lanes are grouped by who reported the
    // state, not by device.
    std::map<Key, std::vector<const TimelinePower*>> bands;
    // Creates the system's band even when no change was recorded, so its lane always appears.
    bands[{TimelinePowerKind::System, 0}];
    for (const TimelinePower& change : timeline_.PowerChanges())
      bands[{change.kind, change.device}].push_back(&change);
    for (const auto& [key, changes] : bands) {
      const auto& [kind, device] = key;
      const std::string name =
          kind == TimelinePowerKind::System
              ? std::string("system power")
              : "device #" + std::to_string(device) +
                    (kind == TimelinePowerKind::DeviceReported ? " reported" : " on the bus");
      const int top = Lane(name, kPowerLane);
      // The system works from the start; a device's band starts where its first state is known.
      TimelinePower working{.time = 0, .kind = kind, .device = device, .state = PowerSystemWorking};
      // A device's band exists only because a change created it, so its front is there to take.
      // The loop then meets that same change first and draws nothing for it.
      const TimelinePower* from = changes.empty() || kind == TimelinePowerKind::System
                                      ? &working
                                      : changes.front();
      for (const TimelinePower* change : changes) {
        // Of several changes at one instant only the last gets a segment. A system that sleeps at
        // 500 and wakes at 900 in a run of 1200 gives 0 to 500, 500 to 900 and, after the loop,
        // 900 to 1200.
        if (change->time > from->time)
          PowerSegment(*from, change->time, name, top);
        from = change;
      }
      PowerSegment(*from, end_, name, top);
    }
  }

  // The class number is the state less one, because in both WDM enumerations 0 is unspecified and
  // the working state is 1: PowerSystemSleeping3 is 4 and gives state-s3, PowerDeviceD2 is 3 and
  // gives state-d2.
  void PowerSegment(const TimelinePower& state, std::int64_t until, const std::string& name,
                    int top) {
    const std::string text = PowerStateText(state);
    // "state-s3", "state-d2": how deep, whichever the band.
    const std::string classes =
        std::string("bar power state-") + (state.kind == TimelinePowerKind::System ? "s" : "d") +
        std::to_string(state.state - 1);
    const std::string detail = name + ": " + text + " from " + MillisecondsText(state.time) +
                               " to " + MillisecondsText(until);
    Bar(classes, state.time, until, top + 2, kPowerLane - 4, detail);
    // The label is a point at the segment's start, not part of the bar, so it can move with the
    // time without being stretched.
    body_ += OpenPoint("power-label", state.time, detail) + "<text x=\"3\" y=\"" +
             std::to_string(top + kPowerLane - 5) + "\">" + Html(text) + "</text></g>\n";
  }

  // Each counter as a step line scaled to its largest value.
  void Counters() {
    for (const TimelineCounter& counter : timeline_.Counters()) {
      // Starting at 1 keeps the division below valid for a counter that stayed at 0, which then
      // draws along the bottom.
      std::int64_t most = 1;
      for (const TimelineSample& sample : counter.samples)
        most = std::max(most, sample.value);
      const int top = Lane(counter.name + ", at most " + std::to_string(most), kCounterLane);
      const double room = kCounterLane - 2 * kLanePadding;
      std::string points;
      std::string path;
      for (const TimelineSample& sample : counter.samples) {
        // Larger values lie higher. With 26 pixels of room, a value of 3 where the most is 4 lies
        // at top + 4 + 6.5.
        const double y = top + kLanePadding + room * (1.0 - static_cast<double>(sample.value) / most);
        // Pairs of time and height, kept beside the drawn path because its x positions hold only
        // for the unzoomed view.
        points += std::to_string(sample.time) + "," + Number(y) + " ";
        // The first sample starts the path. Each later one runs level at the old value to its time
        // and then jumps, since a counter holds its value between changes.
        path += path.empty() ? "M" + Number(X(sample.time)) + "," + Number(y)
                             : " H" + Number(X(sample.time)) + " V" + Number(y);
      }
      // Without samples there is no path to draw, but the lane and its name are already in place.
      if (path.empty())
        continue;
      // Carries the last value on to the end of the drawing.
      path += " H" + Number(X(end_));
      const std::string detail = counter.name + ": " + std::to_string(counter.samples.size()) +
                                 " changes, at most " + std::to_string(most);
      body_ += "<path class=\"counter\" data-steps=\"" + points + "\" d=\"" + path +
               "\" data-detail=\"" + Html(detail) + "\"><title>" + Html(detail) +
               "</title></path>\n";
    }
  }

  // What ended the run, across every lane.
  void Marks() {
    // Raised before use, so the ids run from failure-1 in the order of the marks.
    std::size_t number = 0;
    for (const TimelineMark& mark : timeline_.Marks()) {
      const char* kind = mark.kind == TimelineMarkKind::BugCheck ? "bugcheck"
                         : mark.kind == TimelineMarkKind::Leak   ? "leak"
                                                                 : "stopped";
      const std::string label = mark.kind == TimelineMarkKind::Leak
                                    ? "left at teardown (" + mark.title + "), " +
                                          MillisecondsText(mark.time)
                                    : mark.title + " at " + MillisecondsText(mark.time);
      marks_ += OpenPoint(std::string("mark failure ") + kind, mark.time, mark.detail,
                          "failure-" + std::to_string(++number));
      // The line runs from below the axis to the bottom of the last lane. The label ends 4 pixels
      // left of it, as the style sheet anchors that text at its end.
      marks_ += "<line x1=\"0\" x2=\"0\" y1=\"" + std::to_string(kTimelineAxis) + "\" y2=\"" +
                std::to_string(y_) + "\"/><text class=\"failure-label\" x=\"-4\" y=\"" +
                std::to_string(kTimelineAxis + 12) + "\">" + Html(label) + "</text><title>" +
                Html(mark.detail) + "</title></g>\n";
    }
  }

  const Timeline& timeline_;
  std::span<const Step> steps_;
  std::int64_t end_;
  std::map<std::uint32_t, std::string> contextNames_;
  // The first lane starts below the strip kept for the time axis.
  int y_ = kTimelineAxis;
  int lanes_count_ = 0;
  std::string lanes_;
  std::string body_;
  std::string marks_;
};

} // namespace

// The names go into the SVG unescaped, so a new one must hold no markup characters. The class
// strings have to be those the bars get, or the key would show other colours than the drawing.
std::string TimelineLegend() {
  struct Key {
    const char* classes;
    const char* name;
  };
  // A row for the requests, a row for the routines under them.
  static const Key kRequests[] = {
      {"bar request irp pnp", "PnP"},
      {"bar request irp power", "power"},
      {"bar request irp data", "read, write"},
      {"bar request irp control-code", "control code"},
      {"bar request irp other", "other request"},
      {"bar request bus control", "control transfer"},
      {"bar request bus bulk", "bulk transfer"},
      {"bar request bus interrupt", "interrupt transfer"},
      {"bar request irp data failed", "failed"},
      {"bar request irp data open", "never completed"},
  };
  static const Key kRoutines[] = {
      {"bar routine dispatch", "dispatch routine"},
      {"bar routine completion", "completion routine"},
      {"bar routine dpc", "DPC"},
      {"bar routine work-item", "work item"},
  };
  // The height of 32 fits two rows 16 apart, with swatches at 4 and 20; a third row would need
  // more.
  std::string svg = "<svg class=\"legend\" xmlns=\"http://www.w3.org/2000/svg\" width=\"" +
                    std::to_string(kTimelineWidth) + "\" height=\"32\">";
  int y = 4;
  for (std::span<const Key> keys : {std::span<const Key>(kRequests), std::span<const Key>(kRoutines)}) {
    // Each row starts again at the left. "PnP" takes 40 + 6 * 3 = 58 pixels, and the ten request
    // keys end at 400 + 6 * 112 = 1072, inside the width of 1200.
    int x = 0;
    for (const Key& key : keys) {
      svg += "<rect class=\"" + std::string(key.classes) + "\" x=\"" + std::to_string(x + 1) +
             "\" y=\"" + std::to_string(y) + "\" width=\"18\" height=\"" +
             std::to_string(kBarHeight) + "\"/><text x=\"" + std::to_string(x + 24) + "\" y=\"" +
             std::to_string(y + 8) + "\">" + key.name + "</text>";
      // Room for the swatch and the name at about six pixels a character.
      x += 40 + 6 * static_cast<int>(std::string_view(key.name).size());
    }
    y += 16;
  }
  return svg + "</svg>\n";
}

std::string TimelineSvg(const Timeline& timeline, std::span<const Step> steps, std::int64_t end) {
  // The temporary lives until Build has returned its string by value, so the result keeps no
  // reference to the timeline or the steps.
  return Drawing(timeline, steps, end).Build();
}

} // namespace tk::session

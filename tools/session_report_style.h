// The report page's style sheet, inline in the page: system fonts only, nothing fetched.
#pragma once

namespace tk::session {

// Colours and lays out the report page and its timeline, through class and id names that must
// match the strings the drawing code writes. The more specific selector wins: a control transfer
// takes .bar.bus.control over .bar.bus, while a bulk one, with no rule of its own, keeps the plain
// .bar.bus fill, as a dispatch routine keeps .bar.routine. Failed and open outlines override
// .bar.request's missing stroke the same way. The focus rule needs !important to beat those longer
// selectors. Power labels ignore the pointer, so hovering reaches the segment beneath. The text
// must not contain the raw string's closing delimiter.
inline constexpr const char kReportStyle[] = R"css(
:root { color-scheme: light; }
body { font-family: system-ui, sans-serif; margin: 1.5em; color: #1d2329; background: #fff; }
h1 { font-size: 1.35em; margin: 0 0 .4em; }
h2 { font-size: 1.1em; border-bottom: 1px solid #d5dbe1; padding-bottom: .2em; margin-top: 1.5em; }
h3 { font-size: .95em; margin: .2em 0 .3em; }
#outcome { font-weight: 600; padding: .35em .7em; border-radius: 4px; display: inline-block; margin: 0 0 .6em; }
#outcome.passed { background: #e3f4e6; color: #11611f; }
#outcome.failed { background: #fbe0e0; color: #9b1111; }
dl.facts { display: grid; grid-template-columns: max-content auto; gap: .15em 1em; margin: 0; }
dt { color: #59636e; }
dd { margin: 0; }
code, pre { font-family: ui-monospace, "DejaVu Sans Mono", monospace; font-size: 12px; }
.toolbar { margin-bottom: .4em; }
.toolbar button { margin-right: .4em; }
#window { color: #59636e; font-size: 12px; margin-left: .6em; }
.timeline-row { display: flex; flex-wrap: wrap; gap: 1em; align-items: flex-start; }
#timeline { border: 1px solid #d5dbe1; background: #fbfcfd; flex: none; cursor: grab; user-select: none; }
.lane-band { fill: transparent; }
.lane.odd .lane-band { fill: #f0f3f6; }
.lane-name { font-size: 11px; fill: #3b444d; }
.tick line { stroke: #e1e5ea; }
.tick text { font-size: 10px; fill: #59636e; text-anchor: middle; }
.bar.request { stroke: none; }
.bar.irp.pnp { fill: #8e6bbf; }
.bar.irp.power { fill: #c98a1b; }
.bar.irp.data { fill: #3d7fc4; }
.bar.irp.control-code { fill: #2f9e8f; }
.bar.irp.other { fill: #7a8590; }
.bar.bus { fill: #9bc4ea; }
.bar.bus.control { fill: #a9dccf; }
.bar.bus.interrupt { fill: #e6c07a; }
.bar.request.failed { stroke: #d11; stroke-width: 1.5; }
.bar.request.open { fill-opacity: .45; stroke: #d11; stroke-dasharray: 3 2; }
.bar.routine { fill: #4a5561; }
.bar.routine.completion { fill: #8a6d3b; }
.bar.routine.dpc { fill: #b5481f; }
.bar.routine.work-item { fill: #a3b32f; }
.link { stroke: #5b6773; stroke-width: 1; stroke-opacity: .7; }
.bar.frame { fill: #6a9a4a; }
.bar.power { fill-opacity: .85; }
.state-s0, .state-d0 { fill: #cfe9c6; }
.state-s1, .state-s2, .state-d1, .state-d2 { fill: #f3e2a6; }
.state-s3, .state-s4, .state-d3 { fill: #c8d4e6; }
.state-s5 { fill: #c9c9c9; }
svg.legend { display: block; margin: 0 0 .3em; }
svg.legend text { font-size: 11px; fill: #3b444d; }
.power-label text { font-size: 10px; fill: #333; pointer-events: none; }
.counter { fill: none; stroke: #b5481f; stroke-width: 1.5; }
.mark.step line { stroke: #3d6fb6; stroke-width: 1.5; }
.mark.step.differs line { stroke: #d11; stroke-width: 3; }
.mark.failure line { stroke: #d11; stroke-width: 2; stroke-dasharray: 5 3; }
.failure-label { font-size: 11px; fill: #b00; font-weight: 600; text-anchor: end; }
.focused line, .focused rect { stroke: #f0a500 !important; stroke-width: 4 !important; }
#detail { font-family: ui-monospace, monospace; font-size: 12px; white-space: pre-wrap; background: #f6f8fa;
  border: 1px solid #d5dbe1; padding: .4em; margin-top: .4em; min-height: 2.6em; max-width: 1190px; }
aside#trace { min-width: 360px; max-width: 680px; }
aside#trace pre { max-height: 360px; overflow: auto; background: #fff6f6; border: 1px solid #f0c8c8;
  padding: .5em; margin: 0 0 .6em; white-space: pre; }
table#steps { border-collapse: collapse; font-size: 13px; }
#steps th, #steps td { text-align: left; padding: .15em .6em; border-bottom: 1px solid #eceff2; vertical-align: top; }
#steps td.bytes, #steps td.number { text-align: right; font-variant-numeric: tabular-nums; }
#steps td.time { white-space: nowrap; font-variant-numeric: tabular-nums; }
.status { font-family: ui-monospace, monospace; font-size: 12px; }
.status.success { color: #11611f; }
.status.error { color: #8a5300; }
tr.differs { background: #fde4e4; }
tr.differs td:first-child { border-left: 4px solid #d11; }
.expected { color: #b00; margin-left: .4em; }
pre.notes { margin: .2em 0 0; color: #59636e; font-size: 11px; }
)css";

} // namespace tk::session

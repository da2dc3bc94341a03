// The report page's script, inline in the page: zooming and moving the timeline, the details
// of what the pointer is over, and a step's link bringing its place on the timeline into view.
// Every mark carries its virtual time (data-t for a point; data-t0 and data-t1 for a bar or a
// link; data-steps for a counter's samples), and the page is drawn for the whole run, so the
// script only moves what is there.
#pragma once

namespace tk::session {

// Lays the marks out for the range of virtual time held in view, at 10000 units to the
// millisecond. Wheel, drag, buttons and step links all go through setView, which keeps the range
// inside the run and, unless the run is shorter, at least 10 units wide, then calls layout to
// place every mark and redraw the axis. zoom holds its centre still: 0 to 1000 about 200 with
// factor 0.5 gives 100 to 600. drawAxis takes the first of 1, 2, 5 or 10 times a power of ten that
// reaches a tenth of the range: 30000 units give ticks of 5000.
inline constexpr const char kReportScript[] = R"js(
(function () {
  'use strict';
  const svg = document.getElementById('timeline');
  if (!svg) return;
  const end = Math.max(1, Number(svg.dataset.end));
  const left = Number(svg.dataset.left);
  const right = Number(svg.dataset.right);
  const axisHeight = Number(svg.dataset.axis);
  const width = Number(svg.getAttribute('width'));
  const height = Number(svg.getAttribute('height'));
  const plot = width - left - right;
  const ns = 'http://www.w3.org/2000/svg';
  const unitsPerMs = 10000;
  const view = { from: 0, to: end };
  const axis = document.getElementById('axis');
  const detail = document.getElementById('detail');
  const windowText = document.getElementById('window');
  const points = Array.from(svg.querySelectorAll('[data-t]'));
  const spans = Array.from(svg.querySelectorAll('[data-t0]'));
  const counters = Array.from(svg.querySelectorAll('[data-steps]'));

  const x = (t) => left + (t - view.from) * plot / (view.to - view.from);
  const timeAt = (px) => view.from + (px - left) * (view.to - view.from) / plot;
  const ms = (t, digits) => (t / unitsPerMs).toFixed(digits) + ' ms';

  function drawAxis() {
    while (axis.firstChild) axis.removeChild(axis.firstChild);
    const span = view.to - view.from;
    const raw = span / 10;
    const power = Math.pow(10, Math.floor(Math.log10(raw)));
    const step = [1, 2, 5, 10].map((m) => m * power).find((s) => s >= raw);
    const digits = Math.max(0, Math.ceil(-Math.log10(step / unitsPerMs)));
    for (let t = Math.ceil(view.from / step) * step; t <= view.to; t += step) {
      const tick = document.createElementNS(ns, 'g');
      tick.setAttribute('class', 'tick');
      const line = document.createElementNS(ns, 'line');
      line.setAttribute('x1', x(t));
      line.setAttribute('x2', x(t));
      line.setAttribute('y1', axisHeight - 4);
      line.setAttribute('y2', height);
      const label = document.createElementNS(ns, 'text');
      label.setAttribute('x', x(t));
      label.setAttribute('y', axisHeight - 8);
      label.textContent = ms(t, digits);
      tick.appendChild(line);
      tick.appendChild(label);
      axis.appendChild(tick);
    }
    windowText.textContent = 'showing ' + ms(view.from, 4) + ' to ' + ms(view.to, 4) +
      ' of ' + ms(end, 4);
  }

  function layout() {
    for (const mark of points)
      mark.setAttribute('transform', 'translate(' + x(Number(mark.dataset.t)) + ',0)');
    for (const bar of spans) {
      const x0 = x(Number(bar.dataset.t0));
      const x1 = x(Number(bar.dataset.t1));
      if (bar.tagName === 'line') {
        bar.setAttribute('x1', x0);
        bar.setAttribute('x2', x1);
      } else {
        bar.setAttribute('x', x0);
        bar.setAttribute('width', Math.max(1, x1 - x0));
      }
    }
    // A counter's samples, "time,y ...", as a line that holds each value until the next.
    for (const line of counters) {
      let d = '';
      for (const sample of line.dataset.steps.trim().split(' ')) {
        const [t, y] = sample.split(',').map(Number);
        d += d === '' ? 'M' + x(t) + ',' + y : ' H' + x(t) + ' V' + y;
      }
      line.setAttribute('d', d + ' H' + x(end));
    }
    drawAxis();
  }

  function setView(from, to) {
    const span = Math.min(end, Math.max(10, to - from));
    from = Math.max(0, Math.min(from, end - span));
    view.from = from;
    view.to = from + span;
    layout();
  }

  function zoom(factor, centre) {
    setView(centre - (centre - view.from) * factor, centre + (view.to - centre) * factor);
  }

  svg.addEventListener('wheel', (event) => {
    event.preventDefault();
    const box = svg.getBoundingClientRect();
    zoom(event.deltaY < 0 ? 0.8 : 1.25, timeAt(event.clientX - box.left));
  }, { passive: false });

  let drag = null;
  svg.addEventListener('pointerdown', (event) => {
    drag = { x: event.clientX, from: view.from, to: view.to };
    svg.setPointerCapture(event.pointerId);
  });
  svg.addEventListener('pointermove', (event) => {
    if (!drag) return;
    const shift = (drag.x - event.clientX) * (drag.to - drag.from) / plot;
    setView(drag.from + shift, drag.to + shift);
  });
  svg.addEventListener('pointerup', () => { drag = null; });

  document.getElementById('zoom-in').addEventListener('click', () =>
    zoom(0.5, (view.from + view.to) / 2));
  document.getElementById('zoom-out').addEventListener('click', () =>
    zoom(2, (view.from + view.to) / 2));
  document.getElementById('zoom-all').addEventListener('click', () => setView(0, end));

  svg.addEventListener('mouseover', (event) => {
    const mark = event.target.closest('[data-detail]');
    if (mark) detail.textContent = mark.dataset.detail;
  });

  let focused = null;
  function focusHash() {
    const id = decodeURIComponent(location.hash.slice(1));
    const mark = id ? document.getElementById(id) : null;
    if (!mark || !svg.contains(mark) || mark.dataset.t === undefined) return;
    const t = Number(mark.dataset.t);
    const span = Math.max(end / 20, 10);
    setView(t - span / 2, t + span / 2);
    if (focused) focused.classList.remove('focused');
    focused = mark;
    mark.classList.add('focused');
    detail.textContent = mark.dataset.detail;
    document.getElementById('timeline-section').scrollIntoView();
  }
  window.addEventListener('hashchange', focusHash);
  // The lines just before the failure matter most: each trace pane opens at its end.
  for (const pane of document.querySelectorAll('aside pre'))
    pane.scrollTop = pane.scrollHeight;
  layout();
  focusHash();
})();
)js";

} // namespace tk::session

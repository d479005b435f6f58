// Draws the spans of one trace on a time axis: model calls, tool calls and hook steps as
// bars, instant events as marks. Spans of one kind that overlap in time get lanes of
// their own, so tool calls that ran in parallel stand side by side.

import { fill, svg } from './dom.js';
import { formatDuration, parseTime } from './format.js';

const TRACKS = [
  ['model', 'Model calls'],
  ['tool', 'Tool calls'],
  ['hook', 'Hook steps'],
  ['other', 'Other spans'],
  ['event', 'Events'],
];

const LABEL_WIDTH = 112;
const RIGHT_MARGIN = 16;
const AXIS_HEIGHT = 24;
const LANE_HEIGHT = 24;
const TRACK_GAP = 12;
const CHAR_WIDTH = 6.6; // of the 11px label font, to decide whether a label fits a bar

export function spanKind(span) {
  if (span.name === 'llm.call') return 'model';
  if (span.name === 'tool.call') return 'tool';
  if (span.duration_ms === 0) return 'event';
  if (span.name.startsWith('hook.')) return 'hook';
  return 'other';
}

export function spanLabel(span) {
  const meta = span.metadata || {};
  switch (spanKind(span)) {
    case 'model':
      return Array.isArray(meta.tool_calls) && meta.tool_calls.length ? 'model → ' + meta.tool_calls.join(', ') : 'model';
    case 'tool':
      return meta.tool_name || 'tool';
    case 'hook':
      return span.name.slice('hook.'.length);
    default:
      return span.name;
  }
}

// Gives each item the first lane that is free at its start; answers the number of lanes.
export function assignLanes(items) {
  const laneEnds = [];
  const sorted = items.slice().sort((a, b) => a.start - b.start || a.end - b.end);
  for (const item of sorted) {
    let lane = laneEnds.findIndex((end) => end <= item.start);
    if (lane < 0) {
      lane = laneEnds.length;
      laneEnds.push(0);
    }
    laneEnds[lane] = item.end;
    item.lane = lane;
  }
  return laneEnds.length;
}

// Times relative to the trace's start, in milliseconds, and the tracks with their lanes.
export function layoutTrace(trace) {
  const t0 = parseTime(trace.start_time);
  let total = parseTime(trace.end_time) - t0;
  const items = trace.spans.map((span, index) => {
    const start = parseTime(span.start_time) - t0;
    const end = Math.max(start, parseTime(span.end_time) - t0);
    total = Math.max(total, end);
    return { span, index, kind: spanKind(span), start, end, lane: 0 };
  });
  const tracks = [];
  for (const [kind, label] of TRACKS) {
    const mine = items.filter((i) => i.kind === kind);
    if (!mine.length) continue;
    const lanes = kind === 'event' ? 1 : assignLanes(mine);
    // Where the next item of the same lane begins bounds the room for a label.
    const byStart = mine.slice().sort((a, b) => a.start - b.start);
    for (const item of byStart) item.nextStart = byStart.find((o) => o !== item && o.lane === item.lane && o.start >= item.end)?.start ?? Infinity;
    tracks.push({ kind, label, lanes, items: mine });
  }
  return { total: Math.max(total, 0.001), tracks, items };
}

// Instant events that belong to a span: those recorded while it ran, and for a model call
// the "llm.input" event, which the loop records just before the call it describes.
export function eventsOf(trace, index) {
  const span = trace.spans[index];
  const start = parseTime(span.start_time);
  const end = parseTime(span.end_time);
  const events = trace.spans
    .map((s, i) => ({ span: s, index: i, at: parseTime(s.start_time) }))
    .filter((e) => e.index !== index && spanKind(e.span) === 'event');
  const inside = events.filter((e) => e.at >= start && e.at <= end);
  if (span.name === 'llm.call') {
    const input = events.filter((e) => e.span.name === 'llm.input' && e.at <= start).sort((a, b) => b.at - a.at)[0];
    if (input && !inside.includes(input)) inside.unshift(input);
  }
  return inside.map((e) => e.span);
}

function niceStep(raw) {
  const pow = 10 ** Math.floor(Math.log10(raw));
  for (const m of [1, 2, 5, 10]) if (m * pow >= raw) return m * pow;
  return 10 * pow;
}

function axis(total, x, height) {
  const parts = [];
  const step = niceStep(total / 6);
  for (let t = 0; t <= total * 1.0001; t += step) {
    const at = x(t);
    parts.push(svg('line', { class: 'tick', x1: at, x2: at, y1: AXIS_HEIGHT - 6, y2: height }));
    parts.push(svg('text', { class: 'tick-label', x: at, y: AXIS_HEIGHT - 10, 'text-anchor': 'middle' }, formatDuration(t)));
  }
  return parts;
}

// A bar with its label inside when it fits, else after it when the lane is free there;
// a label with no room is left out (the bar's tooltip and details still name it).
function bar(item, x, top, plotRight) {
  const label = spanLabel(item.span);
  const left = x(item.start);
  const width = Math.max(x(item.end) - left, 3);
  const textWidth = label.length * CHAR_WIDTH;
  const room = Math.min(plotRight, x(item.nextStart)) - (left + width);
  let text = null;
  if (textWidth + 10 < width) text = svg('text', { class: 'bar-label inside', x: left + 5, y: top + 16 }, label);
  else if (textWidth + 8 < room) text = svg('text', { class: 'bar-label', x: left + width + 4, y: top + 16 }, label);
  return [svg('rect', { x: left, y: top + 3, width, height: LANE_HEIGHT - 6, rx: 3 }), text, label];
}

function mark(item, x, top) {
  const cx = x(item.start);
  const cy = top + LANE_HEIGHT / 2;
  const r = 6;
  const points = [`${cx},${cy - r}`, `${cx + r},${cy}`, `${cx},${cy + r}`, `${cx - r},${cy}`].join(' ');
  return [svg('polygon', { points }), null, item.span.name];
}

// Draws the trace into container; onSelect(index) runs when a span is clicked or chosen
// with Enter or Space.
export function renderTimeline(container, trace, { onSelect, selected }) {
  const layout = layoutTrace(trace);
  const width = Math.max(container.clientWidth, 520);
  const plotWidth = width - LABEL_WIDTH - RIGHT_MARGIN;
  const x = (ms) => LABEL_WIDTH + (ms / layout.total) * plotWidth;
  const rows = [];
  let y = AXIS_HEIGHT + 4;
  for (const track of layout.tracks) {
    const height = track.lanes * LANE_HEIGHT;
    rows.push(svg('rect', { class: 'track-bg', x: LABEL_WIDTH, y, width: plotWidth, height }));
    rows.push(svg('text', { class: 'track-label', x: 8, y: y + 16 }, track.label));
    for (const item of track.items) {
      const top = y + item.lane * LANE_HEIGHT;
      const [shape, text, label] = item.kind === 'event' ? mark(item, x, top) : bar(item, x, top, width - RIGHT_MARGIN);
      const duration = formatDuration(item.span.duration_ms);
      const choose = () => onSelect(item.index);
      rows.push(
        svg(
          'g',
          {
            class: 'span-mark ' + item.kind + (item.index === selected ? ' selected' : ''),
            tabindex: 0,
            role: 'button',
            'aria-label': `${label}, ${duration}`,
            dataset: { index: item.index, kind: item.kind, lane: item.lane, name: item.span.name },
            onclick: choose,
            onkeydown: (e) => {
              if (e.key === 'Enter' || e.key === ' ') {
                e.preventDefault();
                choose();
              }
            },
          },
          svg('title', {}, `${label} · ${duration}`),
          shape,
          text,
        ),
      );
    }
    y += height + TRACK_GAP;
  }
  const height = y;
  fill(
    container,
    svg(
      'svg',
      { class: 'timeline-svg', width, height, viewBox: `0 0 ${width} ${height}`, role: 'group', 'aria-label': 'Spans of the trace on a time axis' },
      axis(layout.total, x, height - TRACK_GAP),
      rows,
    ),
  );
}

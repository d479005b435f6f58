// The traces view: the most recent traces (GET /agents/traces) and, for the one opened,
// its facts, its timeline and the details of the span picked on it.

import { getJSON } from './api.js';
import { byId, fill, h, showMessage } from './dom.js';
import { formatClock, formatDuration, parseTime, prettyJSON } from './format.js';
import { eventsOf, renderTimeline, spanKind, spanLabel } from './timeline.js';

const LIST_LIMIT = 100;

function fact(label, value) {
  return h('div', {}, h('dt', {}, label), h('dd', {}, value));
}

function metadataBlock(metadata) {
  if (!metadata || !Object.keys(metadata).length) return h('p', { class: 'muted' }, 'No metadata.');
  return h('pre', { class: 'span-meta' }, prettyJSON(metadata));
}

export function createTracesView({ traceHref }) {
  const rowsEl = byId('trace-rows');
  const errorEl = byId('traces-error');
  const onlyThisAgent = byId('traces-this-agent');
  const detail = byId('trace-detail');
  const timelineEl = byId('timeline');
  const spanEl = byId('span-detail');

  let agent = null;
  let visible = false;
  let trace = null;
  let selected = -1;
  let openId = '';

  async function loadList() {
    try {
      let traces = await getJSON('/agents/traces?limit=' + LIST_LIMIT);
      if (onlyThisAgent.checked) traces = traces.filter((t) => t.agent_id === agent.agent_id);
      showMessage(errorEl, '');
      if (!traces.length) {
        fill(rowsEl, h('tr', {}, h('td', { colspan: 6, class: 'muted' }, 'No traces yet: every run through chat or the API leaves one.')));
        return;
      }
      fill(
        rowsEl,
        traces.map((t) =>
          h(
            'tr',
            { class: t.trace_id === openId ? 'open' : '', dataset: { traceId: t.trace_id } },
            h('td', {}, h('a', { href: traceHref(agent.agent_id, t.trace_id), class: 'trace-open' }, formatClock(parseTime(t.start_time)))),
            h('td', {}, t.agent_id),
            h('td', {}, t.method),
            h('td', { class: 'num' }, formatDuration(t.duration_ms)),
            h('td', { class: 'num' }, String(t.spans.length)),
            h('td', {}, t.error ? h('span', { class: 'result error', title: t.error }, 'error') : h('span', { class: 'result ok' }, 'ok')),
          ),
        ),
      );
    } catch (err) {
      showMessage(errorEl, 'Could not load the traces: ' + err.message);
    }
  }

  function renderSpan() {
    if (!trace || selected < 0 || selected >= trace.spans.length) {
      spanEl.hidden = true;
      return;
    }
    const span = trace.spans[selected];
    const offset = parseTime(span.start_time) - parseTime(trace.start_time);
    const events = eventsOf(trace, selected);
    fill(
      spanEl,
      h('h3', {}, spanLabel(span), ' ', h('code', {}, span.name)),
      h(
        'dl',
        { class: 'trace-facts' },
        fact('Kind', spanKind(span)),
        fact('Starts at', '+' + formatDuration(offset)),
        fact('Duration', formatDuration(span.duration_ms)),
      ),
      h('h4', {}, 'Metadata'),
      metadataBlock(span.metadata),
      h('h4', {}, 'Events'),
      events.length
        ? h(
            'ul',
            { class: 'span-events' },
            events.map((e) => h('li', {}, h('code', {}, e.name), metadataBlock(e.metadata))),
          )
        : h('p', { class: 'muted' }, 'No events during this span.'),
    );
    spanEl.hidden = false;
  }

  function drawTimeline() {
    if (!trace) return;
    renderTimeline(timelineEl, trace, {
      selected,
      onSelect: (index) => {
        selected = index;
        drawTimeline();
        renderSpan();
        const mark = timelineEl.querySelector(`[data-index="${index}"]`);
        if (mark) mark.focus();
      },
    });
  }

  async function openTrace(id) {
    openId = id;
    try {
      const t = await getJSON('/agents/traces/' + encodeURIComponent(id));
      if (openId !== id) return;
      trace = t;
      selected = -1;
      byId('trace-title').textContent = `Trace of ${t.agent_id} · ${t.method}`;
      byId('trace-close').href = traceHref(agent.agent_id, '');
      fill(
        byId('trace-facts'),
        fact('Started', formatClock(parseTime(t.start_time))),
        fact('Duration', formatDuration(t.duration_ms)),
        fact('Model', t.model || '—'),
        fact('Thread', h('code', {}, t.thread_id)),
        fact('Trace id', h('code', {}, t.trace_id)),
        fact('Spans', String(t.spans.length)),
      );
      showMessage(byId('trace-error'), t.error ? 'Error: ' + t.error : '');
      detail.hidden = false;
      drawTimeline();
      renderSpan();
      byId('view-traces').scrollTop = 0;
    } catch (err) {
      trace = null;
      detail.hidden = true;
      showMessage(errorEl, 'Could not open the trace: ' + err.message);
    }
  }

  onlyThisAgent.addEventListener('change', loadList);
  byId('traces-refresh').addEventListener('click', loadList);
  let resizeFrame = 0;
  window.addEventListener('resize', () => {
    cancelAnimationFrame(resizeFrame);
    resizeFrame = requestAnimationFrame(() => visible && drawTimeline());
  });

  return {
    setAgent(info) {
      agent = info;
    },
    async show(traceId) {
      visible = true;
      if (traceId && traceId !== openId) await openTrace(traceId);
      else if (traceId) drawTimeline(); // drawn while hidden, it had no width to go by
      if (!traceId) {
        openId = '';
        trace = null;
        detail.hidden = true;
      }
      await loadList();
    },
    hide() {
      visible = false;
    },
  };
}

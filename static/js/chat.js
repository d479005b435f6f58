// The chat view: a conversation with the selected agent over its stream endpoint. Text
// appears as the model streams it, each tool call becomes a card that fills in when the
// call ends, and a run ends with its duration and a link to its trace, or with its error.

import { readEvents, request } from './api.js';
import { byId, fill, h } from './dom.js';
import { formatClock, formatDuration, formatSize, prettyJSON } from './format.js';
import {
  createThread,
  currentThreadId,
  findThread,
  saveThread,
  setCurrentThreadId,
  threadsOf,
  threadTitle,
} from './threads.js';

// Outputs longer than this are folded: the card stays readable, the text one click away.
const FOLD_CHARS = 320;
const FOLD_LINES = 8;

function outputBlock(text) {
  const pre = h('pre', { class: 'tool-output' }, text);
  const lines = text.split('\n').length;
  if (text.length <= FOLD_CHARS && lines <= FOLD_LINES) return [h('div', { class: 'tool-label' }, 'Output'), pre];
  const size = formatSize(new TextEncoder().encode(text).length);
  return h('details', { class: 'tool-fold' }, h('summary', {}, `Output · ${lines} lines, ${size}`), pre);
}

function toolCard(item) {
  const done = item.output !== undefined;
  const failed = done && /^Error/.test(item.output);
  const state = done ? (failed ? 'failed' : 'done') : 'running…';
  return h(
    'div',
    { class: 'tool-card', dataset: { state: done ? (failed ? 'failed' : 'done') : 'running', tool: item.name, runId: item.runId } },
    h(
      'div',
      { class: 'tool-head' },
      h('span', { class: 'tool-icon', 'aria-hidden': 'true' }, '⚙'),
      h('span', { class: 'tool-name' }, item.name),
      h('span', { class: 'tool-state' }, state),
    ),
    h(
      'div',
      { class: 'tool-body' },
      h('div', { class: 'tool-label' }, 'Input'),
      h('pre', { class: 'tool-input' }, prettyJSON(item.input ?? {})),
      done ? outputBlock(item.output) : null,
    ),
  );
}

export function createChatView({ traceHref }) {
  const log = byId('chat-log');
  const form = byId('composer');
  const input = byId('chat-input');
  const sendButton = byId('send-button');
  const stopButton = byId('stop-button');
  const select = byId('thread-select');
  const newThreadButton = byId('new-thread-button');
  const threadIdLabel = byId('thread-id');

  let agent = null;
  let thread = null;
  let running = null;

  function nearBottom() {
    return log.scrollHeight - log.scrollTop - log.clientHeight < 80;
  }

  function scrollToEnd(force) {
    if (force || nearBottom()) log.scrollTop = log.scrollHeight;
  }

  function renderItem(item) {
    switch (item.kind) {
      case 'user':
        return h('div', { class: 'msg user' }, h('div', { class: 'bubble' }, item.text));
      case 'assistant':
        return h('div', { class: 'msg assistant' }, h('div', { class: 'bubble' }, item.text));
      case 'tool':
        return toolCard(item);
      case 'run':
        if (item.stopped) return h('div', { class: 'run-footer stopped' }, 'Stopped. Closing the stream cancelled the run.');
        return h(
          'div',
          { class: 'run-footer' },
          'Finished in ' + formatDuration(item.durationMs),
          item.traceId ? [' · ', h('a', { class: 'trace-link', href: traceHref(agent.agent_id, item.traceId) }, 'view trace')] : null,
        );
      case 'error':
        return h('div', { class: 'chat-error', role: 'alert' }, h('strong', {}, 'Error: '), item.text);
      default:
        return null;
    }
  }

  function emptyHint() {
    return h(
      'div',
      { class: 'chat-empty' },
      h('p', {}, 'Start the conversation with ' + (agent.name || agent.agent_id) + '.'),
      h('p', { class: 'muted' }, 'Enter sends · Shift+Enter breaks the line · Esc stops a run'),
    );
  }

  function renderThread() {
    fill(log, thread.items.length ? thread.items.map(renderItem) : emptyHint());
    scrollToEnd(true);
  }

  function renderThreadSelect() {
    const threads = threadsOf(agent.agent_id);
    if (!threads.some((t) => t.id === thread.id)) threads.unshift(thread);
    fill(
      select,
      threads.map((t) =>
        h('option', { value: t.id, selected: t.id === thread.id }, threadTitle(t) + (t.items.length ? ' · ' + formatClock(t.updated) : '')),
      ),
    );
    threadIdLabel.textContent = thread.id;
  }

  function openThread(next) {
    thread = next;
    setCurrentThreadId(agent.agent_id, thread.id);
    renderThreadSelect();
    renderThread();
  }

  // Adds an item to a thread; it is drawn when that thread is the one on screen.
  function push(th, item) {
    if (!th.items.length && th === thread) log.replaceChildren();
    th.items.push(item);
    if (th !== thread) return null;
    const el = renderItem(item);
    log.append(el);
    scrollToEnd(false);
    return el;
  }

  function setRunning(run) {
    running = run;
    sendButton.hidden = !!run;
    stopButton.hidden = !run;
    select.disabled = !!run;
    newThreadButton.disabled = !!run;
    log.setAttribute('aria-busy', run ? 'true' : 'false');
  }

  function onRunEvent(run, name, data) {
    const th = run.thread;
    switch (name) {
      case 'on_chat_model_start':
        // Shown as a pending bubble until text arrives; a call that only asks for tools
        // leaves no bubble behind.
        run.reply = { kind: 'assistant', text: '' };
        run.replyEl = push(th, run.reply);
        if (run.replyEl) run.replyEl.classList.add('pending');
        break;
      case 'on_chat_model_stream': {
        const piece = data?.data?.chunk?.content ?? '';
        if (!piece) break;
        if (!run.reply) {
          run.reply = { kind: 'assistant', text: '' };
          run.replyEl = push(th, run.reply);
        }
        run.reply.text += piece;
        if (run.replyEl) {
          run.replyEl.classList.remove('pending');
          run.replyEl.querySelector('.bubble').textContent = run.reply.text;
          scrollToEnd(false);
        }
        break;
      }
      case 'on_chat_model_end':
        if (run.reply && !run.reply.text) {
          th.items.splice(th.items.indexOf(run.reply), 1);
          if (run.replyEl) run.replyEl.remove();
        }
        run.reply = null;
        run.replyEl = null;
        saveThread(run.agentId, th);
        break;
      case 'on_tool_start': {
        const item = { kind: 'tool', runId: data.run_id, name: data.name, input: data.data?.input };
        run.tools.set(data.run_id, { item, el: push(th, item) });
        break;
      }
      case 'on_tool_end': {
        let card = run.tools.get(data.run_id);
        if (!card) {
          const item = { kind: 'tool', runId: data.run_id, name: data.name, input: undefined };
          card = { item, el: push(th, item) };
          run.tools.set(data.run_id, card);
        }
        card.item.output = String(data.data?.output ?? '');
        if (card.el) {
          const next = toolCard(card.item);
          card.el.replaceWith(next);
          card.el = next;
        }
        saveThread(run.agentId, th);
        break;
      }
      case 'done':
        run.ended = true;
        push(th, { kind: 'run', durationMs: data.total_duration_ms, traceId: data.trace_id });
        break;
      case 'error':
        run.ended = true;
        push(th, { kind: 'error', text: typeof data === 'object' && data ? String(data.error) : String(data) });
        break;
      default:
        break;
    }
  }

  async function send() {
    const text = input.value;
    if (!text.trim() || running || !agent) return;
    input.value = '';
    const run = {
      agentId: agent.agent_id,
      thread,
      controller: new AbortController(),
      stopped: false,
      ended: false,
      reply: null,
      replyEl: null,
      tools: new Map(),
    };
    push(run.thread, { kind: 'user', text });
    saveThread(run.agentId, run.thread);
    setCurrentThreadId(run.agentId, run.thread.id);
    renderThreadSelect();
    setRunning(run);
    try {
      const resp = await request(
        'POST',
        '/agents/' + encodeURIComponent(run.agentId) + '/stream',
        { messages: [{ role: 'user', content: text }], thread_id: run.thread.id },
        run.controller.signal,
      );
      await readEvents(resp, (name, data) => onRunEvent(run, name, data));
      if (!run.ended) push(run.thread, { kind: 'error', text: 'the stream ended before the run did (connection lost)' });
    } catch (err) {
      if (run.reply && !run.reply.text) {
        run.thread.items.splice(run.thread.items.indexOf(run.reply), 1);
        if (run.replyEl) run.replyEl.remove();
      }
      if (run.stopped) push(run.thread, { kind: 'run', stopped: true });
      else push(run.thread, { kind: 'error', text: err.message });
    } finally {
      saveThread(run.agentId, run.thread);
      if (running === run) setRunning(null);
      if (run.thread === thread) renderThreadSelect();
    }
  }

  function stop() {
    if (!running) return;
    running.stopped = true;
    running.controller.abort();
  }

  form.addEventListener('submit', (e) => {
    e.preventDefault();
    send();
  });
  input.addEventListener('keydown', (e) => {
    if (e.key === 'Enter' && !e.shiftKey && !e.isComposing) {
      e.preventDefault();
      send();
    } else if (e.key === 'Escape' && running) {
      e.preventDefault();
      stop();
    }
  });
  stopButton.addEventListener('click', () => {
    stop();
    input.focus();
  });
  newThreadButton.addEventListener('click', () => {
    openThread(createThread());
    input.focus();
  });
  select.addEventListener('change', () => {
    const next = findThread(agent.agent_id, select.value);
    if (next) openThread(next);
  });

  return {
    setAgent(info) {
      const same = agent && agent.agent_id === info.agent_id;
      agent = info;
      if (same) return;
      // The run of the agent left behind is stopped: its stream cannot be shown anymore.
      stop();
      const id = currentThreadId(agent.agent_id);
      openThread((id && findThread(agent.agent_id, id)) || createThread());
    },
    show() {
      input.focus();
    },
  };
}

// Draws an agent's flow description (GET …/flow) as a picture of the run: the step
// before the run, the loop of model and tool calls with the hooks at each phase, and
// the way out. Steps the picture does not know are still drawn, as plain boxes.

import { chip, fill, h } from './dom.js';

const STEP_TEXT = {
  before_agent: ['Before the run', 'Hooks prepare the thread and register their tools.'],
  modify_request: ['Prepare the request', 'Hooks rewrite a copy of the messages for the model.'],
  model_call: ['Model call', 'Wrapping hooks run outermost first, around the provider call.'],
  tool_execution: ['Tool calls', 'Every tool call of the answer runs in parallel, each wrapped by these hooks.'],
  done: ['Done', 'The answer is returned and the thread saved.'],
};

function hookChips(hooks, emptyText) {
  if (!hooks || !hooks.length) return h('span', { class: 'muted flow-none' }, emptyText);
  return h(
    'span',
    { class: 'chips chain' },
    hooks.map((name) => chip(name, 'hook')),
  );
}

function node(step, kind, title, note, ...body) {
  return h(
    'div',
    { class: 'flow-node ' + kind, dataset: { step } },
    h('div', { class: 'flow-title' }, title),
    note ? h('div', { class: 'flow-note' }, note) : null,
    ...body,
  );
}

const arrow = (label) => h('div', { class: 'flow-arrow', 'aria-hidden': 'true' }, label ? h('span', {}, label) : null);

function stepNode(step, flow) {
  const [title, note] = STEP_TEXT[step.step] || [step.step, ''];
  switch (step.step) {
    case 'before_agent':
    case 'modify_request':
      return node(step.step, 'phase', title, note, hookChips(step.hooks, 'no hooks'));
    case 'model_call':
      return node(
        step.step,
        'model',
        title,
        note,
        h('div', { class: 'flow-wraps' }, hookChips(step.wraps, 'no wrapping hooks'), h('span', { class: 'flow-core' }, step.model || flow.model || 'default model')),
      );
    case 'tool_execution':
      return node(
        step.step,
        'tool',
        title + (step.parallel ? ' (parallel)' : ''),
        note,
        h('div', { class: 'flow-wraps' }, hookChips(step.wraps, 'no wrapping hooks'), h('span', { class: 'flow-core' }, 'tool')),
        flow.tools && flow.tools.length ? h('div', { class: 'flow-tools' }, 'Agent tools: ', flow.tools.map((t) => chip(t))) : null,
      );
    case 'done':
      return node(step.step, 'end', title, note);
    default:
      return node(step.step, 'phase', title, note, step.hooks ? hookChips(step.hooks, 'no hooks') : null);
  }
}

export function renderFlow(container, flow) {
  const steps = flow.flow || [];
  const start = steps.findIndex((s) => s.step === 'loop_start');
  const end = steps.findIndex((s) => s.step === 'loop_end');
  const parts = [];
  const pushNode = (el) => {
    if (parts.length) parts.push(arrow());
    parts.push(el);
  };
  if (start < 0 || end < start) {
    for (const s of steps) pushNode(stepNode(s, flow));
    fill(container, h('div', { class: 'flow-diagram' }, parts));
    return;
  }
  for (const s of steps.slice(0, start)) pushNode(stepNode(s, flow));

  const loopSteps = [];
  for (const s of steps.slice(start + 1, end)) {
    if (loopSteps.length) loopSteps.push(arrow(s.step === 'tool_execution' ? 'the answer asks for tools' : ''));
    loopSteps.push(stepNode(s, flow));
  }
  const max = steps[start].max_iterations ?? flow.max_iterations;
  const exitWhen = steps[end].exit_when === 'no_tool_calls' ? 'no tool calls in the answer' : steps[end].exit_when;
  parts.push(arrow());
  parts.push(
    h(
      'div',
      { class: 'flow-loop', dataset: { step: 'loop' } },
      h('div', { class: 'flow-loop-label' }, `Loop · at most ${max} model calls`),
      h('div', { class: 'flow-loop-body' }, loopSteps),
      h('div', { class: 'flow-back', 'aria-hidden': 'true' }, h('span', {}, 'next model call')),
    ),
  );
  parts.push(arrow(exitWhen));
  steps.slice(end + 1).forEach((s, i) => {
    if (i) parts.push(arrow());
    parts.push(stepNode(s, flow));
  });
  fill(container, h('div', { class: 'flow-diagram' }, parts));
}

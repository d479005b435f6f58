// The hooks view: the built-in hooks as switches, the paths of the configurable ones,
// and the picture of how the selected agent's run is put together. Changes go through
// PATCH …/hooks and apply to the caller's own instance of the agent.

import { getJSON, sendJSON } from './api.js';
import { byId, chip, fill, h, showMessage } from './dom.js';
import { renderFlow } from './flow.js';

// Why a hook that was asked for can be missing from the agent afterwards.
function whyMissing(name, agent) {
  const needsBackend = ['filesystem', 'skills', 'memory'].includes(name);
  if (needsBackend && (agent.backend_type === 'state' || !agent.backend_type))
    return `${name} needs a workspace: switch the agent to a local directory or a container first.`;
  if (name === 'skills' || name === 'memory') return `${name} needs at least one path.`;
  return `${name} could not be added.`;
}

function parsePaths(text) {
  return text
    .split(/[\n,]/)
    .map((p) => p.trim())
    .filter(Boolean);
}

export function createHooksView({ onAgentChanged }) {
  const listEl = byId('hook-list');
  const errorEl = byId('hooks-error');
  const flowEl = byId('flow-picture');

  let agent = null;
  let visible = false;
  let catalogue = null;
  let flowRequest = 0;

  async function loadFlow() {
    const mine = ++flowRequest;
    try {
      const flow = await getJSON('/agents/' + encodeURIComponent(agent.agent_id) + '/flow');
      if (mine === flowRequest) renderFlow(flowEl, flow);
    } catch (err) {
      if (mine === flowRequest) fill(flowEl, h('p', { class: 'form-error' }, 'Could not load the flow: ' + err.message));
    }
  }

  async function change(body, name, wanted) {
    showMessage(errorEl, '');
    for (const input of listEl.querySelectorAll('input, button, textarea')) input.disabled = true;
    try {
      const res = await sendJSON('PATCH', '/agents/' + encodeURIComponent(agent.agent_id) + '/hooks', body);
      if (wanted && !res.hooks.includes(name)) showMessage(errorEl, whyMissing(name, agent));
      await onAgentChanged();
    } catch (err) {
      showMessage(errorEl, err.message);
    }
    render(); // the switches again, as the agent now has its hooks
    loadFlow();
  }

  function hookItem(entry) {
    const on = agent.hooks.includes(entry.name);
    const id = 'hook-switch-' + entry.name;
    const pathsId = 'hook-paths-' + entry.name;
    const current = Array.isArray(agent[entry.name]) ? agent[entry.name] : [];
    return h(
      'li',
      { class: 'hook-item', dataset: { hook: entry.name } },
      h(
        'div',
        { class: 'hook-row' },
        h('input', {
          type: 'checkbox',
          role: 'switch',
          id,
          class: 'switch',
          checked: on,
          onchange: (e) => change(e.target.checked ? { add: [entry.name] } : { remove: [entry.name] }, entry.name, e.target.checked),
        }),
        h('label', { for: id, class: 'hook-name' }, entry.name),
        h('span', { class: 'chips' }, entry.phases.map((p) => chip(p, 'phase'))),
      ),
      h('p', { class: 'hook-desc' }, entry.description),
      entry.tools.length ? h('p', { class: 'hook-tools' }, 'Tools: ', entry.tools.map((t) => chip(t))) : null,
      entry.configurable
        ? h(
            'form',
            {
              class: 'hook-paths',
              onsubmit: (e) => {
                e.preventDefault();
                const paths = parsePaths(e.target.elements.paths.value);
                change({ add: [entry.name], config: { [entry.name]: { paths } } }, entry.name, true);
              },
            },
            h('label', { for: pathsId }, 'Paths (one per line)'),
            h('textarea', { id: pathsId, name: 'paths', rows: 2, value: current.join('\n') }),
            h('button', { type: 'submit', class: 'small' }, 'Apply paths'),
          )
        : null,
    );
  }

  function render() {
    if (!catalogue) return;
    fill(listEl, catalogue.map(hookItem));
  }

  async function load() {
    if (!catalogue) {
      try {
        catalogue = (await getJSON('/agents/hooks/available')).hooks;
      } catch (err) {
        showMessage(errorEl, 'Could not load the hooks: ' + err.message);
        return;
      }
    }
    render();
    loadFlow();
  }

  return {
    setAgent(info) {
      const changed = !agent || agent.agent_id !== info.agent_id;
      agent = info;
      if (changed) showMessage(errorEl, '');
      if (visible) render();
      if (visible && changed) loadFlow();
    },
    show() {
      visible = true;
      load();
    },
    hide() {
      visible = false;
    },
  };
}

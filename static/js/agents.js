// The agent list in the sidebar, the description of the selected agent above its views,
// and the dialog that creates an agent.

import { getJSON, sendJSON } from './api.js';
import { byId, chip, fill, h, showMessage } from './dom.js';

// Ids the API's own routes shadow: such an agent could be created but never reached.
function unreachableId(id) {
  if (id.includes('/')) return 'an agent id cannot contain "/"';
  if (['events', 'invoke', 'stream', 'resume'].includes(id) || id.startsWith('traces'))
    return `"${id}" is taken by a route of the API; pick another id`;
  return '';
}

export function describeBackend(info) {
  switch (info.backend_type) {
    case 'local':
      return 'local directory';
    case 'docker':
      return info.sandbox_url ? 'container on ' + info.sandbox_url : 'container';
    case 'state':
    case '':
      return 'none (no workspace)';
    default:
      return info.backend_type;
  }
}

// A badge for a container status: "launched", "launching", "idle" or "error".
export function renderStatus(el, status, error) {
  el.textContent = status || '';
  el.dataset.status = status || '';
  el.title = error || '';
  el.hidden = !status;
}

export function renderAgentHeader(info) {
  byId('agent-title').textContent = info.name || info.agent_id;
  byId('agent-id-label').textContent = info.agent_id;
  byId('agent-model').textContent = info.model || 'the server\'s default model';
  byId('agent-backend').textContent = describeBackend(info);
  fill(byId('agent-tools'), info.tools.length ? info.tools.map((t) => chip(t)) : h('span', { class: 'muted' }, 'none listed'));
  fill(byId('agent-hooks'), info.hooks.length ? info.hooks.map((name) => chip(name, 'hook')) : h('span', { class: 'muted' }, 'none'));
  const prompt = byId('agent-prompt');
  prompt.textContent = info.system_prompt || '';
  prompt.title = info.system_prompt || '';
  prompt.hidden = !info.system_prompt;
  renderStatus(byId('agent-status'), info.container_status, info.container_error);
}

// The sidebar. hrefFor(agentId) gives the link of an agent.
export function createAgentList({ hrefFor }) {
  const list = byId('agent-list');
  const errorEl = byId('agents-error');
  let agents = [];
  let failed = false;
  let selectedId = '';
  const statusById = new Map();

  function render() {
    if (failed && !agents.length) {
      fill(list);
      return;
    }
    if (!agents.length) {
      fill(list, h('li', { class: 'muted' }, 'No agents yet: create one with + New.'));
      return;
    }
    fill(
      list,
      agents.map((a) => {
        const status = statusById.get(a.agent_id);
        return h(
          'li',
          {},
          h(
            'a',
            {
              class: 'agent-item',
              href: hrefFor(a.agent_id),
              'aria-current': a.agent_id === selectedId ? 'page' : null,
              dataset: { agentId: a.agent_id },
            },
            h('span', { class: 'agent-item-title' }, a.name || a.agent_id),
            h('span', { class: 'agent-item-id' }, a.agent_id),
            h('span', { class: 'agent-item-meta' }, (a.model || 'default model') + ' · ' + describeBackend(a)),
            status ? h('span', { class: 'status-dot', dataset: { status }, title: 'container ' + status }) : null,
          ),
        );
      }),
    );
  }

  return {
    async load() {
      try {
        agents = await getJSON('/agents/');
        agents.sort((a, b) => a.agent_id.localeCompare(b.agent_id));
        failed = false;
        showMessage(errorEl, '');
      } catch (err) {
        failed = true;
        showMessage(errorEl, 'Could not load the agents: ' + err.message);
      }
      render();
      return agents;
    },
    agents: () => agents,
    // Marks the selected agent and keeps what its description said.
    update(info) {
      selectedId = info ? info.agent_id : '';
      if (info) {
        const i = agents.findIndex((a) => a.agent_id === info.agent_id);
        if (i >= 0) agents[i] = info;
        if (info.container_status) statusById.set(info.agent_id, info.container_status);
      }
      render();
    },
  };
}

export function setupCreateAgent({ onCreated }) {
  const dialog = byId('agent-dialog');
  const form = byId('agent-form');
  const errorEl = byId('agent-form-error');
  const choices = byId('agent-tool-choices');
  const submit = byId('agent-create-button');

  async function loadToolChoices() {
    fill(choices, h('span', { class: 'muted' }, 'loading…'));
    try {
      const { tools } = await getJSON('/agents/tools/available');
      const names = [...new Set(tools.map((t) => t.name))];
      fill(
        choices,
        names.map((name) => h('label', { class: 'check' }, h('input', { type: 'checkbox', name: 'tools', value: name }), name)),
      );
    } catch (err) {
      fill(choices, h('span', { class: 'form-error' }, 'Could not load the tools: ' + err.message));
    }
  }

  byId('new-agent-button').addEventListener('click', () => {
    form.reset();
    showMessage(errorEl, '');
    dialog.showModal();
    form.elements.agent_id.focus();
    loadToolChoices();
  });
  dialog.querySelector('[data-close]').addEventListener('click', () => dialog.close());
  // An error is about what was sent; once the form changes it no longer applies.
  form.addEventListener('input', () => showMessage(errorEl, ''));

  form.addEventListener('submit', async (e) => {
    e.preventDefault();
    const data = new FormData(form);
    const id = String(data.get('agent_id')).trim();
    const problem = unreachableId(id);
    if (problem) {
      showMessage(errorEl, problem);
      return;
    }
    const body = {
      agent_id: id,
      name: String(data.get('name')).trim(),
      system_prompt: String(data.get('system_prompt')),
      tools: data.getAll('tools').map(String),
    };
    // No model at all makes the agent run on the server's default model.
    const model = String(data.get('model')).trim();
    if (model) body.model = model;
    submit.disabled = true;
    try {
      const info = await sendJSON('POST', '/agents/', body);
      dialog.close();
      onCreated(info);
    } catch (err) {
      showMessage(errorEl, err.message);
    } finally {
      submit.disabled = false;
    }
  });
}

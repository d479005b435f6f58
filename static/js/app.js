// Entry point of the console: reads the address (#/agent/<id>/<view>[/<trace id>]),
// loads the selected agent and hands it to the four views, and keeps everything current
// through the agent events stream.

import { getJSON } from './api.js';
import { createAgentList, renderAgentHeader, setupCreateAgent } from './agents.js';
import { setupAuth } from './auth.js';
import { createChatView } from './chat.js';
import { byId } from './dom.js';
import { connectEvents } from './events.js';
import { createHooksView } from './hooks.js';
import { createTracesView } from './traces.js';
import { createWorkspaceView } from './workspace.js';

const TABS = ['chat', 'workspace', 'hooks', 'traces'];

function hrefFor(agentId, tab = 'chat', arg = '') {
  return '#/agent/' + encodeURIComponent(agentId) + '/' + tab + (arg ? '/' + encodeURIComponent(arg) : '');
}

function parseRoute() {
  const m = /^#\/agent\/([^/]+)(?:\/([a-z]+))?(?:\/([^/]+))?$/.exec(location.hash);
  if (!m) return null;
  const tab = TABS.includes(m[2]) ? m[2] : 'chat';
  return { agentId: decodeURIComponent(m[1]), tab, arg: m[3] ? decodeURIComponent(m[3]) : '' };
}

let current = null; // the selected agent's description (GET /agents/<id>)
let currentTab = '';

const agentList = createAgentList({ hrefFor: (id) => hrefFor(id, currentTab || 'chat') });

async function refreshAgent() {
  if (!current) return;
  try {
    const info = await getJSON('/agents/' + encodeURIComponent(current.agent_id));
    if (!current || current.agent_id !== info.agent_id) return;
    showAgent(info);
  } catch {
    // The next event or action tries again; the view keeps what it had.
  }
}

const views = {
  chat: createChatView({ traceHref: (agentId, traceId) => hrefFor(agentId, 'traces', traceId) }),
  workspace: createWorkspaceView({ onAgentChanged: refreshAgent }),
  hooks: createHooksView({ onAgentChanged: refreshAgent }),
  traces: createTracesView({ traceHref: (agentId, traceId) => hrefFor(agentId, 'traces', traceId) }),
};

function showAgent(info) {
  current = info;
  renderAgentHeader(info);
  agentList.update(info);
  for (const view of Object.values(views)) view.setAgent(info);
}

function showTab(tab, arg) {
  for (const section of document.querySelectorAll('[data-view]')) section.hidden = section.dataset.view !== tab;
  for (const link of document.querySelectorAll('.tabs [data-tab]')) {
    link.href = hrefFor(current.agent_id, link.dataset.tab);
    if (link.dataset.tab === tab) link.setAttribute('aria-current', 'page');
    else link.removeAttribute('aria-current');
  }
  for (const [name, view] of Object.entries(views)) if (name !== tab && view.hide) view.hide();
  currentTab = tab;
  agentList.update(current); // its links keep the view that is open
  views[tab].show(arg);
}

function showEmpty(message) {
  current = null;
  byId('agent-pane').hidden = true;
  byId('agent-empty').hidden = false;
  const note = byId('agent-empty').querySelector('p');
  if (message) note.textContent = message;
  agentList.update(null);
}

async function onRoute() {
  const route = parseRoute();
  if (!route) {
    // No agent in the address: open the first one, so a new visitor lands in a chat.
    const agents = agentList.agents();
    const first = agents.find((a) => a.agent_id === 'default') || agents[0];
    if (first) location.replace(hrefFor(first.agent_id));
    else showEmpty('');
    return;
  }
  if (!current || current.agent_id !== route.agentId) {
    try {
      const info = await getJSON('/agents/' + encodeURIComponent(route.agentId));
      if (parseRoute()?.agentId !== route.agentId) return; // the address moved on meanwhile
      byId('agent-empty').hidden = true;
      byId('agent-pane').hidden = false;
      showAgent(info);
    } catch (err) {
      showEmpty('Could not open agent "' + route.agentId + '": ' + err.message);
      return;
    }
  }
  showTab(route.tab, route.arg);
}

const eventsState = byId('events-state');
let wasLive = false;
const events = connectEvents({
  onEvent: (name) => {
    // Notices say only what changed; the details come from the agent's description.
    if (name === 'container_status') refreshAgent();
  },
  onState: (state, seconds) => {
    eventsState.dataset.state = state;
    eventsState.textContent =
      state === 'live' ? 'live' : state === 'retrying' ? `reconnecting in ${seconds} s` : state === 'auth' ? 'needs a token' : 'connecting…';
    // Notices sent while the stream was down are lost: catch up on what they would have said.
    if (state === 'live' && wasLive) refreshAgent();
    if (state === 'live') wasLive = true;
  },
});

async function reloadAll() {
  await agentList.load();
  if (current) {
    await refreshAgent();
    showTab(currentTab || 'chat', parseRoute()?.arg || '');
  } else {
    await onRoute();
  }
}

setupAuth({
  onTokenChanged: () => {
    events.reconnect();
    reloadAll();
  },
});

setupCreateAgent({
  onCreated: async (info) => {
    await agentList.load();
    location.hash = hrefFor(info.agent_id);
  },
});

window.addEventListener('hashchange', onRoute);
agentList.load().then(onRoute);

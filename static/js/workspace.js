// The workspace view: the selected agent's execution backend (a local directory or a
// container) and the files in it. Listing, reading, downloading and uploading go through
// the file endpoints; the backend switch through PATCH …/backend, after which the
// container's launch is followed live through the events stream (see app.js).

import { download, getJSON, sendJSON } from './api.js';
import { describeBackend, renderStatus } from './agents.js';
import { byId, fill, h, showMessage } from './dom.js';
import { formatSize } from './format.js';

const NO_BACKEND_HINT = ' Switch to a local directory or a container above to give it a workspace.';

function baseName(path) {
  const parts = path.split('/').filter(Boolean);
  return parts.length ? parts[parts.length - 1] : path;
}

function parentOf(path) {
  const i = path.lastIndexOf('/');
  return i <= 0 ? '/' : path.slice(0, i);
}

export function createWorkspaceView({ onAgentChanged }) {
  const crumbs = byId('ws-crumbs');
  const entriesEl = byId('ws-entries');
  const messageEl = byId('ws-message');
  const viewer = byId('ws-viewer');
  const filePathEl = byId('ws-file-path');
  const fileContentEl = byId('ws-file-content');
  const uploadInput = byId('ws-upload');
  const backendError = byId('backend-error');
  const sandboxInput = byId('sandbox-url');
  const modeButtons = [...document.querySelectorAll('.backend-switch [data-mode]')];

  let agent = null;
  let visible = false;
  let root = ''; // the workspace directory, as the server resolved the empty path
  let dir = '';
  let openPath = '';
  let listing = 0; // numbers the listings, so that an older answer never wins

  const agentPath = (sub) => '/agents/' + encodeURIComponent(agent.agent_id) + '/' + sub;

  function renderBackend() {
    byId('backend-type').textContent = describeBackend(agent);
    renderStatus(byId('container-status'), agent.container_status, agent.container_error);
    byId('container-error').textContent = agent.container_error || '';
    const mode = agent.backend_type === 'docker' ? 'remote' : agent.backend_type === 'local' ? 'local' : '';
    for (const b of modeButtons) b.setAttribute('aria-pressed', String(b.dataset.mode === mode));
    if (agent.sandbox_url && document.activeElement !== sandboxInput) sandboxInput.value = agent.sandbox_url;
  }

  function renderCrumbs() {
    const parts = [];
    const rel = dir.startsWith(root) ? dir.slice(root.length).split('/').filter(Boolean) : [];
    parts.push(h('button', { type: 'button', class: 'crumb', onclick: () => list(root), title: root }, 'workspace'));
    let at = root;
    for (const part of rel) {
      at = at + '/' + part;
      const target = at;
      parts.push(h('span', { class: 'crumb-sep', 'aria-hidden': 'true' }, '/'));
      parts.push(h('button', { type: 'button', class: 'crumb', onclick: () => list(target) }, part));
    }
    fill(crumbs, parts);
  }

  function entryRow(entry) {
    const isDir = entry.type === 'dir';
    const open = () => (isDir ? list(entry.path) : read(entry.path));
    return h(
      'tr',
      { class: isDir ? 'dir' : 'file', dataset: { name: entry.name } },
      h(
        'td',
        {},
        h(
          'button',
          { type: 'button', class: 'entry', onclick: open, 'aria-current': entry.path === openPath ? 'true' : null },
          h('span', { class: 'entry-icon', 'aria-hidden': 'true' }, isDir ? '▸' : '·'),
          entry.name + (isDir ? '/' : ''),
        ),
      ),
      h('td', { class: 'num' }, isDir ? '' : formatSize(entry.size)),
    );
  }

  async function list(path) {
    const mine = ++listing;
    try {
      const res = await getJSON(agentPath('files/list?path=' + encodeURIComponent(path)));
      if (mine !== listing) return;
      if (!root || path === '') root = res.path;
      dir = res.path;
      const entries = res.entries.slice().sort((a, b) => (a.type === b.type ? a.name.localeCompare(b.name) : a.type === 'dir' ? -1 : 1));
      const rows = entries.map(entryRow);
      if (dir !== root) {
        rows.unshift(
          h('tr', { class: 'dir' }, h('td', {}, h('button', { type: 'button', class: 'entry', onclick: () => list(parentOf(dir)) }, '..')), h('td')),
        );
      }
      fill(entriesEl, rows);
      showMessage(messageEl, entries.length ? '' : 'This directory is empty. Upload a text file, or ask the agent to write one.');
      renderCrumbs();
    } catch (err) {
      if (mine !== listing) return;
      fill(entriesEl);
      fill(crumbs);
      showMessage(messageEl, err.message + (err.status === 400 && !root ? NO_BACKEND_HINT : ''));
    }
  }

  // A container that is still starting has no files to show yet.
  function refreshFiles() {
    if (agent.container_status === 'launching') {
      fill(entriesEl);
      fill(crumbs);
      showMessage(messageEl, 'The container is starting; its files show once it is up.');
      return;
    }
    list(dir || '');
  }

  async function read(path) {
    try {
      const res = await getJSON(agentPath('files/read?path=' + encodeURIComponent(path)));
      openPath = res.path;
      filePathEl.textContent = res.path;
      fileContentEl.textContent = res.content;
      viewer.hidden = false;
      for (const b of entriesEl.querySelectorAll('button.entry')) b.removeAttribute('aria-current');
      const row = [...entriesEl.querySelectorAll('tr')].find((tr) => tr.dataset.name === baseName(path));
      if (row) row.querySelector('button').setAttribute('aria-current', 'true');
    } catch (err) {
      showMessage(messageEl, err.message);
    }
  }

  async function upload(file) {
    const text = await file.text();
    // The upload endpoint writes text; a file with NUL bytes would not survive the trip.
    if (text.includes('\u0000')) {
      showMessage(messageEl, file.name + ' is not a text file; only text files can be uploaded.');
      return;
    }
    const target = (dir || root) + '/' + file.name;
    try {
      const res = await sendJSON('PUT', '/agents/files/upload', { agent_id: agent.agent_id, path: target, content: text });
      await list(dir || '');
      showMessage(messageEl, `Uploaded ${baseName(res.path)} (${formatSize(res.size)}).`);
    } catch (err) {
      showMessage(messageEl, 'Upload failed: ' + err.message + (err.status === 400 && !root ? NO_BACKEND_HINT : ''));
    }
  }

  async function switchBackend(mode) {
    showMessage(backendError, '');
    for (const b of modeButtons) b.disabled = true;
    try {
      const url = sandboxInput.value.trim();
      const res = await sendJSON('PATCH', agentPath('backend'), { mode, sandbox_url: mode === 'remote' && url ? url : null });
      // Shown at once; the events stream brings every later change.
      renderStatus(byId('container-status'), res.container_status, res.container_error);
      root = '';
      dir = '';
      openPath = '';
      viewer.hidden = true;
      await onAgentChanged();
      if (visible) refreshFiles();
    } catch (err) {
      showMessage(backendError, err.message);
    } finally {
      for (const b of modeButtons) b.disabled = false;
    }
  }

  for (const b of modeButtons) b.addEventListener('click', () => switchBackend(b.dataset.mode));
  byId('ws-refresh').addEventListener('click', () => list(dir || ''));
  byId('ws-download').addEventListener('click', async () => {
    try {
      await download('/agents/files/download?agent_id=' + encodeURIComponent(agent.agent_id) + '&path=' + encodeURIComponent(openPath), baseName(openPath));
    } catch (err) {
      showMessage(messageEl, 'Download failed: ' + err.message);
    }
  });
  uploadInput.addEventListener('change', async () => {
    const file = uploadInput.files[0];
    uploadInput.value = '';
    if (file) await upload(file);
  });

  return {
    setAgent(info) {
      const changed = !agent || agent.agent_id !== info.agent_id;
      const backendChanged = agent && (agent.backend_type !== info.backend_type || agent.container_status !== info.container_status);
      agent = info;
      renderBackend();
      if (changed) {
        root = '';
        dir = '';
        openPath = '';
        viewer.hidden = true;
        sandboxInput.value = info.sandbox_url || '';
        fill(entriesEl);
        if (visible) refreshFiles();
      } else if (backendChanged && visible) {
        refreshFiles();
      }
    },
    show() {
      visible = true;
      refreshFiles();
    },
    hide() {
      visible = false;
    },
  };
}

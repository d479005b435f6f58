// Gateway mode: the server checks a bearer token on every /agents call. The token is
// entered here, kept in sessionStorage by api.js, and asked for again whenever the
// server answers 401.

import { getToken, onAuthRequired, setToken } from './api.js';
import { byId } from './dom.js';

export function setupAuth({ onTokenChanged }) {
  const dialog = byId('token-dialog');
  const form = byId('token-form');
  const input = byId('token-input');
  const reason = byId('token-reason');
  const button = byId('token-button');

  const defaultReason = reason.textContent;

  function refreshButton() {
    button.textContent = getToken() ? 'Token ✓' : 'Token';
  }

  function ask(message) {
    reason.textContent = message ? 'The server said: ' + message + '. ' + defaultReason : defaultReason;
    input.value = getToken();
    if (!dialog.open) dialog.showModal();
    input.focus();
    input.select();
  }

  form.addEventListener('submit', (e) => {
    e.preventDefault();
    setToken(input.value.trim());
    dialog.close();
    refreshButton();
    onTokenChanged();
  });
  byId('token-clear').addEventListener('click', () => {
    setToken('');
    input.value = '';
    dialog.close();
    refreshButton();
    onTokenChanged();
  });
  dialog.querySelector('[data-close]').addEventListener('click', () => dialog.close());
  button.addEventListener('click', () => ask(''));

  // Several calls can fail at once; one dialog is enough.
  onAuthRequired((message) => ask(message));
  refreshButton();
}

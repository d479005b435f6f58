// The agent events stream (/agents/events) tells about changes that happen outside any
// request, chiefly a container launch after a backend switch. It is read with fetch so
// that gateway mode's Authorization header goes along, and opened again with a growing
// delay whenever it drops: the server never ends it on its own.

import { readEvents, request } from './api.js';

const FIRST_DELAY_MS = 1000;
const MAX_DELAY_MS = 30_000;

// onEvent(name, data) for each event; onState(state, detail) with state one of
// 'connecting', 'live', 'retrying' (detail: seconds until the next try) and 'auth'
// (the server wants a token; call reconnect() once there is one).
export function connectEvents({ onEvent, onState }) {
  let delay = FIRST_DELAY_MS;
  let controller = null;
  let timer = null;

  async function open() {
    timer = null;
    controller = new AbortController();
    const mine = controller;
    onState('connecting');
    try {
      const resp = await request('GET', '/agents/events', undefined, mine.signal);
      delay = FIRST_DELAY_MS;
      onState('live');
      await readEvents(resp, onEvent);
    } catch (err) {
      if (mine.signal.aborted) return;
      if (err.status === 401) {
        onState('auth');
        return;
      }
    }
    if (mine.signal.aborted) return;
    onState('retrying', Math.round(delay / 1000));
    timer = setTimeout(open, delay);
    delay = Math.min(delay * 2, MAX_DELAY_MS);
  }

  function reconnect() {
    if (controller) controller.abort();
    if (timer) clearTimeout(timer);
    delay = FIRST_DELAY_MS;
    open();
  }

  open();
  return { reconnect };
}

// Every call to the server goes through this module. It adds the bearer token of gateway
// mode to each request, turns error replies into ApiError with the server's own text,
// and reads event streams with fetch: EventSource can neither POST a body nor send the
// Authorization header.

const TOKEN_KEY = 'varnd.token';

export class ApiError extends Error {
  constructor(status, message) {
    super(message);
    this.status = status;
  }
}

// The token lives in sessionStorage: it is gone when the tab closes, and other tabs ask
// for their own.
export function getToken() {
  return sessionStorage.getItem(TOKEN_KEY) || '';
}

export function setToken(token) {
  if (token) sessionStorage.setItem(TOKEN_KEY, token);
  else sessionStorage.removeItem(TOKEN_KEY);
}

const authListeners = new Set();

// fn(message) runs whenever the server answers 401, so the page can ask for a token.
export function onAuthRequired(fn) {
  authListeners.add(fn);
}

function requestHeaders(hasBody) {
  const headers = new Headers();
  const token = getToken();
  if (token) headers.set('Authorization', 'Bearer ' + token);
  if (hasBody) headers.set('Content-Type', 'application/json');
  return headers;
}

async function errorFrom(resp) {
  let text = '';
  try {
    text = await resp.text();
  } catch {
    // The body is lost; the status line still says what happened.
  }
  let message = text.trim() || resp.statusText || 'HTTP ' + resp.status;
  try {
    const value = JSON.parse(text);
    if (value && typeof value.error === 'string') message = value.error;
  } catch {
    // Routing errors are plain text; keep it as it came.
  }
  if (resp.status === 401) for (const fn of authListeners) fn(message);
  return new ApiError(resp.status, message);
}

// The raw response of a successful call; error statuses throw ApiError.
export async function request(method, path, body, signal) {
  const hasBody = body !== undefined;
  const resp = await fetch(path, {
    method,
    headers: requestHeaders(hasBody),
    body: hasBody ? JSON.stringify(body) : undefined,
    signal,
    cache: 'no-store',
  });
  if (!resp.ok) throw await errorFrom(resp);
  return resp;
}

export async function getJSON(path, signal) {
  return (await request('GET', path, undefined, signal)).json();
}

// Sends body as JSON; answers the reply's JSON, or null for an empty reply (204).
export async function sendJSON(method, path, body) {
  const resp = await request(method, path, body);
  const text = await resp.text();
  return text ? JSON.parse(text) : null;
}

// Fetches a file and hands it to the browser as a download. A plain link cannot carry
// the Authorization header that gateway mode needs.
export async function download(path, fileName) {
  const blob = await (await request('GET', path)).blob();
  const url = URL.createObjectURL(blob);
  const link = document.createElement('a');
  link.href = url;
  link.download = fileName;
  document.body.append(link);
  link.click();
  link.remove();
  // The click has started the download by now; the URL is only needed until then.
  setTimeout(() => URL.revokeObjectURL(url), 60_000);
}

// Reads a server-sent event stream to its end, calling onEvent(name, data) for each
// event; data is the parsed JSON of the data lines (or their text when it is not JSON).
// Comment lines (keep-alives) are skipped. Resolves when the server ends the stream;
// rejects when the request is aborted or the connection breaks.
export async function readEvents(resp, onEvent) {
  const reader = resp.body.pipeThrough(new TextDecoderStream()).getReader();
  let buffer = '';
  let name = '';
  let data = [];
  const dispatch = () => {
    if (data.length) {
      const text = data.join('\n');
      let value = text;
      try {
        value = JSON.parse(text);
      } catch {
        // Not JSON: hand over the text.
      }
      onEvent(name || 'message', value);
    }
    name = '';
    data = [];
  };
  for (;;) {
    const { value, done } = await reader.read();
    if (done) break;
    buffer += value;
    let end;
    while ((end = buffer.indexOf('\n')) >= 0) {
      let line = buffer.slice(0, end);
      buffer = buffer.slice(end + 1);
      if (line.endsWith('\r')) line = line.slice(0, -1);
      if (line === '') {
        dispatch();
        continue;
      }
      if (line.startsWith(':')) continue;
      const colon = line.indexOf(':');
      const field = colon < 0 ? line : line.slice(0, colon);
      const rest = colon < 0 ? '' : line.slice(colon + 1).replace(/^ /, '');
      if (field === 'event') name = rest;
      else if (field === 'data') data.push(rest);
    }
  }
  // An event cut off by the end of the stream is incomplete and is dropped.
}

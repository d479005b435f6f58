// The server keeps each thread's messages but has no endpoint that returns them, so the
// console keeps its own copy of every thread started in this browser: per agent, in
// localStorage, beside the thread id the server knows it by. A thread is a list of items
// in the order they were shown: {kind: 'user' | 'assistant' | 'tool' | 'run' | 'error'}.

const KEY = 'varnd.threads';
const CURRENT_KEY = 'varnd.currentThread';
const MAX_THREADS_PER_AGENT = 50;

function readAll(key) {
  try {
    const value = JSON.parse(localStorage.getItem(key));
    return value && typeof value === 'object' ? value : {};
  } catch {
    return {};
  }
}

function writeAll(key, value) {
  try {
    localStorage.setItem(key, JSON.stringify(value));
  } catch {
    // Storage full or disabled: the conversation still works, it is just not kept.
  }
}

// A thread id of 32 hex digits. crypto.randomUUID exists only on secure origins, and
// the console is often served over plain HTTP on a LAN address.
export function newThreadId() {
  const bytes = crypto.getRandomValues(new Uint8Array(16));
  return Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
}

export function threadsOf(agentId) {
  const list = readAll(KEY)[agentId];
  return Array.isArray(list) ? list.slice().sort((a, b) => b.updated - a.updated) : [];
}

export function findThread(agentId, threadId) {
  return threadsOf(agentId).find((t) => t.id === threadId) || null;
}

export function createThread() {
  const now = Date.now();
  return { id: newThreadId(), title: '', created: now, updated: now, items: [] };
}

export function saveThread(agentId, thread) {
  const all = readAll(KEY);
  const list = (Array.isArray(all[agentId]) ? all[agentId] : []).filter((t) => t.id !== thread.id);
  thread.updated = Date.now();
  list.push(thread);
  list.sort((a, b) => b.updated - a.updated);
  all[agentId] = list.slice(0, MAX_THREADS_PER_AGENT);
  writeAll(KEY, all);
}

export function currentThreadId(agentId) {
  return readAll(CURRENT_KEY)[agentId] || '';
}

export function setCurrentThreadId(agentId, threadId) {
  const all = readAll(CURRENT_KEY);
  all[agentId] = threadId;
  writeAll(CURRENT_KEY, all);
}

export function threadTitle(thread) {
  if (thread.title) return thread.title;
  const first = thread.items.find((i) => i.kind === 'user');
  return first ? first.text.slice(0, 48) : 'New thread';
}

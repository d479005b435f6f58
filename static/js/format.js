// Formatting of times, durations and sizes for display.

// Milliseconds since the epoch, with fractions, of an RFC 3339 time. Date.parse keeps
// only milliseconds, but spans of one run are often shorter than that: the fraction of
// the seconds is read here to the microsecond.
export function parseTime(text) {
  const m = /^(.*T\d\d:\d\d:\d\d)(\.\d+)?(Z|[+-]\d\d:\d\d)$/.exec(text || '');
  if (!m) return Date.parse(text);
  const whole = Date.parse(m[1] + m[3]);
  const fraction = m[2] ? Number('0' + m[2]) * 1000 : 0;
  return whole + fraction;
}

export function formatDuration(ms) {
  if (!Number.isFinite(ms)) return '';
  if (Number.isInteger(ms) && ms < 1000) return ms + ' ms';
  if (ms < 1) return ms.toFixed(2) + ' ms';
  if (ms < 10) return ms.toFixed(1) + ' ms';
  if (ms < 1000) return Math.round(ms) + ' ms';
  if (ms < 60_000) return (ms / 1000).toFixed(ms < 10_000 ? 2 : 1) + ' s';
  const minutes = Math.floor(ms / 60_000);
  return minutes + ' min ' + Math.round((ms % 60_000) / 1000) + ' s';
}

export function formatSize(bytes) {
  if (!Number.isFinite(bytes)) return '';
  if (bytes < 1024) return bytes + ' B';
  if (bytes < 1024 * 1024) return (bytes / 1024).toFixed(1) + ' KiB';
  return (bytes / 1024 / 1024).toFixed(1) + ' MiB';
}

// Local wall-clock time; the date is added when it is not today.
export function formatClock(ms) {
  const d = new Date(ms);
  const time = d.toLocaleTimeString([], { hour: '2-digit', minute: '2-digit', second: '2-digit' });
  const today = new Date();
  if (d.toDateString() === today.toDateString()) return time;
  return d.toLocaleDateString() + ' ' + time;
}

// Pretty JSON for display in a <pre>.
export function prettyJSON(value) {
  if (typeof value === 'string') return value;
  return JSON.stringify(value, null, 2);
}

// Small formatting helpers shared by views: dates, byte counts, a tab kept in
// the address without reopening the view.
export function when(value) {
  if (value === null || value === undefined || value === '') return '';
  const date = typeof value === 'number' ? new Date(value) : new Date(String(value));
  if (Number.isNaN(date.getTime())) return String(value);
  return date.toLocaleString();
}

export function bytes(n) {
  if (typeof n !== 'number' || !Number.isFinite(n) || n < 0) return '';
  const units = ['B', 'KB', 'MB', 'GB', 'TB'];
  let v = n;
  let i = 0;
  while (v >= 1000 && i < units.length - 1) { v /= 1000; i += 1; }
  return `${i === 0 ? v : v.toFixed(v < 10 ? 2 : 1)} ${units[i]}`;
}

// Writes `#/view/ID?tab=KEY` in place: no hashchange, so the view stays open.
export function keepTab(ctx, key) {
  if (typeof history === 'undefined' || typeof history.replaceState !== 'function') return;
  history.replaceState(null, '', ctx.address(ctx.view.id, { ...ctx.params, tab: key }));
}

// An event payload arrives as an object, or as its JSON text from some senders.
export function payloadOf(payload) {
  if (typeof payload !== 'string') return payload;
  try { return JSON.parse(payload); } catch (e) { return payload; }
}

// What the page has changed through the core: each successful call is told
// to the parts that asked for its name, so a part that shows what another
// part changes (the top bar's businesses, a status chip, home's last
// exchange) asks the core again instead of waiting for a restart.
export function callNotices() {
  const listeners = new Map(); // name -> Set of callbacks
  const last = new Map(); // name -> [order, the last successful call]
  let order = 0;

  function announce(name, args, value) {
    const call = { name, args, value };
    last.set(name, [++order, call]);
    for (const cb of [...(listeners.get(name) || [])]) {
      try { cb(call); } catch (e) { console.error(`[page] a notice of ${name} failed`, e); }
    }
  }

  // cb({ name, args, value }) after each successful call of one of `names`;
  // with `replay` it also gets the latest one made before it asked.
  function after(names, cb, { replay = false } = {}) {
    const list = Array.isArray(names) ? names : [names];
    for (const n of list) {
      if (!listeners.has(n)) listeners.set(n, new Set());
      listeners.get(n).add(cb);
    }
    if (replay) {
      const seen = list.map((n) => last.get(n)).filter(Boolean);
      if (seen.length) cb(seen.reduce((a, b) => (a[0] > b[0] ? a : b))[1]);
    }
    return () => { for (const n of list) listeners.get(n).delete(cb); };
  }

  // Wraps an invoke(name, args) so its successes are announced.
  function watched(invoke) {
    return (name, args = {}) => invoke(name, args).then((value) => { announce(name, args, value); return value; });
  }

  return { announce, after, watched };
}

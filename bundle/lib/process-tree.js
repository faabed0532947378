'use strict';
// Ending a child together with everything it started. On Linux the tree is
// read from /proc (each process's parent id); where there is no /proc only
// the child itself is ended.
const fs = require('node:fs');

function parentOf(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    // The name in parentheses may hold spaces; the fields after it are fixed.
    const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    return Number(fields[1]);
  } catch {
    return null;
  }
}

// The descendants of `pid`, deepest last.
function descendants(pid) {
  let entries;
  try {
    entries = fs.readdirSync('/proc').filter((n) => /^\d+$/.test(n)).map(Number);
  } catch {
    return [];
  }
  const children = new Map();
  for (const p of entries) {
    const parent = parentOf(p);
    if (parent === null) continue;
    if (!children.has(parent)) children.set(parent, []);
    children.get(parent).push(p);
  }
  const out = [];
  const queue = [pid];
  while (queue.length > 0) {
    const next = children.get(queue.shift()) || [];
    out.push(...next);
    queue.push(...next);
  }
  return out;
}

// SIGKILL, the deepest processes first so none is re-parented unseen.
function killTree(pid) {
  if (!Number.isInteger(pid) || pid <= 0) return;
  const all = [pid, ...descendants(pid)];
  for (const p of all.reverse()) {
    try {
      process.kill(p, 'SIGKILL');
    } catch {
      // already gone
    }
  }
}

module.exports = { descendants, killTree };

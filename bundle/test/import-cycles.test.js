'use strict';
// No module of the bundle reaches itself through its own imports: a circle
// hands one side a half-filled exports object, depending on which module
// happened to load first. Every require() of a relative path counts, the
// ones inside functions too.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { createRequire } = require('node:module');

const ROOT = path.join(__dirname, '..');
const PROGRAM = ['index.js', 'lib', 'modes', 'ops'];
const RELATIVE = /\brequire\(\s*(['"])(\.{1,2}\/[^'"]*)\1\s*\)|\b(?:from|import\()\s*(['"])(\.{1,2}\/[^'"]*)\3/g;

function sources(entry) {
  const full = path.join(ROOT, entry);
  if (!fs.statSync(full).isDirectory()) return [full];
  return fs.readdirSync(full, { withFileTypes: true }).flatMap((d) => {
    const child = path.join(entry, d.name);
    if (d.isDirectory()) return sources(child);
    return /\.(c|m)?js$/.test(d.name) ? [path.join(ROOT, child)] : [];
  });
}

// file -> the bundle's own files it imports, resolved the way Node resolves them.
function importGraph(files) {
  const graph = new Map();
  for (const file of files) {
    const resolve = createRequire(file).resolve;
    const text = fs.readFileSync(file, 'utf8');
    const targets = new Set();
    for (const m of text.matchAll(RELATIVE)) {
      const target = resolve(m[2] || m[4]);
      if (target.endsWith('.js') && !path.relative(ROOT, target).startsWith('..')) targets.add(target);
    }
    graph.set(file, [...targets].sort());
  }
  return graph;
}

// Each circle once, as the list of files along it (first file repeated last).
function findCycles(graph) {
  const cycles = [];
  const state = new Map();  // undefined: unseen, 1: on the path, 2: done
  const pathNow = [];
  const visit = (file) => {
    state.set(file, 1);
    pathNow.push(file);
    for (const next of graph.get(file) || []) {
      if (state.get(next) === 1) cycles.push([...pathNow.slice(pathNow.indexOf(next)), next]);
      else if (!state.has(next)) visit(next);
    }
    pathNow.pop();
    state.set(file, 2);
  };
  for (const file of [...graph.keys()].sort()) if (!state.has(file)) visit(file);
  return cycles;
}

test('the finder reports a circle once, with its files in order', () => {
  const graph = new Map([
    ['a', ['b']],
    ['b', ['c']],
    ['c', ['a']],
    ['d', ['a']],
  ]);
  assert.deepEqual(findCycles(graph), [['a', 'b', 'c', 'a']]);
  assert.deepEqual(findCycles(new Map([['a', ['b']], ['b', []]])), []);
});

test('the graph holds lazy and top-level imports of the bundle', () => {
  const graph = importGraph(sources('ops'));
  const bookkeeping = graph.get(path.join(ROOT, 'ops', 'bookkeeping.js'));
  assert.ok(bookkeeping.includes(path.join(ROOT, 'ops', 'personal-finance.js')), 'the demo reseed imports inside a function');
  assert.ok(bookkeeping.includes(path.join(ROOT, 'lib', 'money.js')));
});

test('no module of the bundle imports itself through others', () => {
  const files = PROGRAM.flatMap(sources);
  assert.ok(files.length > 50, `only ${files.length} files found`);
  const cycles = findCycles(importGraph(files)).map((c) => c.map((f) => path.relative(ROOT, f)).join(' -> '));
  assert.deepEqual(cycles, []);
});

'use strict';
// A run loads only the module of its own operation: the name-to-module rule
// must find every registered operation, and a one-shot run must leave the
// other modules unloaded.
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { makeSandbox, INDEX } = require('./helpers');
const { moduleFor } = require('../ops');

const OPS_DIR = path.join(__dirname, '..', 'ops');
const MODULES = fs
  .readdirSync(OPS_DIR)
  .filter((f) => f.endsWith('.js') && f !== 'index.js')
  .map((f) => f.slice(0, -3));

// A fresh process that loads one module: the operations it registered and
// the modules of ops/ it loaded on the way.
function loadAlone(mod) {
  const script = `
    require(${JSON.stringify(path.join(OPS_DIR, mod))});
    const loaded = Object.keys(require.cache).filter((f) => f.startsWith(${JSON.stringify(OPS_DIR + path.sep)}));
    process.stdout.write(JSON.stringify({ names: require(${JSON.stringify(path.join(__dirname, '..', 'lib', 'registry'))}).names(), loaded }));`;
  const run = spawnSync(process.execPath, ['-e', script], { encoding: 'utf8' });
  assert.equal(run.status, 0, run.stderr);
  return JSON.parse(run.stdout);
}

test('every operation is found through the rule, in the module it names', () => {
  const byModule = new Map(MODULES.map((m) => [m, loadAlone(m)]));
  let count = 0;
  for (const [, { names }] of byModule) {
    for (const name of names) {
      const mod = moduleFor(name);
      assert.ok(mod, `no module for ${name}`);
      assert.ok(byModule.get(mod).names.includes(name), `${name} is not registered by ops/${mod}.js`);
      count += 1;
    }
  }
  assert.ok(count > 40);
  assert.equal(moduleFor('no-such-op'), null);
});

test('a one-shot run loads no module but its own', (t) => {
  const box = makeSandbox();
  t.after(() => box.cleanup());
  const probe = path.join(box.root, 'probe.js');
  fs.writeFileSync(
    probe,
    `process.on('exit', () => process.stderr.write('LOADED ' + JSON.stringify(Object.keys(require.cache)
      .filter((f) => f.startsWith(${JSON.stringify(OPS_DIR + path.sep)})).map((f) => require('node:path').basename(f)))));`,
  );
  for (const [args, expected] of [
    [['crm-tags-list', ''], ['crm.js', 'index.js']],
    [['team-store-get'], ['index.js', 'team-store.js']],
    [['no-such-op'], ['index.js']],
  ]) {
    const run = spawnSync(process.execPath, ['-r', probe, INDEX, ...args], { env: box.env, encoding: 'utf8' });
    assert.equal(run.status, 0, run.stderr);
    const loaded = JSON.parse(run.stderr.slice(run.stderr.indexOf('LOADED ') + 7)).sort();
    assert.deepEqual(loaded, expected, args[0]);
  }
});

'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const path = require('node:path');

const { handedHeader: header } = require('./agent-support');

const HANDED_ENV = path.join(__dirname, '..', 'lib', 'handed-env.js');

// A runtime that takes its handed environment from its input, then prints
// what it saw of A, B and the flag and the input left after the header.
const PROBE = `
  let outcome;
  try {
    outcome = { taken: require(${JSON.stringify(HANDED_ENV)}).takeHandedEnvironment() };
  } catch (err) {
    outcome = { error: err.message };
  }
  outcome.env = { A: process.env.A ?? null, B: process.env.B ?? null, flag: process.env.QV_STDIN_ENV ?? null };
  const rest = [];
  process.stdin.on('data', (d) => rest.push(d));
  process.stdin.on('end', () => {
    outcome.rest = Buffer.concat(rest).toString('utf8');
    process.stdout.write(JSON.stringify(outcome));
  });
`;

// Runs the probe with `pieces` written to its input one after another, a
// moment apart, so a header may arrive in parts.
function probe(pieces, { flag = '1' } = {}) {
  return new Promise((resolve, reject) => {
    const env = { ...process.env, B: 'from the start' };
    delete env.A;
    if (flag === null) delete env.QV_STDIN_ENV;
    else env.QV_STDIN_ENV = flag;
    const child = spawn(process.execPath, ['-e', PROBE], { env, stdio: ['pipe', 'pipe', 'inherit'] });
    let out = '';
    child.stdout.on('data', (d) => {
      out += d;
    });
    child.on('error', reject);
    child.on('close', () => resolve(JSON.parse(out)));
    (async () => {
      for (const piece of pieces) {
        child.stdin.write(piece);
        await new Promise((r) => setTimeout(r, 30));
      }
      child.stdin.end();
    })();
  });
}

const interrupt = '{"intent":"stop","message":"","type":"interrupt"}\n';
const good = header({ set: { A: 'sk-é handed' }, unset: ['B'] });

test('the handed environment is applied and the input after it is left as it came', async () => {
  const cases = [
    { name: 'all at once', pieces: [Buffer.concat([good, Buffer.from(interrupt)])] },
    { name: 'in pieces', pieces: [good.subarray(0, 4), good.subarray(4, 15), good.subarray(15), interrupt] },
  ];
  for (const c of cases) {
    const r = await probe(c.pieces);
    assert.deepEqual(r, { taken: true, env: { A: 'sk-é handed', B: null, flag: null }, rest: interrupt }, c.name);
  }
});

test('without the flag nothing is read', async () => {
  const r = await probe([good], { flag: null });
  assert.deepEqual(r, { taken: false, env: { A: null, B: 'from the start', flag: null }, rest: good.toString('utf8') });
});

test('a header that cannot be read fails the run with a sentence and changes nothing', async () => {
  const cases = [
    ['not a length', [Buffer.from('12345\n{"set":{}}')], 'the header is not a length'],
    ['ends early', [Buffer.from('0000000100\n{"set":')], 'its input ended early'],
    ['no input at all', [], 'its input ended early'],
    ['not JSON', [header('{"set":')], 'the header is not JSON'],
    ['not the shape', [header({ set: ['A'], unset: [] })], 'the header is not {set, unset}'],
    ['a value not text', [header({ set: { A: 1 }, unset: [] })], 'the value of A is not text'],
    ['a name not text', [header({ set: {}, unset: [1] })], 'a name to unset is not text'],
    ['too long', [Buffer.from('9999999999\n')], 'the header is too long'],
  ];
  for (const [name, pieces, reason] of cases) {
    const r = await probe(pieces);
    assert.equal(r.error, `The run did not get its environment from the core: ${reason}`, name);
    assert.deepEqual(r.env, { A: null, B: 'from the start', flag: null }, name);
  }
});

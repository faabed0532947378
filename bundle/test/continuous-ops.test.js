'use strict';
// The continuous-operations supervisor: work-item moves, the snapshot the
// core's scheduler reads, the worker cycle and the weekly receipts.
const test = require('node:test');
const assert = require('node:assert/strict');
const { makeSandbox } = require('./helpers');
const { startFakeServer, agentSandbox } = require('./agent-support');
const store = require('../lib/store');
const co = require('../lib/continuous-ops');

function openDb(t) {
  const box = makeSandbox();
  const db = store.open(box.dbFile);
  t.after(() => {
    db.close();
    box.cleanup();
  });
  return db;
}

const item = (db, over = {}) => co.createWorkItem(db, { title: 'Tidy the inbox', ...over });

// Brings a fresh item into `state` by allowed moves.
function itemIn(db, state) {
  const waiting = () => item(db, { needsApproval: true }).id;
  const working = () => {
    const id = item(db).id;
    co.move(db, id, 'start');
    return id;
  };
  switch (state) {
    case 'queued': return item(db).id;
    case 'waiting_for_owner': return waiting();
    case 'approved': { const id = waiting(); co.move(db, id, 'approve', { approved_at: 1 }); return id; }
    case 'working': return working();
    case 'blocked': { const id = working(); co.move(db, id, 'block', { reason: 'r' }); return id; }
    case 'done': { const id = working(); co.move(db, id, 'finish'); return id; }
    case 'declined': { const id = waiting(); co.move(db, id, 'decline'); return id; }
    case 'cancelled': { const id = item(db).id; co.move(db, id, 'cancel'); return id; }
    case 'retired': { const id = item(db).id; co.move(db, id, 'retire queued'); return id; }
    default: throw new Error(state);
  }
}

const STATES = ['queued', 'waiting_for_owner', 'approved', 'working', 'blocked', 'done', 'declined', 'cancelled', 'retired'];

test('every move is allowed from exactly its states, and a refusal names both states', (t) => {
  const db = openDb(t);
  for (const [action, rule] of Object.entries(co.MOVES)) {
    for (const from of STATES) {
      const id = itemIn(db, from);
      if (rule.from.includes(from)) {
        assert.equal(co.move(db, id, action).status, rule.to, `${action} from ${from}`);
      } else {
        assert.throws(() => co.move(db, id, action), new RegExp(`cannot move from ${from} to ${rule.to}`), `${action} from ${from}`);
      }
    }
  }
  assert.throws(() => co.move(db, 'nope', 'approve'), /No work item with id nope/);
});

test('settings, objectives and work items refuse bad input with a sentence', (t) => {
  const db = openDb(t);
  for (const [fn, words] of [
    [() => co.updateSettings(db, { mode: 'wild' }), /mode must be one of observe, draft, governed/],
    [() => co.updateSettings(db, { maxConcurrency: 0 }), /maxConcurrency must be a whole number/],
    [() => co.updateSettings(db, { colour: 1 }), /Unknown setting "colour"/],
    [() => co.updateSettings(db, []), /must be a JSON object/],
    [() => co.createObjective(db, { title: ' ' }), /An objective needs a title/],
    [() => co.updateObjective(db, 'nope', '{}'), /No objective with id nope/],
    [() => item(db, { actionClass: 'rocket' }), /actionClass must be one of/],
    [() => item(db, { objectiveId: 'nope' }), /No objective with id nope/],
  ]) {
    assert.throws(fn, words);
  }
  const o = co.createObjective(db, { title: 'Grow' });
  assert.equal(co.updateObjective(db, o.id, '{"status":"paused"}').status, 'paused');
});

test('the snapshot carries the keys the scheduler reads, with items in their lists', (t) => {
  const db = openDb(t);
  co.updateSettings(db, { enabled: true, mode: 'governed', maxConcurrency: 2 });
  co.createObjective(db, { title: 'Grow' });
  const queued = itemIn(db, 'queued');
  const waiting = itemIn(db, 'waiting_for_owner');
  const working = itemIn(db, 'working');
  const s = co.snapshot(db);
  assert.deepEqual(s.settings, { mode: 'governed', enabled: true, maxConcurrency: 2 });
  assert.equal(s.systemState, 'ready');
  assert.deepEqual(s.next.map((i) => i.id), [queued]);
  assert.deepEqual(s.waitingForYou.map((i) => i.id), [waiting]);
  assert.deepEqual(s.workingNow.map((i) => i.id), [working]);
  assert.deepEqual(s.briefing, { activeObjectiveCount: 1, planningActive: false });
  for (const key of ['id', 'title', 'details', 'businessId', 'status', 'actionClass', 'approvedAt', 'assignedAgentName']) {
    assert.ok(key in s.next[0], key);
  }
  assert.deepEqual(co.snapshot(db, 'other').next, []);
  co.updateSettings(db, { enabled: false });
  assert.equal(co.snapshot(db).systemState, 'off');
});

test('the supervisor blocks work that stopped long ago; receipts hold the last seven days', (t) => {
  const db = openDb(t);
  const id = itemIn(db, 'working');
  const now = Date.now();
  assert.deepEqual(co.supervisorTick(db, now).blocked, []);
  assert.deepEqual(co.supervisorTick(db, now + 31 * 60_000).blocked, [id]);
  const recent = itemIn(db, 'done');
  const old = itemIn(db, 'done');
  db.prepare('UPDATE co_work_items SET done_at = ? WHERE id = ?').run(now - 8 * 24 * 3_600_000, old);
  const r = co.weeklyReceipts(db, {}, now + 1000);
  assert.deepEqual(r.receipts.map((i) => i.id), [recent]);
  assert.equal(r.count, 1);
});

test('a worker cycle gives the first eligible item one agent turn over the real bundle', async (t) => {
  const server = await startFakeServer();
  t.after(() => server.stop());
  const box = agentSandbox(server);
  t.after(() => box.cleanup());
  assert.equal(box.data(['continuous-ops-worker-cycle']).ran, false);
  box.data(['continuous-ops-settings-update', '{"enabled":true}']);
  // In mode observe a draft is not eligible; the observe item after it is.
  box.data(['continuous-ops-work-create', '{"title":"Draft a post","actionClass":"internal_draft"}']);
  const target = box.data(['continuous-ops-work-create', '{"title":"Read the numbers","assignedAgentName":"Ada"}']);
  const cycle = box.data(['continuous-ops-worker-cycle']);
  assert.equal(cycle.ran, true);
  assert.equal(cycle.workItemId, target.id);
  assert.match(cycle.dialogue.text, /^Echo: Work item: Read the numbers/);
  assert.equal(cycle.dialogue.agentName, 'Ada');
  assert.equal(cycle.progress.status, 'done');
  const refused = box.data(['continuous-ops-snapshot', '']).next.map((i) => i.title);
  assert.deepEqual(refused, ['Draft a post']);
  const receipts = box.data(['weekly-bot-receipts-owner', '{}']);
  assert.deepEqual(receipts.receipts.map((i) => i.id), [target.id]);
});

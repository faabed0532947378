#!/usr/bin/env python3
"""Page actions in the real window, against a bare page -> core -> page round trip.

Starts the program's real window through qv-window-probe with a fresh
profile and measures in the page:
  - every view: from the qv-navigate event (sent from home, once its cards
    are filled) until the view
    has mounted with its data and the next frame is drawn, with the commands
    it called while it opened (those answered by then);
  - six actions, each from a real click (GTK pointer events) until its result
    is on screen and drawn: add a CRM contact, add a to-do, create a chat
    topic, save settings, post a bookkeeping transaction, add a grocery item;
    with the commands the page called for each, in order;
  - a bare round trip: `is_dev_mode`, a command that does no work.
The page's clock counts whole milliseconds in the window.
Prints every figure, the medians and each one's ratio to the bare round trip.

    xvfb-run -a dbus-run-session -- python3 bench/page_actions.py [--build build/release] [--runs 5]
        [--views crm,todo]   (only these views; --views '' for the actions alone)
        [--without-extra-ca]

--without-extra-ca starts the program without NODE_EXTRA_CA_CERTS (as
bench/idle_cpu.py does): where it is set, every Node.js start reads that file
first, which a run without a spare waiting (a helper run) pays in its path.
"""
import argparse
import json
import os
import re
import statistics
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from page_probe_run import fresh_profile, run_script  # noqa: E402

HERE = Path(__file__).resolve().parent
REPO = HERE.parent

PAGE = r"""
const $ = (s) => document.querySelector(s);
const $$ = (s) => [...document.querySelectorAll(s)];
const text = (s) => { const n = $(s); return n ? n.textContent : ''; };
const until = (test, what, ms = 120000) => new Promise((resolve, reject) => {
  const check = () => { try { return test(); } catch (e) { return false; } };
  if (check()) return resolve();
  const timer = setTimeout(() => { seen.disconnect(); reject(new Error('timed out waiting for ' + what)); }, ms);
  const seen = new MutationObserver(() => { if (check()) { clearTimeout(timer); seen.disconnect(); resolve(); } });
  seen.observe(document.body, { childList: true, subtree: true, attributes: true, characterData: true });
});
const frame = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => r())));
const setValue = (s, v) => {
  const n = $(s);
  n.value = v;
  n.dispatchEvent(new Event('input', { bubbles: true }));
  n.dispatchEvent(new Event('change', { bubbles: true }));
};
const clickAt = async (s) => {
  const n = $(s);
  if (!n) throw new Error('nothing to click at ' + s);
  n.scrollIntoView({ block: 'center' });
  const r = n.getBoundingClientRect();
  await probe.click(r.left + r.width / 2, r.top + r.height / 2);
};
// The commands the page called (and the core answered), per action.
let called = [];
const core = await import(new URL('core.js', location.href).href);
core.after(COMMANDS, ({ name }) => called.push(name));
const bridge = window.__QV__;
const plain = (name, args) => bridge.invoke(name, args);

const open = async (view) => {
  await probe.emit('qv-navigate', { view });
  await until(() => $(`#main[data-view="${view}"][data-view-ready]`), 'view ' + view);
  await frame();
};
await until(() => $('#main[data-view-ready]'), 'home');

// The page's clock counts whole milliseconds here: the bare round trip is
// timed in batches of 100.
const bare = [];
for (let i = 0; i < 5; i++) await plain('is_dev_mode', {});
for (let b = 0; b < 11; b++) {
  const t = performance.now();
  for (let i = 0; i < 100; i++) await plain('is_dev_mode', {});
  bare.push((performance.now() - t) / 100);
}

const HOME_CALLS = ['tasks_list', 'personal_tasks_list', 'growth_review_items_list', 'heartbeat_status'];
const views = {};
const viewCalls = {};
for (const id of VIEW_IDS) {
  views[id] = [];
  for (let i = 0; i < RUNS; i++) {
    // From a settled home: its cards' calls (one of them a one-shot run) would
    // otherwise still be under way when the view opens and be timed with it.
    called = [];
    await open('command-center-radial');
    await until(() => HOME_CALLS.every((n) => called.includes(n)), 'the home cards');
    await probe.sleep(100);
    called = [];
    const t = performance.now();
    await probe.emit('qv-navigate', { view: id });
    await until(() => $(`#main[data-view="${id}"][data-view-ready]`), 'view ' + id);
    await frame();
    views[id].push(performance.now() - t);
    if (i === RUNS - 1) viewCalls[id] = called.slice();
  }
}

// Each action: `ready` prepares its view and fields (untimed), `click` is
// what a person clicks, `done` says its result is on screen.
const actions = {
  'add CRM contact': {
    view: 'crm',
    ready: async (i) => { await until(() => $('#crm-contact-form-submit'), 'the contact form'); setValue('#crm-contact-form-name', `Bench Contact ${i}`); },
    click: '#crm-contact-form-submit',
    done: (i) => $$('#crm-contacts > li').some((li) => li.textContent.includes(`Bench Contact ${i}`)),
  },
  'add to-do': {
    view: 'todo',
    ready: async (i) => {
      if (!$('#todo-personal-new-title')) { $('[role=tab][data-tab="personal"]').click(); await until(() => $('#todo-personal-new-title'), 'the to-do form'); }
      setValue('#todo-personal-new-title', `Bench to-do ${i}`);
    },
    click: '#todo-personal-new-submit',
    done: (i) => $$('#todo-personal-list .task').some((t) => t.textContent.includes(`Bench to-do ${i}`)),
  },
  'create chat topic': {
    view: 'command-center-radial',
    ready: async (i) => {
      await until(() => $('#chat-new-topic'), 'the chat');
      if (!$('#chat-project').value) {
        setValue('#chat-new-name', 'Bench project');
        $('#chat-new-project').click();
        await until(() => $('#chat-project').value && !$('#chat-new-topic').disabled, 'the project');
      }
      setValue('#chat-new-name', `Bench topic ${i}`);
    },
    click: '#chat-new-topic',
    done: (i) => { const s = $('#chat-topic'); return s.selectedOptions[0] && s.selectedOptions[0].textContent === `Bench topic ${i}` && !$('#chat-new-topic').disabled; },
  },
  'save settings': {
    view: 'core-settings',
    ready: async (i) => {
      await until(() => $('#settings-save') && !$('#settings-save').disabled, 'the settings form');
      setValue('#settings-ai-name', `Bench ${i}`);
      $('#settings-outcome').textContent = '';
    },
    click: '#settings-save',
    done: () => text('#settings-outcome') !== '' && !$('#settings-save').disabled,
  },
  'post bookkeeping transaction': {
    view: 'accounting',
    ready: async (i) => {
      await until(() => $('#acc-tx-form-categoryAccountId') && $('#acc-tx-form-categoryAccountId').options.length > 1, 'the ledger form');
      const category = [...$('#acc-tx-form-categoryAccountId').options].find((o) => o.value);
      setValue('#acc-tx-form-date', new Date().toLocaleDateString('sv'));
      setValue('#acc-tx-form-description', `Bench posting ${i}`);
      setValue('#acc-tx-form-amount', '-12.34');
      setValue('#acc-tx-form-categoryAccountId', category.value);
    },
    click: '#acc-tx-form-submit',
    done: (i) => $$('#acc-tx-list > li').some((li) => li.textContent.includes(`Bench posting ${i}`)),
  },
  'add grocery item': {
    view: 'grocery-list',
    ready: async (i) => { await until(() => $('#grocery-new-submit'), 'the grocery form'); setValue('#grocery-new-name', `Bench item ${i}`); },
    click: '#grocery-new-submit',
    done: (i) => $$('#grocery-items .grocery').some((g) => g.textContent.includes(`Bench item ${i}`)),
  },
};
const acted = {};
for (const [name, a] of Object.entries(actions)) {
  acted[name] = { ms: [], calls: null };
  for (let i = 0; i < RUNS; i++) {
    await open(a.view);
    await a.ready(i);
    // What the view asked for while it opened has come back.
    await probe.sleep(300);
    await frame();
    called = [];
    const t = performance.now();
    await clickAt(a.click);
    await until(() => a.done(i), name);
    await frame();
    acted[name].ms.push(performance.now() - t);
    // Calls the action set going that end after its result shows count too.
    await probe.sleep(500);
    if (i === RUNS - 1) acted[name].calls = called.slice();
  }
}
probe.print({ bare, views, viewCalls, acted });
"""


def view_ids():
    source = (REPO / 'resources' / 'page' / 'views' / 'registry.js').read_text()
    views = re.search(r'export const VIEWS = \[(.*?)\];', source, re.S).group(1)
    return re.findall(r"\{ id: '([a-z-]+)'", views)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--build', default=str(REPO / 'build' / 'release'))
    ap.add_argument('--runs', type=int, default=5)
    ap.add_argument('--views', help='comma-separated view ids to time instead of every view; "" for none')
    ap.add_argument('--without-extra-ca', action='store_true')
    a = ap.parse_args()
    build = Path(a.build).resolve()
    if not os.access(build / 'tests' / 'tools' / 'qv-window-probe', os.X_OK):
        sys.exit(f'{build} has no qv-window-probe: build the tests first')
    commands = [c['name'] for c in json.loads((REPO / 'resources' / 'page' / 'commands.json').read_text())]
    views = view_ids() if a.views is None else [v for v in a.views.split(',') if v]
    script = (PAGE.replace('VIEW_IDS', json.dumps(views)).replace('COMMANDS', json.dumps(commands))
              .replace('RUNS', str(a.runs)))
    with fresh_profile('qv-page-actions-') as (box, env):
        if a.without_extra_ca:
            env.pop('NODE_EXTRA_CA_CERTS', None)
        found = run_script(build, box, env, script, 'acted', 1800)
    if found is None:
        return 1
    bare = statistics.median(found['bare'])
    print(f'bare round trip (is_dev_mode): median {bare:.3f} ms of {len(found["bare"])} batches of 100')
    print(f'views, qv-navigate from home to mounted with its data and drawn, median of {a.runs}:')
    for view, ms in found['views'].items():
        m = statistics.median(ms)
        calls = found.get('viewCalls', {}).get(view, [])
        print(f'  {view:24} {m:8.1f} ms  {m / bare:8.1f}x   ({" ".join(f"{x:.0f}" for x in ms)}); '
              f'calls: {", ".join(calls) or "(none)"}')
    print(f'actions, click to result on screen and drawn, median of {a.runs}:')
    for name, got in found['acted'].items():
        m = statistics.median(got['ms'])
        print(f'  {name:30} {m:8.1f} ms  {m / bare:8.1f}x   ({" ".join(f"{x:.0f}" for x in got["ms"])}); '
              f'calls: {", ".join(got["calls"]) or "(none seen through the page core link)"}')
    return 0


if __name__ == '__main__':
    sys.exit(main())

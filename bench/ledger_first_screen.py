#!/usr/bin/env python3
"""Time from navigation to the first screen of a 10,000-transaction ledger.

Seeds a fresh profile with COUNT transactions (bench/seed_ledger.js), starts
the program's real window through qv-window-probe, and RUNS times opens the
accounting view by qv-navigate from home, measuring in the page from just
before the event to the first animation frame after the ledger's first rows
are on screen. Also times the two calls the view waits for on their own:
the ledger's first page (acc_transactions_list) and the chart of accounts.
Prints every run and the medians.

    xvfb-run -a dbus-run-session -- python3 bench/ledger_first_screen.py [--build build/test] [--runs 7] [--count 10000]
"""
import argparse
import statistics
import subprocess
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from page_probe_run import fresh_profile, run_script  # noqa: E402

HERE = Path(__file__).resolve().parent
REPO = HERE.parent

PAGE = r"""
const $ = (s) => document.querySelector(s);
const until = (test) => new Promise((resolve) => {
  if (test()) return resolve();
  const seen = new MutationObserver(() => { if (test()) { seen.disconnect(); resolve(); } });
  seen.observe(document.body, { childList: true, subtree: true, attributes: true });
});
const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
await until(() => $('#main[data-view-ready]'));
const screens = [];
const calls = [];
const charts = [];
for (let i = 0; i < RUNS; i++) {
  await probe.emit('qv-navigate', { view: 'command-center-radial' });
  await until(() => $('#main[data-view="command-center-radial"][data-view-ready]'));
  await frame();
  const started = performance.now();
  await probe.emit('qv-navigate', { view: 'accounting' });
  await until(() => $('#main[data-view="accounting"] #acc-tx-list > li'));
  await frame();
  screens.push(performance.now() - started);
  const rows = document.querySelectorAll('#acc-tx-list > li').length;
  const t = performance.now();
  const first = await probe.invoke('acc_transactions_list', { offset: 0, limit: 50 });
  calls.push(performance.now() - t);
  const c = performance.now();
  await probe.invoke('acc_coa_list', {});
  charts.push(performance.now() - c);
  if (i === 0) probe.print({ rows, total: first.total });
}
probe.print({ screens, calls, charts });
"""


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--build', default=str(REPO / 'build' / 'test'))
    ap.add_argument('--runs', type=int, default=7)
    ap.add_argument('--count', type=int, default=10000)
    a = ap.parse_args()
    build = Path(a.build).resolve()
    with fresh_profile('qv-ledger-') as (box, env):
        seeded = subprocess.run(['node', str(HERE / 'seed_ledger.js'), str(a.count), '2025'], env=env,
                                capture_output=True, text=True, check=True)
        print('seed', seeded.stdout.strip())
        found = run_script(build, box, env, PAGE.replace('RUNS', str(a.runs)), 'screens', 600)
        if found is None:
            return 1
        print(f"rows on the first screen: {found['rows']} of {found['total']}")
        print('first screen (ms):', ' '.join(f'{x:.0f}' for x in found['screens']))
        print('acc_transactions_list first page alone (ms):', ' '.join(f'{x:.0f}' for x in found['calls']))
        print('acc_coa_list alone (ms):', ' '.join(f'{x:.0f}' for x in found['charts']))
        print(f"median first screen {statistics.median(found['screens']):.0f} ms, "
              f"median first-page call {statistics.median(found['calls']):.0f} ms, "
              f"median chart call {statistics.median(found['charts']):.0f} ms")
    return 0


if __name__ == '__main__':
    sys.exit(main())

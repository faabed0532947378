#!/usr/bin/env python3
"""CPU time of the application's process tree while idle, against a one-window WebKitGTK program.

Starts the release build with a fresh HOME holding one scheduled job, waits
until its main page reports itself loaded, and sums the CPU seconds (user and
system, /proc/PID/stat) its whole process tree spends over IDLE seconds from
then on; processes that ended meanwhile count through the one that reaped
them. Does the same for qv-minimal-webview (one window, a blank page) and
prints both, their ratio, and when the job was due and when it fired: the
job ("every N minutes", N about half the idle period) falls due in the middle
and must fire within its 30-second tick.

    python3 bench/idle_cpu.py [--idle 300] [--runs 1] [--without-extra-ca] [--app PATH] [--minimal PATH]

--without-extra-ca starts both programs without NODE_EXTRA_CA_CERTS: where it
is set, every Node.js start reads and parses that file first (about 80 ms of
CPU for the whole system bundle), which a machine that does not set it never
pays.

Without DISPLAY it starts its own Xvfb; without a session bus its own
dbus-daemon (as bench/idle_memory.py does).
"""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import idle_memory as im  # noqa: E402

TICKS = os.sysconf("SC_CLK_TCK")
JOB_NAME = "Idle check"
# A tick every 30 s; the job fires in the first tick after it is due.
TICK_S = 30


def cpu_seconds(pid):
    """The process's own CPU time and that of its children it reaped."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            stat = f.read()
    except OSError:
        return 0.0
    fields = stat[stat.rindex(")") + 2:].split()
    return sum(int(v) for v in fields[11:15]) / TICKS


def tree_cpu(root):
    return sum(cpu_seconds(pid) for pid in im.process_tree(root))


def make_home(without_extra_ca=False):
    home, env = im.fresh_home("qv-idle-cpu-home-")
    env["XDG_RUNTIME_DIR"] = home
    if without_extra_ca:
        env.pop("NODE_EXTRA_CA_CERTS", None)
    return home, env


def add_job(app, env, minutes):
    """Stores the job through the bundle beside the program; its due time (ms)."""
    here = os.path.dirname(app)
    node = os.path.join(here, "bundled-node", "node")
    node = node if os.access(node, os.X_OK) else "node"
    index = os.path.join(here, "bundle", "index.js")
    every = "every minute" if minutes == 1 else f"every {minutes} minutes"

    def run(*args):
        out = subprocess.run([node, index, *args], env=env, capture_output=True, text=True, check=True).stdout
        reply = json.loads(out)
        if not reply.get("success"):
            raise RuntimeError(f"{args[0]}: {reply.get('error')}")
        return reply["data"]

    run("schedule-create", JOB_NAME, every, "prompt", "Say hello in one word")
    return run("schedule-list")[0]["next_run_ms"]


# The first minute after the page is ready still holds the tail of the
# start-up (the views' first loads, the bridge starting); it is shown apart.
FIRST_S = 60


def measure(argv, ready_stream, is_ready, idle_s, env, watch=None):
    """CPU seconds of the tree over the idle period, the part of them in its
    first minute, and the tree's processes' names at the end."""
    with im.started(argv, ready_stream, is_ready, env, watch) as proc:
        before = tree_cpu(proc.pid)
        first = min(FIRST_S, idle_s)
        time.sleep(first)
        middle = tree_cpu(proc.pid)
        time.sleep(idle_s - first)
        after = tree_cpu(proc.pid)
        return after - before, middle - before, sorted(im.comm(pid) for pid in im.process_tree(proc.pid))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--idle", type=float, default=300)
    parser.add_argument("--runs", type=int, default=1)
    parser.add_argument("--without-extra-ca", action="store_true")
    parser.add_argument("--app", default=os.path.join(im.RELEASE, "quorvel"))
    parser.add_argument("--minimal", default=os.path.join(im.RELEASE, "bench", "qv-minimal-webview"))
    args = parser.parse_args()
    for path in (args.app, args.minimal):
        if not os.access(path, os.X_OK):
            sys.exit(f"{path} is missing: build the release first "
                     "(cmake --preset release && cmake --build --preset release -j 3)")
    minutes = max(1, round(args.idle / 2 / 60))

    late = []
    with im.display_and_bus() as display_env:
        app_cpu, minimal_cpu, app_later, minimal_later = [], [], [], []
        for run in range(args.runs):
            # The two take turns, so a change in the machine's load touches both.
            home, env = make_home(args.without_extra_ca)
            try:
                env.update(display_env)
                env.update({"DRAVIK_STARTUP_DIAGNOSTICS": "1", "DRAVIK_BRIDGE_PORT": str(im.free_port())})
                due_ms = add_job(args.app, env, minutes)
                fired = []

                def watch(line, at):
                    if line.strip() == f"[scheduler-thread] Fired: {JOB_NAME}":
                        fired.append(at)

                start = time.time()
                cpu, first_minute, names = measure([args.app], "stderr", im.page_ready, args.idle, env, watch)
                app_cpu.append(cpu)
                app_later.append(cpu - first_minute)
                due_s = due_ms / 1000 - start
                first = fired[0] - start if fired else None
                print(f"quorvel run {run + 1}: {cpu:.2f} s CPU over {args.idle:.0f} s idle, "
                      f"{cpu - first_minute:.2f} s after its first minute "
                      f"({len(names)} processes: {', '.join(names)})", flush=True)
                if first is None:
                    print(f"  job due {due_s:.0f} s after start: did not fire", flush=True)
                    late.append(None)
                else:
                    print(f"  job due {due_s:.0f} s after start, fired {first:.0f} s after start "
                          f"({first - due_s:.0f} s after it was due; fired {len(fired)} times)", flush=True)
                    late.append(first - due_s)
            finally:
                shutil.rmtree(home, ignore_errors=True)

            home, env = make_home(args.without_extra_ca)
            try:
                env.update(display_env)
                cpu, first_minute, names = measure([args.minimal], "stdout", lambda line: line.strip() == "ready",
                                                   args.idle, env)
                minimal_cpu.append(cpu)
                minimal_later.append(cpu - first_minute)
                print(f"minimal run {run + 1}: {cpu:.2f} s CPU, {cpu - first_minute:.2f} s after its first minute "
                      f"({len(names)} processes)", flush=True)
            finally:
                shutil.rmtree(home, ignore_errors=True)

        app, minimal = statistics.median(app_cpu), statistics.median(minimal_cpu)
        print(f"quorvel idle CPU over {args.idle:.0f} s, median of {args.runs}: {app:.2f} s")
        print(f"minimal WebKitGTK window: {minimal:.2f} s")
        print(f"ratio: {app / minimal:.2f}x" if minimal > 0 else "ratio: minimal used no CPU")
        if args.idle > FIRST_S:
            later, minimal_rest = statistics.median(app_later), statistics.median(minimal_later)
            print(f"after the first minute: {later:.2f} s against {minimal_rest:.2f} s"
                  + (f", ratio {later / minimal_rest:.2f}x" if minimal_rest > 0 else ""))
        on_time = all(x is not None and x <= TICK_S + 5 for x in late)
        print("scheduled job: " + ("fired within its tick every run" if on_time else "LATE or missing"))
    sys.exit(0 if on_time else 1)


if __name__ == "__main__":
    main()

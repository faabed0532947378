#!/usr/bin/env python3
"""Idle memory of the application against a one-window WebKitGTK program.

Starts the release build with a fresh HOME, waits until its main page reports
itself loaded and then IDLE seconds, and sums the proportional set size (PSS,
/proc/PID/smaps_rollup) of its whole process tree. Does the same for
qv-minimal-webview (one window, a blank page) on the same display, and prints
the median of RUNS starts of each and their ratio.

    python3 bench/idle_memory.py [--runs 3] [--idle 10] [--app PATH] [--minimal PATH]

Without DISPLAY it starts its own Xvfb; without a session bus its own
dbus-daemon, so neither program falls back to autolaunching one.
"""

import argparse
import contextlib
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
RELEASE = os.path.join(ROOT, "build", "release")
READY_TIMEOUT_S = 120


def children_map():
    kids = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        # The command name may hold spaces and parentheses: fields follow the last ')'.
        ppid = int(stat[stat.rindex(")") + 2:].split()[1])
        kids.setdefault(ppid, []).append(int(name))
    return kids


def process_tree(root):
    kids = children_map()
    out, todo = [], [root]
    while todo:
        pid = todo.pop()
        out.append(pid)
        todo.extend(kids.get(pid, []))
    return out


def pss_kib(pid):
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Pss:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def is_spare(pid):
    """The spare runtime kept for the next one-shot run (`index.js one-shot`)."""
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            argv = f.read().split(b"\0")
    except OSError:
        return False
    return len(argv) >= 3 and argv[2] == b"one-shot"


def comm(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return "?"


def stop(proc, tree):
    try:
        os.killpg(proc.pid, signal.SIGTERM)
    except ProcessLookupError:
        pass
    try:
        proc.wait(timeout=15)
    except subprocess.TimeoutExpired:
        pass
    # Helpers that left the process group still go.
    for pid in tree:
        try:
            os.kill(pid, signal.SIGKILL)
        except (ProcessLookupError, PermissionError):
            pass
    try:
        os.killpg(proc.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    proc.wait()


def fresh_home(prefix="qv-idle-home-"):
    """A new HOME and the environment of a program started in it."""
    home = tempfile.mkdtemp(prefix=prefix)
    env = dict(os.environ)
    env.update({
        "HOME": home,
        "XDG_DATA_HOME": os.path.join(home, ".local/share"),
        "XDG_CACHE_HOME": os.path.join(home, ".cache"),
        "XDG_CONFIG_HOME": os.path.join(home, ".config"),
        "NO_AT_BRIDGE": "1",
    })
    env.pop("DRAVIK_DEV", None)
    return home, env


@contextlib.contextmanager
def started(argv, ready_stream, is_ready, env, watch=None):
    """The program, started in env's HOME and ready; ended with its whole tree
    afterwards. `watch(line, time)` sees every line it writes."""
    proc = subprocess.Popen(argv, env=env, cwd=env["HOME"], stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            start_new_session=True, text=True, errors="replace")
    ready = threading.Event()

    def drain(stream, readiness):
        for line in stream:
            if readiness and is_ready(line):
                ready.set()
            if watch:
                watch(line, time.time())

    threads = [threading.Thread(target=drain, args=(proc.stdout, ready_stream == "stdout"), daemon=True),
               threading.Thread(target=drain, args=(proc.stderr, ready_stream == "stderr"), daemon=True)]
    for t in threads:
        t.start()
    try:
        deadline = time.monotonic() + READY_TIMEOUT_S
        while not ready.wait(0.1):
            if proc.poll() is not None:
                raise RuntimeError(f"{argv[0]} ended with {proc.returncode} before it was ready")
            if time.monotonic() > deadline:
                raise RuntimeError(f"{argv[0]} was not ready after {READY_TIMEOUT_S} s")
        yield proc
    finally:
        stop(proc, process_tree(proc.pid))


def measure(argv, ready_stream, is_ready, idle_s, env_extra):
    """One start: the tree's PSS in KiB and (name, KiB) per process."""
    home, env = fresh_home()
    env.update(env_extra)
    try:
        with started(argv, ready_stream, is_ready, env) as proc:
            time.sleep(idle_s)
            tree = process_tree(proc.pid)
            parts = [("node (spare)" if is_spare(pid) else comm(pid), pss_kib(pid)) for pid in tree]
            return sum(k for _, k in parts), parts
    finally:
        shutil.rmtree(home, ignore_errors=True)


def page_ready(line):
    # The main page's start-up call has been answered (traced while
    # DRAVIK_STARTUP_DIAGNOSTICS is set).
    return line.strip() == "[native-dispatch] returned startup_init"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_display():
    read, write = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0", "1920x1080x24",
                             "-nolisten", "tcp"], pass_fds=(write,), stderr=subprocess.DEVNULL)
    os.close(write)
    with os.fdopen(read) as f:
        number = f.readline().strip()
    if not number:
        raise RuntimeError("Xvfb did not start")
    return xvfb, ":" + number


def start_bus():
    bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    address = bus.stdout.readline().strip()
    if not address:
        raise RuntimeError("dbus-daemon did not start")
    return bus, address


@contextlib.contextmanager
def display_and_bus():
    """DISPLAY and DBUS_SESSION_BUS_ADDRESS, of our own where none is set."""
    owned, env = [], {}
    try:
        if not os.environ.get("DISPLAY"):
            xvfb, display = start_display()
            owned.append(xvfb)
            env["DISPLAY"] = display
        if not os.environ.get("DBUS_SESSION_BUS_ADDRESS"):
            bus, address = start_bus()
            owned.append(bus)
            env["DBUS_SESSION_BUS_ADDRESS"] = address
        yield env
    finally:
        for p in reversed(owned):
            p.terminate()
            try:
                p.wait(timeout=5)
            except subprocess.TimeoutExpired:
                p.kill()


def mib(kib):
    return kib / 1024


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--idle", type=float, default=10)
    parser.add_argument("--app", default=os.path.join(RELEASE, "quorvel"))
    parser.add_argument("--minimal", default=os.path.join(RELEASE, "bench", "qv-minimal-webview"))
    args = parser.parse_args()
    for path in (args.app, args.minimal):
        if not os.access(path, os.X_OK):
            sys.exit(f"{path} is missing: build the release first "
                     "(cmake --preset release && cmake --build --preset release -j 3)")

    with display_and_bus() as env:
        # The bridge gets a port of its own, so it runs as for a new user even
        # while other copies of the program hold the default one.
        app_env = lambda: dict(env, DRAVIK_STARTUP_DIAGNOSTICS="1", DRAVIK_BRIDGE_PORT=str(free_port()))
        results, windows_only, spares = {}, [], []
        for label, argv, stream, is_ready, run_env in (
                ("quorvel", [args.app], "stderr", page_ready, app_env),
                ("minimal", [args.minimal], "stdout", lambda line: line.strip() == "ready", lambda: env)):
            totals = []
            for run in range(args.runs):
                total, parts = measure(argv, stream, is_ready, args.idle, run_env())
                totals.append(total)
                if label == "quorvel":
                    windows_only.append(total - sum(k for name, k in parts if name.startswith("node")))
                    spares.append(sum(k for name, k in parts if name == "node (spare)"))
                detail = ", ".join(f"{name} {mib(k):.0f}" for name, k in sorted(parts, key=lambda p: -p[1]))
                print(f"{label} run {run + 1}: {mib(total):.1f} MiB ({detail})", flush=True)
            results[label] = statistics.median(totals)

        app, minimal = results["quorvel"], results["minimal"]
        bare = statistics.median(windows_only)
        print(f"quorvel idle PSS, median of {args.runs}: {mib(app):.1f} MiB")
        print(f"  without the backend's Node processes: {mib(bare):.1f} MiB")
        print(f"  the spare one-shot runtime (counted in the total): {mib(statistics.median(spares)):.1f} MiB")
        print(f"minimal WebKitGTK window, median of {args.runs}: {mib(minimal):.1f} MiB")
        print(f"ratio: {app / minimal:.2f}x (without the backend's Node processes: {bare / minimal:.2f}x)")


if __name__ == "__main__":
    main()

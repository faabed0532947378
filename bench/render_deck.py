#!/usr/bin/env python3
"""A ten-slide 1920x1080 deck through the renderer socket against headless
Chromium screenshotting the same ten slides.

Starts the application with a fresh HOME and runtime folder, waits for the
renderer socket, renders the deck RUNS times in one job each (one window, one
page load) and takes the median; then runs `chromium --headless
--screenshot` once per slide (each a page showing only that slide, at
1920x1080) and takes the median of RUNS such rounds. Prints both and the
ratio.

    xvfb-run -a python3 bench/render_deck.py [--runs 3] [--app PATH] [--chromium PATH]
"""

import argparse
import json
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
COLOURS = ["#e6194b", "#3cb44b", "#ffe119", "#4363d8", "#f58231",
           "#911eb4", "#46f0f0", "#f032e6", "#bcf60c", "#fabebe"]


def slide(i, colour):
    return ('<section class="slide" style="background:%s;font:120px sans-serif;color:#fff">'
            '<h1>Slide %d</h1><p>Quarterly figures</p></section>' % (colour, i + 1))


def deck_html():
    return ("<!doctype html><html><head><title>deck</title></head><body>" +
            "".join(slide(i, c) for i, c in enumerate(COLOURS)) + "</body></html>")


def single_html(i):
    return ('<!doctype html><html><head><style>html,body{margin:0}'
            '.slide{width:1920px;height:1080px;display:block}</style></head><body>' +
            slide(i, COLOURS[i]) + "</body></html>")


def exchange(path, request, timeout=120):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(timeout)
    s.connect(path)
    s.sendall((json.dumps(request) + "\n").encode())
    data = b""
    while not data.endswith(b"\n"):
        chunk = s.recv(65536)
        if not chunk:
            break
        data += chunk
    s.close()
    return json.loads(data)


def ours(app, runs, work):
    home = tempfile.mkdtemp(prefix="qv-bench-home-", dir=work)
    runtime = tempfile.mkdtemp(prefix="qv-bench-run-", dir=work)
    os.chmod(runtime, 0o700)
    env = {k: v for k, v in os.environ.items() if k in ("DISPLAY", "XAUTHORITY", "PATH", "DBUS_SESSION_BUS_ADDRESS")}
    env.update(HOME=home, XDG_RUNTIME_DIR=runtime, NO_AT_BRIDGE="1",
               XDG_CONFIG_HOME=os.path.join(home, ".config"), XDG_DATA_HOME=os.path.join(home, ".local/share"),
               XDG_CACHE_HOME=os.path.join(home, ".cache"))
    err = open(os.path.join(work, "app-stderr.txt"), "w")
    proc = subprocess.Popen([app], env=env, stdout=subprocess.DEVNULL, stderr=err)
    sock = os.path.join(runtime, "dravik-zara-rezizi-native-renderer-v1")
    try:
        end = time.time() + 120
        while not os.path.exists(sock):
            if time.time() > end or proc.poll() is not None:
                sys.exit("the application did not open its renderer socket")
            time.sleep(0.1)
        times = []
        for run in range(runs + 1):
            out = os.path.join(work, "ours-%d" % run)
            t0 = time.monotonic()
            answer = exchange(sock, {"type": "render-slides", "protocolVersion": 1, "requestId": "bench%d" % run,
                                     "input": {"html": deck_html(), "outputDir": out,
                                               "width": 1920, "height": 1080}})
            elapsed = time.monotonic() - t0
            if not answer.get("ok") or len(answer["result"]["slideFiles"]) != 10:
                sys.exit("render failed: %s" % answer)
            print("ours, job %d: %.2f s" % (run, elapsed), file=sys.stderr, flush=True)
            if run:  # the first job also starts the page process
                times.append(elapsed)
        return statistics.median(times)
    finally:
        proc.terminate()
        proc.wait(60)
        err.close()


def chromium(exe, runs, work):
    pages = []
    for i in range(10):
        p = os.path.join(work, "chromium-slide-%d.html" % i)
        with open(p, "w") as f:
            f.write(single_html(i))
        pages.append(p)
    times = []
    for run in range(runs):
        profile = tempfile.mkdtemp(prefix="qv-bench-chromium-", dir=work)
        t0 = time.monotonic()
        for i, p in enumerate(pages):
            shot = os.path.join(work, "chromium-%d-%d.png" % (run, i))
            subprocess.run([exe, "--headless", "--no-sandbox", "--disable-gpu", "--hide-scrollbars", "--password-store=basic",
                            "--no-first-run",
                            "--user-data-dir=" + profile, "--window-size=1920,1080",
                            "--screenshot=" + shot, "file://" + p],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
            if not os.path.exists(shot):
                sys.exit("chromium wrote no screenshot")
        times.append(time.monotonic() - t0)
        print("chromium, round %d: %.2f s" % (run, times[-1]), file=sys.stderr, flush=True)
    return statistics.median(times)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--app", default=os.path.join(ROOT, "build", "release", "quorvel"))
    ap.add_argument("--chromium", default=shutil.which("chromium") or "chromium")
    args = ap.parse_args()
    work = tempfile.mkdtemp(prefix="qv-bench-render-")
    try:
        a = ours(args.app, args.runs, work)
        b = chromium(args.chromium, args.runs, work)
        print("ten 1920x1080 slides: ours %.2f s, chromium %.2f s, ratio %.2fx chromium's time" % (a, b, a / b))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()

#!/usr/bin/env bash
# Takes the README's picture of the window (docs/images/window.png) the way
# the page tests take theirs: the real program under a private X display with
# a fresh profile, its page driven by qv-window-probe until the Command
# Center has drawn its cards, then the window's own snapshot.
#   bash scripts/refresh-screenshot.sh
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

if [ "${QV_SHOT_INSIDE:-}" != 1 ]; then
  bash scripts/install-deps.sh
  if [ -f bundle/package.json ]; then bash scripts/bundle-deps.sh; fi
  cmake --preset test >/dev/null
  cmake --build --preset test -j "$(nproc)" --target quorvel qv-window-probe
  QV_SHOT_INSIDE=1 exec xvfb-run -a -s "-screen 0 1920x1080x24" \
    dbus-run-session -- bash scripts/run-in-session.sh bash "$0"
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The probe takes its backend from dist/bundle under the working folder in
# developer mode, as the page tests do.
mkdir -p "$work/tree/dist" "$work/home" "$work/shots"
ln -s "$root/bundle" "$work/tree/dist/bundle"
cat >"$work/page.js" <<'JS'
const $ = (s) => document.querySelector(s);
for (let i = 0; !$('#main[data-view-ready]'); i++) {
  if (i > 1200) throw new Error('the Command Center did not open');
  await probe.sleep(50);
}
for (let i = 0; [...document.querySelectorAll('.home-card .card-value')].some((n) => n.textContent === '…'); i++) {
  if (i > 1200) throw new Error('the home cards did not fill in');
  await probe.sleep(50);
}
await probe.sleep(500);
await probe.shot('window');
JS
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cd "$work/tree"
env HOME="$work/home" XDG_DATA_HOME="$work/home/.local/share" XDG_CACHE_HOME="$work/home/.cache" \
  XDG_CONFIG_HOME="$work/home/.config" NO_AT_BRIDGE=1 DRAVIK_DEV=1 DRAVIK_BRIDGE_PORT="$port" \
  QV_ARTEFACT_DIR="$work/shots" LSAN_OPTIONS="suppressions=$root/tests/gui/lsan.supp" \
  "$root/build/test/tests/tools/qv-window-probe" --timeout 120 --script "$work/page.js"
mkdir -p "$root/docs/images"
cp "$work/shots/window.png" "$root/docs/images/window.png"
echo "[refresh-screenshot] wrote docs/images/window.png"

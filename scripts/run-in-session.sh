#!/usr/bin/env bash
# Runs a command inside a private desktop session: a keyring unlocked with a
# throw-away password, so nothing in the tests can prompt or block.
set -euo pipefail
export XDG_DATA_HOME="${XDG_DATA_HOME:-$(mktemp -d)}"
export XDG_RUNTIME_DIR="${XDG_RUNTIME_DIR:-$(mktemp -d)}"
chmod 700 "$XDG_RUNTIME_DIR"
if command -v gnome-keyring-daemon >/dev/null 2>&1; then
  eval "$(echo -n qv-test | gnome-keyring-daemon --unlock --components=secrets 2>/dev/null)" || true
fi
exec "$@"

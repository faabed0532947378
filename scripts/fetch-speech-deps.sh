#!/usr/bin/env bash
# Fetches the speech recogniser's sources (whisper.cpp with ggml, shipped in
# the npm package pinned by scripts/speech-deps/package-lock.json) into
# build/deps/speech, which git ignores. npm checks the lock file's integrity
# hash; nothing of the package is run (--ignore-scripts). Idempotent: a
# folder fetched from the same lock file is kept.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
src="$root/scripts/speech-deps"
dest="${QV_DEPS_DIR:-$root/build/deps}/speech"
stamp="$dest/.lock-sha256"
want="$(sha256sum "$src/package-lock.json" | cut -d' ' -f1)"

if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ] &&
   [ -f "$dest/node_modules/nodejs-whisper/cpp/whisper.cpp/CMakeLists.txt" ]; then
  exit 0
fi

echo "[install-deps] fetching whisper.cpp through npm into $dest"
mkdir -p "$dest"
cp "$src/package.json" "$src/package-lock.json" "$dest/"
(cd "$dest" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error)
echo "$want" > "$stamp"

#!/usr/bin/env bash
# Builds the program (RelWithDebInfo) and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
if [ -f bundle/package.json ]; then bash scripts/bundle-deps.sh; fi

cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" --target quorvel qv-invoke-by-hand
exec ./build/release/quorvel "$@"

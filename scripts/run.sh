#!/usr/bin/env bash
# Builds the program (RelWithDebInfo) and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
# Paths below the checkout reach ccache relative to it, so another clone of
# the same sources (a CI run, a second work tree) reuses what was compiled.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}" CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"

bash scripts/install-deps.sh
if [ -f bundle/package.json ]; then bash scripts/bundle-deps.sh; fi

cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" --target quorvel qv-invoke-by-hand
exec ./build/release/quorvel "$@"

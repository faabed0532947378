#!/usr/bin/env bash
# Builds the test configuration (AddressSanitizer + UBSan) and runs every
# suite: the C++ suites through CTest, the backend bundle's node tests among
# them. The run gets its own X display, session bus and unlocked keyring.
# At the end it says how long each stage took, so a slow one shows.
set -euo pipefail
cd "$(dirname "$0")/.."
# Paths below the checkout reach ccache relative to it, so another clone of
# the same sources (a CI run, a second work tree) reuses what was compiled.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}" CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"

stages=()
stage=dependencies
stage_start=$SECONDS
stage_done() {
  stages+=("$(printf '%-13s %4d s' "$stage" $((SECONDS - stage_start)))")
  stage=$1
  stage_start=$SECONDS
}
report() {
  local rc=$?
  [ -n "$stage" ] && stage_done ""
  echo "[test.sh] stage times:"
  for s in "${stages[@]}"; do echo "[test.sh]   $s"; done
  echo "[test.sh]   total         $(printf '%4d' "$SECONDS") s (exit $rc)"
}
trap report EXIT

bash scripts/install-deps.sh
if [ -f bundle/package.json ]; then bash scripts/bundle-deps.sh; fi
stage_done build

cmake --preset test >/dev/null
cmake --build --preset test -j "$(nproc)"
stage_done tests

# Every suite is its own process; ctest spreads them over the cores, one
# more than there are, since many suites spend part of their time waiting
# on the programs and servers they start.
jobs=$(($(nproc) + 1))
xvfb-run -a -s "-screen 0 1920x1080x24" \
  dbus-run-session -- bash scripts/run-in-session.sh \
  ctest --preset test -j "$jobs" "$@"

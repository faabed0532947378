#!/usr/bin/env bash
# Builds the test configuration (AddressSanitizer + UBSan) and runs every
# suite: the C++ suites through CTest, the backend bundle's node tests among
# them. The run gets its own X display, session bus and unlocked keyring.
set -euo pipefail
cd "$(dirname "$0")/.."
# Paths below the checkout reach ccache relative to it, so another clone of
# the same sources (a CI run, a second work tree) reuses what was compiled.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}" CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"

bash scripts/install-deps.sh
if [ -f bundle/package.json ]; then bash scripts/bundle-deps.sh; fi

cmake --preset test >/dev/null
cmake --build --preset test -j "$(nproc)"

jobs=$(nproc)
# With ASan every suite is heavy; two cores share the work evenly this way.
exec xvfb-run -a -s "-screen 0 1920x1080x24" \
  dbus-run-session -- bash scripts/run-in-session.sh \
  ctest --preset test -j "$jobs" "$@"

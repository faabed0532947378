#!/usr/bin/env bash
# Installs the backend bundle's npm packages exactly as bundle/package-lock.json
# pins them. Idempotent: runs `npm ci` only when bundle/node_modules is missing,
# older than the lock file, or was built for another Node.js ABI (the SQLite
# module is native and compiles from source, 80-100 s).
set -euo pipefail
cd "$(dirname "$0")/.."

bundle=bundle
stamp="$bundle/node_modules/.qv-deps-stamp"

if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  echo "bundle-deps: node and npm are needed (scripts/install-deps.sh installs them)" >&2
  exit 1
fi

# The native module is tied to the runtime's ABI.
want="node-abi=$(node -p process.versions.modules)"

up_to_date() {
  [ -f "$stamp" ] &&
    [ ! "$bundle/package-lock.json" -nt "$stamp" ] &&
    [ ! "$bundle/package.json" -nt "$stamp" ] &&
    [ "$(cat "$stamp")" = "$want" ]
}

if up_to_date; then exit 0; fi

# test.sh and run.sh may start together; one install at a time.
mkdir -p build
exec 9>build/.bundle-deps.lock
flock 9
if up_to_date; then exit 0; fi

echo "bundle-deps: installing the bundle's packages (npm ci)" >&2
(cd "$bundle" && npm ci --no-audit --no-fund)
printf '%s' "$want" >"$stamp"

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

install_bundle() {
  if up_to_date; then return 0; fi

  # test.sh and run.sh may start together; one install at a time.
  mkdir -p build
  exec 9>build/.bundle-deps.lock
  flock 9
  if up_to_date; then return 0; fi

  # A finished install is kept per lock file and runtime ABI in the user's
  # cache, so another clone of the same sources (a CI run, a second work tree)
  # unpacks it instead of compiling the SQLite module again.
  cache_dir="${XDG_CACHE_HOME:-$HOME/.cache}/quorvel/bundle-deps"
  key="$(cat "$bundle/package-lock.json" "$bundle/package.json" | sha256sum | cut -d' ' -f1)-$(node -p process.versions.modules)"
  cached="$cache_dir/$key.tar"

  if [ -f "$cached" ]; then
    echo "bundle-deps: unpacking the bundle's packages from $cached" >&2
    rm -rf "$bundle/node_modules"
    if tar -xf "$cached" -C "$bundle" && printf '%s' "$want" >"$stamp" && up_to_date; then return 0; fi
    echo "bundle-deps: the cached packages are unusable; installing afresh" >&2
    rm -f "$cached"
  fi

  echo "bundle-deps: installing the bundle's packages (npm ci)" >&2
  (cd "$bundle" && npm ci --no-audit --no-fund)
  printf '%s' "$want" >"$stamp"
  mkdir -p "$cache_dir"
  tmp="$(mktemp "$cache_dir/.tmp.XXXXXX")"
  if tar -cf "$tmp" -C "$bundle" node_modules; then mv -f "$tmp" "$cached"; else rm -f "$tmp"; fi
}

install_bundle

# The page's third-party files (embedded at build time) and its test tooling:
# plain JavaScript, so a fresh `npm ci` takes seconds.
page=resources/page-deps
page_stamp="$page/node_modules/.qv-deps-stamp"
if [ ! -f "$page_stamp" ] || [ "$page/package-lock.json" -nt "$page_stamp" ]; then
  echo "bundle-deps: installing the page's packages (npm ci)" >&2
  (cd "$page" && npm ci --no-audit --no-fund)
  touch "$page_stamp"
fi

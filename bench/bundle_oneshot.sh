#!/bin/sh
# Start-up cost of a one-shot backend run against a bare `node -e 0`: runs
# each N times (default 20) in turn and prints both medians and their ratio.
# A one-shot run loads only its own operation's module, so this ratio stays
# flat as operations are added; it should stay within 1.6. Exits 1 above that.
#   bench/bundle_oneshot.sh [N] [OPERATION ARG...]
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
runs=${1:-20}
[ $# -gt 0 ] && shift
[ $# -gt 0 ] || set -- crm-tags-list ''
node=${NODE:-node}
box=$(mktemp -d)
trap 'rm -rf "$box"' EXIT
export HOME="$box" XDG_RUNTIME_DIR="$box"

# The store is made once beforehand; its first creation is not start-up cost.
"$node" "$here/bundle/index.js" "$@" >/dev/null

exec "$node" - "$runs" "$node" "$here/bundle/index.js" "$@" <<'JS'
const { spawnSync } = require('node:child_process');
const [runs, node, index, ...op] = process.argv.slice(2);
const time = (args) => {
  const t = process.hrtime.bigint();
  const r = spawnSync(node, args, { stdio: 'ignore' });
  if (r.status !== 0) throw new Error(`${args.join(' ')} exited ${r.status}`);
  return Number(process.hrtime.bigint() - t) / 1e6;
};
const median = (xs) => xs.sort((a, b) => a - b)[xs.length >> 1];
const bare = [];
const once = [];
for (let i = 0; i < Number(runs); i++) {
  bare.push(time(['-e', '0']));
  once.push(time([index, ...op]));
}
const ratio = median(once) / median(bare);
console.log(`node -e 0: ${median(bare).toFixed(1)} ms; ${op[0]}: ${median(once).toFixed(1)} ms; ratio ${ratio.toFixed(2)}`);
process.exitCode = ratio <= 1.6 ? 0 : 1;
JS

"""A page script run in the program's real window by qv-window-probe, with a
fresh profile and the bundle of this tree, for the benches that time the page."""
import contextlib
import json
import os
import subprocess
import sys
import tempfile
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent


@contextlib.contextmanager
def fresh_profile(prefix):
    """(box, env): a scratch folder holding `home`, and the program's environment there."""
    with tempfile.TemporaryDirectory(prefix=prefix) as box:
        box = Path(box)
        home = box / 'home'
        home.mkdir()
        env = dict(os.environ, HOME=str(home), XDG_DATA_HOME=str(home / '.local/share'),
                   XDG_CACHE_HOME=str(home / '.cache'), XDG_CONFIG_HOME=str(home / '.config'),
                   NO_AT_BRIDGE='1', DRAVIK_DEV='1', QV_ARTEFACT_DIR=str(box / 'screens'),
                   LSAN_OPTIONS=f"suppressions={REPO / 'tests/gui/lsan.supp'}")
        env.pop('DRAVIK_STARTUP_DIAGNOSTICS', None)
        yield box, env


def run_script(build, box, env, script_text, needed, timeout_s):
    """The objects the script printed, merged; None (with its output on
    standard error) when it failed or printed no `needed`."""
    probe = Path(build).resolve() / 'tests' / 'tools' / 'qv-window-probe'
    # The program takes the bundle from dist/bundle of the current folder in developer mode.
    tree = box / 'tree'
    (tree / 'dist').mkdir(parents=True)
    (tree / 'dist' / 'bundle').symlink_to(REPO / 'bundle')
    script = box / 'page.js'
    script.write_text(script_text)
    r = subprocess.run([str(probe), '--timeout', str(timeout_s), '--script', str(script)], env=env, cwd=tree,
                       capture_output=True, text=True)
    found = {}
    for line in r.stdout.splitlines():
        try:
            v = json.loads(line)
        except ValueError:
            continue
        if isinstance(v, dict):
            found.update(v)
    if r.returncode != 0 or needed not in found:
        sys.stderr.write(r.stdout[-4000:] + r.stderr[-4000:])
        return None
    return found

#!/usr/bin/env python3
"""No source of src/ includes a folder above its own on the ladder that the
README's Layout section lists (bottom to top, one numbered rung a line).

    python3 tests/layout/include_ladder.py [SOURCE_DIR]

The checker is tried on a small made-up tree first, so a checker that
stopped seeing anything cannot pass the real tree."""
import pathlib
import re
import sys
import tempfile
import unittest

RUNG = re.compile(r"^\d+\.\s+(.*)$")
INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]([^">]+)[">]')
SOURCES = {".hpp", ".cpp", ".h"}


def read_ladder(readme):
    """Folder name -> rung (0 at the bottom), from the numbered list that
    follows the ladder's paragraph in the Layout section."""
    text = readme.read_text(encoding="utf-8")
    layout = text.split("\n## Layout\n", 1)[1].split("\n## ", 1)[0]
    lines = layout[layout.index("The ladder of `src/`"):].splitlines()
    rungs = {}
    rung = 0
    for line in lines:
        m = RUNG.match(line)
        if not m:
            if rung:
                break  # the list has ended
            continue
        for name in re.findall(r"`([^`]+)`", m.group(1)):
            if name in rungs:
                raise ValueError(f"{name} stands on two rungs")
            rungs[name] = rung
        rung += 1
    if not rungs:
        raise ValueError("no ladder found in the Layout section")
    return rungs


def check(src, rungs):
    """The faults found: up-includes, same-rung includes of another folder,
    and folders of src/ missing from the ladder or named there but absent."""
    faults = []
    folders = sorted(p.name for p in src.iterdir() if p.is_dir())
    for name in folders:
        if name not in rungs:
            faults.append(f"src/{name}/ is on no rung of the ladder")
    for name in sorted(set(rungs) - set(folders)):
        faults.append(f"the ladder names {name}, which src/ does not have")
    for path in sorted(src.rglob("*")):
        if path.suffix not in SOURCES or not path.is_file():
            continue
        own = path.relative_to(src).parts[0]
        if own not in rungs:
            continue
        for number, line in enumerate(path.read_text(encoding="utf-8", errors="replace").splitlines(), 1):
            m = INCLUDE.match(line)
            if not m or "/" not in m.group(1):
                continue
            target = m.group(1).split("/", 1)[0]
            if target == own or target not in folders:
                continue
            if target not in rungs or rungs[target] >= rungs[own]:
                where = path.relative_to(src.parent)
                faults.append(f"{where}:{number}: {own} (rung {rungs[own] + 1}) includes "
                              f"{m.group(1)} ({target}, rung {rungs.get(target, -1) + 1})")
    return faults


class Ladder(unittest.TestCase):
    root = pathlib.Path(__file__).resolve().parents[2]

    def test_checker_on_a_made_up_tree(self):
        with tempfile.TemporaryDirectory() as tmp:
            base = pathlib.Path(tmp)
            (base / "README.md").write_text(
                "# x\n\n## Layout\n\nThe ladder of `src/`, bottom to top.\n\n"
                "1. `util`\n2. `low`, `side`\n3. `high`\n4. `gone`\n\n"
                "Not a rung:\n\n5. `late`\n\n## Next\n", encoding="utf-8")
            rungs = read_ladder(base / "README.md")
            self.assertEqual(rungs, {"util": 0, "low": 1, "side": 1, "high": 2, "gone": 3})
            files = {
                "util/a.hpp": '#include "util/b.hpp"\n#include <vector>\n',
                "low/a.cpp": '#include "util/a.hpp"\n  # include "high/a.hpp"\n',
                "low/b.hpp": '#include <side/a.hpp>\n',
                "side/a.hpp": '#include "low/nothing_here_counts.txt"\n',
                "high/a.hpp": '#include "low/a.hpp"\n#include "util/a.hpp"\n',
                "stray/a.cpp": "",
            }
            for name, text in files.items():
                (base / "src" / name).parent.mkdir(parents=True, exist_ok=True)
                (base / "src" / name).write_text(text, encoding="utf-8")
            faults = check(base / "src", rungs)
            self.assertEqual(faults, [
                "src/stray/ is on no rung of the ladder",
                "the ladder names gone, which src/ does not have",
                "src/low/a.cpp:2: low (rung 2) includes high/a.hpp (high, rung 3)",
                "src/low/b.hpp:1: low (rung 2) includes side/a.hpp (side, rung 2)",
                "src/side/a.hpp:1: side (rung 2) includes low/nothing_here_counts.txt (low, rung 2)",
            ])

    def test_every_include_of_src_goes_down_the_ladder(self):
        rungs = read_ladder(self.root / "README.md")
        self.assertEqual(rungs.get("util"), 0, "util stands at the bottom")
        self.assertEqual(max(rungs.values()), rungs.get("main"), "main stands at the top")
        self.assertEqual([n for n, r in rungs.items() if r == rungs["main"]], ["main"])
        self.assertEqual(check(self.root / "src", rungs), [])


if __name__ == "__main__":
    if len(sys.argv) > 1:
        Ladder.root = pathlib.Path(sys.argv.pop(1)).resolve()
    unittest.main(verbosity=2)

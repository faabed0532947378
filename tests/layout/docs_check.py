#!/usr/bin/env python3
"""The documentation cannot drift from the tree:

- every relative link of README.md and docs/*.md names a file that exists,
  and its #anchor a heading of that file;
- every page of docs/ is linked from README.md;
- every DRAVIK_* and QV_* variable the code reads (src/ and bundle/, tests
  left out) has a row in the table of docs/settings.md, and no name has two.

    python3 tests/layout/docs_check.py [SOURCE_DIR]

The checker is tried on a small made-up tree first, so a checker that
stopped seeing anything cannot pass the real tree."""
import pathlib
import re
import sys
import tempfile
import unittest

LINK = re.compile(r"\[[^\]]*\]\(([^)\s]+)\)")
HEADING = re.compile(r"^(#{1,6})\s+(.*?)\s*#*\s*$")
FENCE = re.compile(r"^\s*(```|~~~)")
# A variable named whole in a string literal, an attribute read
# (process.env.NAME, env.NAME) or a template with a part filled in.
NAME = r"(?:DRAVIK|QV)_[A-Z0-9][A-Z0-9_]*"
LITERAL = re.compile(r"([\"'])(" + NAME + r")\1")
ATTRIBUTE = re.compile(r"\benv\.(" + NAME + r")\b")
TEMPLATE = re.compile(r"`((?:DRAVIK|QV)_[A-Za-z0-9_${}.()\[\]'\- ]*)`")
# Error codes spelt like variables are not read from the environment.
NOT_A_READ = re.compile(r"\.code\s*(?:=|===|==)\s*['\"]|['\"]\s*(?:===|==)\s*\w+\.code")
CODE_FILES = {".cpp", ".hpp", ".h", ".c", ".js", ".mjs", ".cjs"}
DOC_NAME = re.compile(r"`((?:DRAVIK|QV)_[A-Z0-9_<>]+)`")


def slug(heading):
    """The anchor a heading gets: lower case, punctuation dropped, blanks as dashes."""
    text = re.sub(r"`|\*\*?|__?", "", heading).strip().lower()
    text = re.sub(r"[^\w\- ]", "", text)
    return text.replace(" ", "-")


def anchors(path):
    found = set()
    seen = {}
    fenced = False
    for line in path.read_text(encoding="utf-8").splitlines():
        if FENCE.match(line):
            fenced = not fenced
            continue
        m = None if fenced else HEADING.match(line)
        if not m:
            continue
        base = slug(m.group(2))
        n = seen.get(base, 0)
        seen[base] = n + 1
        found.add(base if n == 0 else f"{base}-{n}")
    return found


def pages(root):
    docs = root / "docs"
    return [root / "README.md"] + (sorted(docs.glob("*.md")) if docs.is_dir() else [])


def link_faults(root):
    faults = []
    cache = {}
    for page in pages(root):
        fenced = False
        for number, line in enumerate(page.read_text(encoding="utf-8").splitlines(), 1):
            if FENCE.match(line):
                fenced = not fenced
            if fenced:
                continue
            for target in LINK.findall(line):
                if re.match(r"^[a-z]+:", target):
                    continue  # http:, https:, mailto:
                file_part, _, anchor = target.partition("#")
                dest = (page.parent / file_part).resolve() if file_part else page
                where = f"{page.relative_to(root)}:{number}"
                if not dest.exists():
                    faults.append(f"{where}: the link {target} names {file_part}, which does not exist")
                    continue
                if anchor and dest.suffix == ".md":
                    if dest not in cache:
                        cache[dest] = anchors(dest)
                    if anchor not in cache[dest]:
                        faults.append(f"{where}: the link {target} names a heading "
                                      f"{dest.name} does not have")
    readme = (root / "README.md").read_text(encoding="utf-8")
    linked = {t.partition("#")[0] for t in LINK.findall(readme)}
    for page in pages(root)[1:]:
        if f"docs/{page.name}" not in linked:
            faults.append(f"docs/{page.name} is not linked from README.md")
    return faults


def code_variables(root):
    """Variable name (or pattern, `*` for a filled-in part) -> first place read."""
    found = {}
    for top in ("src", "bundle"):
        base = root / top
        if not base.is_dir():
            continue
        for path in sorted(base.rglob("*")):
            rel = path.relative_to(root)
            if path.suffix not in CODE_FILES or not path.is_file():
                continue
            if "node_modules" in rel.parts or rel.parts[:2] == ("bundle", "test"):
                continue
            text = path.read_text(encoding="utf-8", errors="replace")
            for number, line in enumerate(text.splitlines(), 1):
                if NOT_A_READ.search(line):
                    continue
                names = [m.group(2) for m in LITERAL.finditer(line)]
                names += ATTRIBUTE.findall(line)
                for m in TEMPLATE.finditer(line):
                    if "${" in m.group(1):
                        names.append(re.sub(r"\$\{[^}]*\}", "*", m.group(1)))
                for name in names:
                    found.setdefault(name, f"{rel}:{number}")
    return found


def documented_variables(settings):
    """Names in the first cell of the settings table's rows, and the faults
    of names given two rows."""
    rows = {}
    faults = []
    for number, line in enumerate(settings.read_text(encoding="utf-8").splitlines(), 1):
        if not line.startswith("|"):
            continue
        first = line.split("|")[1]
        for name in DOC_NAME.findall(first):
            key = re.sub(r"<[^>]+>", "*", name)
            if key in rows:
                faults.append(f"docs/settings.md:{number}: {name} has a row already "
                              f"(line {rows[key]})")
            rows.setdefault(key, number)
    return rows, faults


def covered(name, documented):
    if name in documented:
        return True
    for key in documented:
        if "*" in key and "*" not in name:
            if re.fullmatch(re.escape(key).replace(r"\*", "[A-Z0-9_]+"), name):
                return True
    return False


def variable_faults(root):
    settings = root / "docs" / "settings.md"
    if not settings.exists():
        return ["docs/settings.md does not exist"]
    documented, faults = documented_variables(settings)
    for name, where in sorted(code_variables(root).items()):
        if not covered(name, documented):
            shown = name.replace("*", "<...>")
            faults.append(f"{where}: {shown} is read by the code but has no row in docs/settings.md")
    return faults


def check(root):
    return link_faults(root) + variable_faults(root)


class Docs(unittest.TestCase):
    root = pathlib.Path(__file__).resolve().parents[2]

    def made_up_tree(self, base):
        (base / "docs").mkdir()
        (base / "src" / "mod").mkdir(parents=True)
        (base / "bundle" / "lib").mkdir(parents=True)
        (base / "bundle" / "test").mkdir()
        (base / "README.md").write_text(
            "# Tool\n\nSee [settings](docs/settings.md#the-table) and [use](docs/use.md).\n",
            encoding="utf-8")
        (base / "docs" / "use.md").write_text(
            "# Use\n\n## Start `here`, now\n\nBack to [the table](settings.md#the-table),\n"
            "[here](#start-here-now).\n", encoding="utf-8")
        (base / "docs" / "settings.md").write_text(
            "# Settings\n\n## The table\n\n| name | effect |\n|---|---|\n"
            "| `DRAVIK_PORT` | the port |\n| `QV_<PROVIDER>_BASE_URL` | an address |\n"
            "| `QV_CHILD_TOKEN`, `DRAVIK_DEV` | handed to children; developer mode |\n",
            encoding="utf-8")
        (base / "src" / "mod" / "a.cpp").write_text(
            '#define QV_TRY(x) x\nauto p = platform::get_env("DRAVIK_PORT");\n'
            'env_set(env, "QV_CHILD_TOKEN", t);\nconstexpr auto k = "DRAVIK_DEV";\n',
            encoding="utf-8")
        (base / "bundle" / "lib" / "b.js").write_text(
            "const u = process.env.QV_OLLAMA_BASE_URL;\n"
            "const v = `QV_${name.toUpperCase()}_BASE_URL`;\n"
            "err.code = 'QV_LOCAL_ADDRESS';\n", encoding="utf-8")
        (base / "bundle" / "test" / "c.test.js").write_text(
            "process.env.QV_ONLY_IN_TESTS = '1';\n", encoding="utf-8")

    def test_checker_on_a_made_up_tree(self):
        with tempfile.TemporaryDirectory() as tmp:
            base = pathlib.Path(tmp)
            self.made_up_tree(base)
            self.assertEqual(check(base), [])

            # A variable the code starts reading without a row.
            with open(base / "bundle" / "lib" / "b.js", "a", encoding="utf-8") as f:
                f.write("const w = env.DRAVIK_NEW_THING || '';\n")
            with open(base / "src" / "mod" / "a.cpp", "a", encoding="utf-8") as f:
                f.write('auto t = platform::get_env("QV_ANOTHER");\n')
            faults = check(base)
            self.assertEqual(len(faults), 2, faults)
            self.assertIn("bundle/lib/b.js:4: DRAVIK_NEW_THING is read by the code", faults[0])
            self.assertIn("src/mod/a.cpp:5: QV_ANOTHER is read by the code", faults[1])

            # A templated name needs a row with a placeholder.
            settings = base / "docs" / "settings.md"
            text = settings.read_text(encoding="utf-8")
            settings.write_text(text.replace("| `QV_<PROVIDER>_BASE_URL` | an address |\n", "")
                                + "| `DRAVIK_NEW_THING` | new |\n| `QV_ANOTHER` | another |\n"
                                + "| `DRAVIK_PORT` | twice |\n", encoding="utf-8")
            faults = check(base)
            self.assertEqual(len(faults), 3, faults)
            self.assertIn("DRAVIK_PORT has a row already (line 7)", faults[0])
            self.assertIn("QV_<...>_BASE_URL is read by the code", faults[1])
            self.assertIn("QV_OLLAMA_BASE_URL is read by the code", faults[2])

    def test_links_and_headings_on_a_made_up_tree(self):
        with tempfile.TemporaryDirectory() as tmp:
            base = pathlib.Path(tmp)
            self.made_up_tree(base)
            (base / "docs" / "use.md").write_text(
                "# Use\n\n```\n## not a heading\n```\n[a](settings.md#no-such-part) "
                "[b](gone.md) [c](#not-a-heading) [d](https://example.org/x.md)\n",
                encoding="utf-8")
            (base / "docs" / "orphan.md").write_text("# Orphan\n", encoding="utf-8")
            faults = link_faults(base)
            self.assertEqual(len(faults), 4, faults)
            self.assertIn("docs/use.md:6: the link settings.md#no-such-part names a heading", faults[0])
            self.assertIn("docs/use.md:6: the link gone.md names gone.md, which does not exist",
                          faults[1])
            self.assertIn("docs/use.md:6: the link #not-a-heading names a heading", faults[2])
            self.assertEqual("docs/orphan.md is not linked from README.md", faults[3])

    def test_slugs(self):
        for heading, want in [("Trying it", "trying-it"),
                              ("Tools, confirmation and the context", "tools-confirmation-and-the-context"),
                              ("`qv-invoke` by hand", "qv-invoke-by-hand"),
                              ("Wallets and exchange trading", "wallets-and-exchange-trading"),
                              ("Set-up on a fresh Debian 12 machine", "set-up-on-a-fresh-debian-12-machine")]:
            self.assertEqual(slug(heading), want)

    def test_the_tree(self):
        faults = check(self.root)
        self.assertEqual(faults, [], "\n" + "\n".join(faults))


if __name__ == "__main__":
    if len(sys.argv) > 1:
        Docs.root = pathlib.Path(sys.argv.pop(1)).resolve()
    unittest.main(verbosity=2)

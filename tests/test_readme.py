"""Every ```python block of README.md and of the user guide (docs/*.md) runs
as written, and what the pages show as output is what the code prints.

Conventions:
- The blocks of a page run in the page's order in one namespace of that page,
  as a reader pasting them into one interpreter session would: a later block
  may use the names of an earlier one on the same page (the front door's
  `prob`), never those of another page. Selecting a single block (`-k`) runs
  the blocks before it on its page first.
- A block that imports a module which is not installed (an optional extra such
  as dask) is skipped; such a block imports what it needs itself.
- A fragment that is not meant to run (a signature) is marked by the line
  `<!-- not run -->` right before its opening fence. It must still compile.
- A ```text block marked by `<!-- output -->` is what the Python block before
  it prints; one marked by `<!-- output of examples/NAME.py -->` is what that
  script prints. A last line "…" makes it the beginning of the output only.
"""
import ast
import contextlib
import importlib.util
import io
import pathlib
import re
import subprocess
import sys
import textwrap
import tomllib
from dataclasses import dataclass

import numpy as np
import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
PAGES = [ROOT / "README.md", *sorted((ROOT / "docs").glob("*.md"))]
NOT_RUN = "<!-- not run -->"
OUTPUT = re.compile(r"<!-- output(?: of (examples/[\w.]+\.py))? -->")
ELLIPSIS = "…"
# Fences may be indented, as inside a list item; the block loses that indentation.
FENCE = re.compile(r"^( *)```(python|text)[ \t]*\n(.*?)^\1```[ \t]*$", re.M | re.S)
ANY_FENCE = re.compile(r"^( *)```.*?^\1```[ \t]*$", re.M | re.S)
LINK = re.compile(r"\]\(([^)\s]+)\)")
# A requirement's name with its extras, without version bounds: "dask[array,distributed]".
REQUIREMENT = re.compile(r"[A-Za-z0-9][\w.-]*(?:\[[^]]*\])?")


@dataclass(frozen=True)
class Block:
    line: int  # of the opening fence
    source: str
    runs: bool


@dataclass(frozen=True)
class Shown:
    """Output that a page shows: of the page's Python block `block`, or of `script`."""
    line: int
    text: str
    block: int | None
    script: str | None


def page_name(page):
    return page.relative_to(ROOT).as_posix()


def parse(text):
    """The page's Python blocks, and the outputs it shows."""
    blocks, shown = [], []
    for match in FENCE.finditer(text):
        line = text.count("\n", 0, match.start()) + 1
        before = text[: match.start()].rstrip("\n").rsplit("\n", 1)[-1].strip()
        body = textwrap.dedent(match.group(3))
        if match.group(2) == "python":
            blocks.append(Block(line, body, before != NOT_RUN))
        elif marker := OUTPUT.fullmatch(before):
            script = marker.group(1)
            assert script or blocks, f"line {line}: an output marker with no Python block before it"
            shown.append(Shown(line, body, None if script else len(blocks) - 1, script))
    return blocks, shown


PARSED = {page: parse(page.read_text(encoding="utf-8")) for page in PAGES}
BLOCK_CASES = [(page, index) for page in PAGES for index in range(len(PARSED[page][0]))]
SHOWN_CASES = [(page, shown) for page in PAGES for shown in PARSED[page][1]]


def missing_modules(source):
    names = set()
    for node in ast.walk(ast.parse(source)):
        if isinstance(node, ast.Import):
            names.update(alias.name.split(".")[0] for alias in node.names)
        elif isinstance(node, ast.ImportFrom) and node.module and not node.level:
            names.add(node.module.split(".")[0])
    return sorted(name for name in names if importlib.util.find_spec(name) is None)


def unavailable(source):
    """Why `source` cannot run here, or None."""
    missing = missing_modules(source)
    return f"needs {', '.join(missing)}, not installed" if missing else None


class Session:
    """Runs the blocks of one page in order, each at most once, in one namespace."""

    def __init__(self, page):
        self.page = page
        self.blocks = PARSED[page][0]
        self.namespace = {"__name__": "readme"}
        self.outcomes = {}  # index -> None (ran), the reason it was skipped, or its exception
        self.printed = {}  # index -> what the block wrote to standard output

    def run(self, index):
        block = self.blocks[index]
        # Padded so that tracebacks show the page's own line numbers and lines.
        code = compile("\n" * block.line + block.source, str(self.page), "exec")
        if not block.runs:
            return None  # compiled, so still valid Python
        reason = unavailable(block.source)
        if reason:
            return reason
        # A block that sends reports to standard error behind the reader's back
        # fails; one that silences them on purpose installs its own hooks.
        reports = []
        hooks = sys.unraisablehook, sys.excepthook
        sys.unraisablehook = lambda unraisable: reports.append(repr(unraisable.exc_value))
        sys.excepthook = lambda kind, value, traceback: reports.append(repr(value))
        printed = io.StringIO()
        try:
            with contextlib.redirect_stdout(printed):
                exec(code, self.namespace)
        finally:
            sys.unraisablehook, sys.excepthook = hooks
            self.printed[index] = printed.getvalue()
        assert not reports, f"{len(reports)} reports on standard error, the first: {reports[0]}"
        return None

    def through(self, index):
        """The outcome of block `index`, running it and every block before it once."""
        # A block that failed fails its own test; the blocks after it still run
        # (without whatever it would have defined).
        for block in range(index + 1):
            if block not in self.outcomes:
                try:
                    self.outcomes[block] = self.run(block)
                except Exception as exc:
                    self.outcomes[block] = exc
        return self.outcomes[index]


@pytest.fixture(scope="module")
def sessions():
    # The blocks seed numpy's global generator; the rest of the suite gets it
    # back as it was.
    state = np.random.get_state()
    opened = {}
    yield lambda page: opened.setdefault(page, Session(page))
    np.random.set_state(state)


def assert_shows(shown, printed):
    """`printed` is the text the page shows, or begins with it when that ends in "…"."""
    expected = shown.text.rstrip("\n").split("\n")
    lines = printed.rstrip("\n").split("\n")
    if expected[-1].strip() == ELLIPSIS:
        expected = expected[:-1]
        lines = lines[: len(expected)]
    assert [line.rstrip() for line in lines] == [line.rstrip() for line in expected]


@pytest.mark.parametrize("page", PAGES, ids=page_name)
def test_every_fence_is_found(page):
    # A fence the pattern misses would silently drop its block from the suite,
    # and a marker on anything but an output fence would check nothing.
    text = page.read_text(encoding="utf-8")
    blocks, shown = PARSED[page]
    assert len(blocks) == len(re.findall(r"^ *```python", text, re.M))
    assert len(shown) == len(re.findall(rf"^ *{OUTPUT.pattern}[ \t]*$", text, re.M))


@pytest.mark.parametrize(("page", "index"), BLOCK_CASES,
                         ids=[f"{page_name(page)} line {PARSED[page][0][index].line}" for page, index in BLOCK_CASES])
def test_block_runs(sessions, page, index):
    outcome = sessions(page).through(index)
    if isinstance(outcome, Exception):
        raise outcome
    if outcome is not None:
        pytest.skip(outcome)


@pytest.mark.parametrize(("page", "shown"), SHOWN_CASES,
                         ids=[f"{page_name(page)} line {shown.line}" for page, shown in SHOWN_CASES])
def test_shown_output_is_printed(sessions, page, shown):
    if shown.script is not None:
        reason = unavailable((ROOT / shown.script).read_text(encoding="utf-8"))
        if reason:
            pytest.skip(reason)
        run = subprocess.run([sys.executable, str(ROOT / shown.script)], capture_output=True, text=True,
                             cwd=ROOT, timeout=300)
        assert run.returncode == 0, run.stderr
        assert run.stderr == ""
        assert_shows(shown, run.stdout)
        return
    session = sessions(page)
    outcome = session.through(shown.block)
    if isinstance(outcome, Exception):
        pytest.fail(f"the block at line {session.blocks[shown.block].line} fails: {outcome!r}")
    if outcome is not None:
        pytest.skip(outcome)
    assert_shows(shown, session.printed[shown.block])


@pytest.mark.parametrize(("printed", "text", "matches"), [
    ("a\nb\n", "a\nb\n", True),
    ("a\nb\nc\n", "a\nb\n…\n", True),
    ("a\nb\nc\n", "a\nb\n", False),    # more than shown, with no "…"
    ("a\nx\nc\n", "a\nb\n…\n", False),
    ("a\n", "a\nb\n…\n", False),        # less than the beginning shown
], ids=["all of it", "its beginning", "more than shown", "another line", "less than shown"])
def test_shown_output_comparison(printed, text, matches):
    shown = Shown(1, text, 0, None)
    if matches:
        assert_shows(shown, printed)
    else:
        with pytest.raises(AssertionError):
            assert_shows(shown, printed)


def heading_anchors(text):
    """The anchors that headings get: lower case, punctuation dropped, spaces as hyphens."""
    text = ANY_FENCE.sub("", text)
    return {re.sub(r"[^\w\- ]", "", heading.strip().lower()).replace(" ", "-")
            for heading in re.findall(r"^#+ (.+)$", text, re.M)}


@pytest.mark.parametrize("page", PAGES, ids=page_name)
def test_relative_links_reach_a_file_and_heading(page):
    broken = []
    for target in LINK.findall(ANY_FENCE.sub("", page.read_text(encoding="utf-8"))):
        if re.match(r"[a-z]+:", target):
            continue
        path, _, anchor = target.partition("#")
        linked = (page.parent / path).resolve() if path else page
        if not linked.exists():
            broken.append(target)
        elif anchor and anchor not in heading_anchors(linked.read_text(encoding="utf-8")):
            broken.append(target)
    assert not broken


def test_the_readme_links_every_page():
    readme = (ROOT / "README.md").read_text(encoding="utf-8")
    linked = {(ROOT / target.partition("#")[0]).resolve() for target in LINK.findall(readme)}
    assert [page_name(page) for page in PAGES[1:] if page not in linked] == []


def test_the_readme_lists_every_extra_with_its_packages():
    extras = tomllib.loads((ROOT / "pyproject.toml").read_text(encoding="utf-8"))["project"]["optional-dependencies"]
    listed = {}
    for name, packages in re.findall(r"^\| `([\w-]+)` \| ([^|]+) \|", (ROOT / "README.md").read_text(encoding="utf-8"),
                                     re.M):
        listed[name] = set(REQUIREMENT.findall(packages))
    wanted = {name: {REQUIREMENT.match(req).group(0) for req in reqs} for name, reqs in extras.items()}
    assert listed == wanted

"""Every ```python block of README.md runs as written.

Conventions:
- The blocks run in README order in one shared namespace, as a reader pasting
  them into one interpreter session would: a later block may use the names of
  an earlier one (the Quickstart's `prob`, `targets`, `perturbed`). Selecting a
  single block (`-k`) runs the blocks before it first.
- A block that imports a module which is not installed (an optional extra such
  as dask) is skipped; such a block imports what it needs itself.
- A fragment that is not meant to run (a signature) is marked by the line
  `<!-- not run -->` right before its opening fence. It must still compile.
"""
import ast
import importlib.util
import pathlib
import re
import sys
import textwrap

import numpy as np
import pytest

README = pathlib.Path(__file__).resolve().parent.parent / "README.md"
NOT_RUN = "<!-- not run -->"
# Fences may be indented, as inside a list item; the block loses that indentation.
FENCE = re.compile(r"^( *)```python[ \t]*\n(.*?)^\1```[ \t]*$", re.M | re.S)


def python_blocks(text):
    """(line of the opening fence, source, runs) for every ```python block."""
    blocks = []
    for match in FENCE.finditer(text):
        line = text.count("\n", 0, match.start()) + 1
        before = text[: match.start()].rstrip("\n").rsplit("\n", 1)[-1].strip()
        blocks.append((line, textwrap.dedent(match.group(2)), before != NOT_RUN))
    return blocks


BLOCKS = python_blocks(README.read_text(encoding="utf-8"))


def missing_modules(source):
    names = set()
    for node in ast.walk(ast.parse(source)):
        if isinstance(node, ast.Import):
            names.update(alias.name.split(".")[0] for alias in node.names)
        elif isinstance(node, ast.ImportFrom) and node.module and not node.level:
            names.add(node.module.split(".")[0])
    return sorted(name for name in names if importlib.util.find_spec(name) is None)


class Session:
    """Runs the blocks in order, each at most once, in one namespace."""

    def __init__(self):
        self.namespace = {"__name__": "readme"}
        self.outcomes = {}  # index -> None (ran), the reason it was skipped, or its exception

    def run(self, index):
        line, source, runs = BLOCKS[index]
        # Padded so that tracebacks show README.md's own line numbers and lines.
        code = compile("\n" * line + source, str(README), "exec")
        if not runs:
            return None  # compiled, so still valid Python
        missing = missing_modules(source)
        if missing:
            return f"needs {', '.join(missing)}, not installed"
        # A block that sends reports to standard error behind the reader's back
        # fails; one that silences them on purpose installs its own hooks.
        reports = []
        hooks = sys.unraisablehook, sys.excepthook
        sys.unraisablehook = lambda unraisable: reports.append(repr(unraisable.exc_value))
        sys.excepthook = lambda kind, value, traceback: reports.append(repr(value))
        try:
            exec(code, self.namespace)
        finally:
            sys.unraisablehook, sys.excepthook = hooks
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
def session():
    # The blocks seed numpy's global generator; the rest of the suite gets it
    # back as it was.
    state = np.random.get_state()
    yield Session()
    np.random.set_state(state)


def test_every_python_fence_is_found():
    # A fence the pattern misses would silently drop its block from the suite.
    text = README.read_text(encoding="utf-8")
    assert len(BLOCKS) == len(re.findall(r"^ *```python", text, re.M))


@pytest.mark.parametrize("index", range(len(BLOCKS)), ids=[f"line {line}" for line, _, _ in BLOCKS])
def test_block_runs(session, index):
    outcome = session.through(index)
    if isinstance(outcome, Exception):
        raise outcome
    if outcome is not None:
        pytest.skip(outcome)

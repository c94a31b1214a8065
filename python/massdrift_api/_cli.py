"""The command line: `massdrift perturb` and `massdrift divergence` on files, chunk by chunk.

Rows go through in chunks of `--chunk-rows`, so memory holds a few chunks
whatever the file's length. The draws' key is taken from `--rng` once and
each row draws by its number in the file, so a seed gives the same file for
every `--workers` and every chunk size: the file that `massdrift_api.perturb`
gives on the whole matrix with the same seed.
The output is written to a temporary file beside OUTPUT and renamed to it
only when every row is done: a failed run leaves OUTPUT as it was.
"""
from __future__ import annotations

import argparse
import itertools
import os
import re
import sys
import tempfile
import time
import warnings
from collections.abc import Iterator, Sequence
from pathlib import Path
from typing import Any, TextIO

import numpy as np

from . import __version__, _perturb
from ._divergence import divergence
from ._draws import draw_key, draws
from ._files import FileError, Source, file_format, float_texts, open_sink, open_source
from ._types import DIVERGENCES

# A chunk of float64 rows of about this many bytes, unless --chunk-rows says otherwise.
_CHUNK_BYTES = 4 << 20
_REFUSED = re.compile(r"(\d+) row\(s\) cannot reach their target")

_PERTURB_EXAMPLE = """\
example:
  massdrift perturb scores.parquet shifted.parquet --target 0.1 --columns cat,dog,bird --rng 7

  Moves each row of the columns cat, dog and bird of scores.parquet to the
  divergence 0.1 from itself; the other columns (an id, say) are written
  unchanged. The output is in the input's format (.npy, .csv or .parquet).
"""
_DIVERGENCE_EXAMPLE = """\
example:
  massdrift divergence scores.csv shifted.csv achieved.csv --columns cat,dog,bird

  Writes each row's divergence sum(p * ln(p / q)) of the columns cat, dog and
  bird of shifted.csv (q) from those of scores.csv (p), beside the other
  columns of scores.csv; without OUTPUT the values go to standard output,
  one per line.
"""


class _Failure(Exception):
    """A run that cannot go on; its message is printed after "massdrift: error: "."""


def _parser() -> argparse.ArgumentParser:
    raw = argparse.RawDescriptionHelpFormatter
    parser = argparse.ArgumentParser(
        prog="massdrift", description="Perturb probability distributions stored in files to prescribed\n"
        "divergences, or measure the divergences between two files.", formatter_class=raw,
        epilog="examples:\n  " + _PERTURB_EXAMPLE.splitlines()[1].strip() + "\n  "
        + _DIVERGENCE_EXAMPLE.splitlines()[1].strip() + "\n\n'massdrift COMMAND --help' tells more.")
    parser.add_argument("--version", action="version", version=f"massdrift {__version__}")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")

    perturb = commands.add_parser("perturb", help="perturb every row of a file to its target divergence",
                                  description="Perturb every row of INPUT to its target divergence and\n"
                                  "write OUTPUT in the same format.", epilog=_PERTURB_EXAMPLE, formatter_class=raw)
    perturb.add_argument("input", metavar="INPUT", type=Path, help="a .npy, .csv or .parquet file, one "
                         "distribution per row")
    perturb.add_argument("output", metavar="OUTPUT", type=Path, help="the file to write, of INPUT's format")
    goal = perturb.add_mutually_exclusive_group(required=True)
    goal.add_argument("--target", type=float, metavar="VALUE", help="one target divergence for every row")
    goal.add_argument("--target-column", metavar="NAME", help="the column of INPUT that holds each row's target")
    goal.add_argument("--targets", type=Path, metavar="FILE", help="a file of one column (or a one-dimensional "
                      ".npy) holding each row's target")
    perturb.add_argument("--divergence", choices=DIVERGENCES, default="kl", help="the divergence of the targets "
                         "(default: %(default)s)")
    perturb.add_argument("--split", choices=_perturb._SPLITS, default="dirichlet",
                         help="how a row's target is shared among its pairs (default: %(default)s)")
    perturb.add_argument("--pairs", choices=_perturb._PAIRS, default="uniform",
                         help="which columns exchange mass (default: %(default)s)")
    perturb.add_argument("--rng", type=_seed, metavar="SEED", help="a nonnegative int that fixes the draws "
                         "(default: fresh entropy, printed in the summary)")
    perturb.add_argument("--precision", choices=("double", "single"), default="double",
                         help="double reaches each target to 1e-9 of it; single hands the rows to the toolkit's "
                         "KLMassDriftConstruct (default: %(default)s)")
    perturb.add_argument("--on-unreachable", choices=("raise", "warn"), default="raise",
                         help="a row that cannot reach its target fails the run, or is named in a warning and "
                         "carries what it can (default: %(default)s)")
    perturb.add_argument("--workers", type=int, default=1, metavar="N",
                         help="threads for the row work; -1 for every CPU (default: %(default)s)")
    _common_options(perturb)

    measure = commands.add_parser("divergence", help="write each row's divergence between two files",
                                  description="Write each row's divergence of B from A.",
                                  epilog=_DIVERGENCE_EXAMPLE, formatter_class=raw)
    measure.add_argument("first", metavar="A", type=Path, help="the distributions p, one per row")
    measure.add_argument("second", metavar="B", type=Path, help="the distributions q, of A's format and shape")
    measure.add_argument("output", metavar="OUTPUT", type=Path, nargs="?",
                         help="the file to write, of A's format (default: standard output)")
    # --divergence as perturb names it.
    measure.add_argument("--kind", "--divergence", dest="kind", choices=DIVERGENCES, default="kl",
                         help="(default: %(default)s)")
    _common_options(measure)
    return parser


def _common_options(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--columns", metavar="A,B,...", help="the columns of a table that hold the distribution "
                        "(default: every column of numbers but the target's); the others are passed through")
    parser.add_argument("--chunk-rows", type=_positive, metavar="N", help="rows per chunk (default: about 4 MiB "
                        "of float64 rows); the result does not depend on it")
    parser.add_argument("--quiet", action="store_true", help="no progress bar and no summary")


def _seed(text: str) -> int:
    value = int(text)
    if value < 0:
        raise argparse.ArgumentTypeError(f"a seed is a nonnegative int, got {value}")
    return value


def _positive(text: str) -> int:
    value = int(text)
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be at least 1, got {value}")
    return value


class _Progress:
    """A bar on standard error: rows done, rows per second and the time left, redrawn a few times a second."""

    def __init__(self, stream: TextIO, total: int | None, shown: bool) -> None:
        self.stream, self.total, self.shown = stream, total, shown
        self.done, self.began, self.drawn = 0, time.monotonic(), 0.0

    def advance(self, rows: int) -> None:
        self.done += rows
        now = time.monotonic()
        if not self.shown or (self.drawn and now - self.drawn < 0.2):  # the first chunk is shown at once
            return
        self.drawn = now
        rate = self.done / max(now - self.began, 1e-9)
        line = f"{self.done:,} rows  {rate:,.0f} rows/s"
        if self.total:
            part = min(self.done / self.total, 1.0)
            left = max(self.total - self.done, 0) / rate if rate else 0.0
            bar = "#" * int(30 * part)
            line = f"[{bar:<30}] {100 * part:5.1f}%  {self.done:,}/{self.total:,} rows  {rate:,.0f} rows/s  " \
                   f"{_clock(left)} left"
        self.stream.write("\r" + line + "\x1b[K")
        self.stream.flush()

    def seconds(self) -> float:
        return time.monotonic() - self.began

    def close(self) -> None:
        if self.shown and self.drawn:
            self.stream.write("\r\x1b[K")
            self.stream.flush()


def _clock(seconds: float) -> str:
    minutes, secs = divmod(int(seconds + 0.5), 60)
    return f"{minutes // 60}:{minutes % 60:02d}:{secs:02d}"


class _Staged:
    """OUTPUT's content in a temporary file beside it, renamed to OUTPUT by `commit`."""

    def __init__(self, output: Path) -> None:
        if output.is_dir():
            raise FileError(f"{output}: is a directory")
        self.output = output
        try:
            handle, name = tempfile.mkstemp(dir=output.parent, prefix=f".{output.name}.", suffix=".part")
        except OSError as error:
            raise FileError(f"{output}: cannot be written: {error.strerror}") from None
        os.close(handle)
        self.path = Path(name)

    def commit(self) -> None:
        umask = os.umask(0)
        os.umask(umask)
        os.chmod(self.path, 0o666 & ~umask)  # mkstemp's file is the owner's only; OUTPUT is as any new file
        os.replace(self.path, self.output)

    def discard(self) -> None:
        try:
            self.path.unlink()
        except FileNotFoundError:
            pass


def _chunk_rows(asked: int | None, width: int) -> int:
    return asked if asked is not None else max(1, _CHUNK_BYTES // (8 * max(width, 1)))


def _columns(source: Source, asked: str | None, others: Sequence[str]) -> list[int]:
    """The indices of the distribution's columns in `source`: those named, or every column of numbers but
    `others` and an index that pandas stored."""
    if source.names is None:
        if asked is not None:
            raise FileError(f"{source.path}: --columns names columns of a table, and a .npy file has none")
        return list(range(source.width))
    if asked is None:
        skipped = set(others) | set(getattr(source, "index_columns", []))
        chosen = [k for k in source.numeric() if source.names[k] not in skipped]
        if not chosen:
            raise FileError(f"{source.path}: no column of numbers is left for the distribution; name its columns "
                            "with --columns")
        return chosen
    names = [name.strip() for name in asked.split(",")]
    missing = [name for name in names if name not in source.names]
    if missing:
        raise FileError(f"{source.path}: no column {', '.join(map(repr, missing))}; its columns are "
                        f"{', '.join(source.names)}")
    if len(set(names)) < len(names):
        raise FileError(f"--columns names a column twice: {asked}")
    clash = [name for name in names if name in others]
    if clash:
        raise FileError(f"--columns: the target column {clash[0]!r} cannot also be one of the distribution's")
    return [source.names.index(name) for name in names]


def _lockstep(sources: Sequence[Source], size: int, progress: _Progress) -> Iterator[tuple[int, list[Any]]]:
    """(first row, the chunks of `sources` from that row), over every row of all of them together."""
    start = 0
    for chunks in itertools.zip_longest(*(source.chunks(size) for source in sources)):
        lengths = {source.length(chunk) if chunk is not None else 0 for source, chunk in zip(sources, chunks)}
        if len(lengths) > 1:
            short = min(range(len(sources)), key=lambda k: 0 if chunks[k] is None else sources[k].length(chunks[k]))
            raise FileError(f"{sources[short].path} has fewer rows than {sources[0 if short else 1].path}")
        yield start, list(chunks)
        rows = lengths.pop()
        start += rows
        progress.advance(rows)


def _run(args: argparse.Namespace, stderr: TextIO) -> int:
    sources: list[Source] = []
    staged: _Staged | None = None
    progress: _Progress | None = None
    try:
        first = open_source(args.input if args.command == "perturb" else args.first)
        sources.append(first)
        second_path = args.targets if args.command == "perturb" else args.second
        if second_path is not None:
            sources.append(open_source(second_path))
        output: Path | None = args.output
        kind = file_format(first.path)
        if output is not None and file_format(output) != kind:
            raise FileError(f"{output}: the output is written in the input's format; give it the extension {kind}")
        if args.command == "perturb":
            others = [args.target_column] if args.target_column is not None else []
            if args.target_column is not None and (first.names is None or args.target_column not in first.names):
                raise FileError(f"{first.path}: no target column {args.target_column!r}" + (
                    "; a .npy file has no named columns: give --targets FILE" if first.names is None else
                    f"; its columns are {', '.join(first.names)}"))
        else:
            others = []
        columns = _columns(first, args.columns, others)
        size = _chunk_rows(args.chunk_rows, len(columns))
        shown = not args.quiet and stderr.isatty()
        progress = _Progress(stderr, first.estimate_rows() if shown else None, shown)
        if output is not None:
            staged = _Staged(output)
        if args.command == "perturb":
            summary = _perturb_file(args, sources, columns, size, staged, progress, stderr)
        else:
            summary = _divergence_file(args, sources, columns, size, staged, progress)
        if staged is not None:
            staged.commit()
            staged = None
        progress.close()
        if not args.quiet:
            stderr.write(f"massdrift: {summary}\n")
        return 0
    except (FileError, _Failure) as error:
        if progress is not None:
            progress.close()
        stderr.write(f"massdrift: error: {error}\n")
        return 1
    except KeyboardInterrupt:
        if progress is not None:
            progress.close()
        stderr.write("massdrift: interrupted\n")
        return 130
    except BrokenPipeError:
        # Standard output closed early (`| head`): no traceback, and none either when Python flushes it at exit.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 1
    except OSError as error:  # a full disk, a file that went away while it was read
        if progress is not None:
            progress.close()
        stderr.write(f"massdrift: error: {error}\n")
        return 1
    finally:
        if staged is not None:
            staged.discard()
        for source in sources:
            source.close()


def _hint(source: Source, columns: list[int], asked: str | None) -> str:
    """For a table whose distribution's columns were not named: which were taken."""
    if asked is not None or source.names is None:
        return ""
    return f" (the distribution was taken from the columns {', '.join(source.names[k] for k in columns)}: " \
           "name its columns with --columns)"


def _perturb_file(args: argparse.Namespace, sources: list[Source], columns: list[int], size: int,
                  staged: _Staged | None, progress: _Progress, stderr: TextIO) -> str:
    source = sources[0]
    assert staged is not None
    if len(sources) > 1 and sources[1].width != 1:
        raise FileError(f"{sources[1].path}: --targets needs one value per row, a file of one column; it has "
                        f"{sources[1].width}")
    target_at = source.names.index(args.target_column) if args.target_column is not None and source.names else None
    names = list(source.names or [])
    layout = list(range(source.width))
    for j, k in enumerate(columns):
        layout[k] = ~j
    sink = open_sink(staged.path, file_format(source.path), source, names, layout,
                     (source.rows or 0, len(columns)))
    entropy = args.rng if args.rng is not None else np.random.SeedSequence().entropy
    generator = np.random.default_rng(entropy)
    # One key for the whole file, taken as the front door takes it: rows draw by their number in the file.
    key = draw_key(generator) if draws(args.split, args.pairs) else (0, 0)
    refused = 0
    try:
        for start, chunks in _lockstep(sources, size, progress):
            try:
                prob = source.floats(chunks[0], columns, start)
                if target_at is not None:
                    target: Any = source.floats(chunks[0], [target_at], start)[:, 0]
                elif len(chunks) > 1:
                    target = sources[1].floats(chunks[1], [0], start)[:, 0]
                else:
                    target = args.target
            except FileError as error:
                raise FileError(f"{error}{_hint(source, columns, args.columns)}") from None
            with warnings.catch_warnings(record=True) as caught:
                warnings.simplefilter("always")
                try:
                    out = _perturb.run(prob, target, args.split, args.pairs, None, args.precision, args.on_unreachable,
                                       first_row=start, workers=args.workers, key=key,
                                       divergence=args.divergence)
                except (ValueError, TypeError) as error:
                    raise _Failure(f"{source.path}: {error}{_hint(source, columns, args.columns)}") from None
            for warning in caught:
                found = _REFUSED.match(str(warning.message))
                refused += int(found.group(1)) if found else 0
                progress.close()
                stderr.write(f"massdrift: warning: {source.path}: {warning.message}\n")
            sink.write(chunks[0], out)
    finally:
        sink.close()
    seconds = progress.seconds()
    rerun = "" if args.rng is not None else f"; --rng {entropy} repeats it"
    return (f"perturbed {progress.done:,} rows of {source.path} in {seconds:.2f} s "
            f"({progress.done / max(seconds, 1e-9):,.0f} rows/s), {refused:,} refused; wrote {staged.output}{rerun}")


def _divergence_file(args: argparse.Namespace, sources: list[Source], columns: list[int], size: int,
                     staged: _Staged | None, progress: _Progress) -> str:
    first, second = sources
    if file_format(second.path) != file_format(first.path):
        raise FileError(f"{second.path}: B must be of A's format, {file_format(first.path)}")
    if first.names is None:
        if second.width != first.width:
            raise FileError(f"{second.path} has {second.width} columns, {first.path} {first.width}")
        other = columns
    else:
        wanted = [first.names[k] for k in columns]
        missing = [name for name in wanted if name not in (second.names or [])]
        if missing:
            raise FileError(f"{second.path}: no column {', '.join(map(repr, missing))}, which A has")
        other = [(second.names or []).index(name) for name in wanted]
    sink = None
    if staged is not None:
        kept = [k for k in range(len(first.names or [])) if k not in columns]
        names = [(first.names or [])[k] for k in kept] + ["divergence"]
        sink = open_sink(staged.path, file_format(first.path), first, names, [*kept, ~0], (first.rows or 0,))
    try:
        for start, (a, b) in _lockstep(sources, size, progress):
            try:
                p, q = first.floats(a, columns, start), second.floats(b, other, start)
            except FileError as error:
                raise FileError(f"{error}{_hint(first, columns, args.columns)}") from None
            try:
                values = np.asarray(divergence(p, q, kind=args.kind), np.float64).reshape(-1, 1)
            except (ValueError, TypeError) as error:
                raise _Failure(f"{first.path}, rows {start} to {start + len(p) - 1}: {error}"
                               f"{_hint(first, columns, args.columns)}") from None
            if sink is not None:
                sink.write(a, values)
            else:
                sys.stdout.write("".join(text + "\n" for text, in float_texts(values)))
    finally:
        if sink is not None:
            sink.close()
    seconds = progress.seconds()
    where = f"wrote {staged.output}" if staged is not None else "wrote them to standard output"
    return (f"measured {progress.done:,} rows of {first.path} and {second.path} in {seconds:.2f} s "
            f"({progress.done / max(seconds, 1e-9):,.0f} rows/s); {where}")


def main(argv: Sequence[str] | None = None) -> int:
    """The console script `massdrift` (and `python -m massdrift_api`): 0 on success, 1 when a run fails
    (with a message on standard error and OUTPUT untouched), 2 for a wrong command line."""
    args = _parser().parse_args(argv)
    return _run(args, sys.stderr)

"""Row chunks of .npy, .csv and .parquet files, read and written with bounded memory.

A `Source` hands out its rows in chunks of exactly the asked size (the last
one shorter), whatever the file's own blocks (a Parquet file's row groups);
a `Sink` writes chunks in order. A `.npy` file is mapped, and the pages of
each chunk are released once it has passed, so that the process holds about
one chunk of it at a time; `.csv` is read and written line by line with the
standard library, its other columns passed through as the text they are;
`.parquet` needs pyarrow (the extra `files`), read through a buffer of
1 MiB rather than pre-buffered whole row groups.

A layout says what an output row holds: an int k >= 0 copies column k of the
input row, a negative int ~j takes column j of the values computed for it.
"""
from __future__ import annotations

import csv
import importlib
import itertools
import json
import mmap
import os
from collections.abc import Callable, Iterator, Sequence
from pathlib import Path
from typing import Any, TextIO, cast

import numpy as np

from . import _compiled
from ._types import Float64Array

FORMATS = (".npy", ".csv", ".parquet")


class FileError(Exception):
    """A file that cannot be read or written as asked; the message says which and why."""


def file_format(path: Path) -> str:
    suffix = path.suffix.lower()
    if suffix not in FORMATS:
        raise FileError(f"{path}: the format is told by the extension, one of {', '.join(FORMATS)}; "
                        f"got {suffix or 'none'!r}")
    return suffix


def _pyarrow() -> tuple[Any, Any]:
    try:
        return importlib.import_module("pyarrow"), importlib.import_module("pyarrow.parquet")
    except ImportError:
        raise FileError(".parquet files need pyarrow: pip install 'massdrift[files]'") from None


class _Mapped:
    """A .npy file's array on a mapping of our own, so that the pages of rows already done can be handed back
    (a chunk read from a plain `np.load(mmap_mode=...)` array stays resident, and the process would grow to
    the file's size)."""

    def __init__(self, path: Path, writable: bool) -> None:
        try:
            header = np.load(path, mmap_mode="r+" if writable else "r")
        except (ValueError, OSError, EOFError) as error:
            raise FileError(f"{path}: not a .npy file that can be mapped ({error})") from None
        self.shape: tuple[int, ...] = header.shape
        self.dtype = header.dtype
        self.fortran = header.ndim > 1 and header.flags.f_contiguous and not header.flags.c_contiguous
        offset = header.offset
        del header
        self.writable = writable
        with open(path, "r+b" if writable else "rb") as file:
            size = os.fstat(file.fileno()).st_size
            # An empty array maps nothing: mmap refuses a mapping of length 0 past the header.
            self.map = mmap.mmap(file.fileno(), 0, access=mmap.ACCESS_WRITE if writable else mmap.ACCESS_READ) \
                if size > offset else None
        self.offset = offset
        self.array: np.ndarray[Any, Any] = (
            np.ndarray(self.shape, self.dtype, buffer=self.map, offset=offset, order="F" if self.fortran else "C")
            if self.map is not None else np.empty(self.shape, self.dtype))

    def release(self, start: int, stop: int) -> None:
        """Hands back the whole pages of rows [start, stop), writing them out first when they were written."""
        if self.map is None or stop <= start:
            return
        item = self.dtype.itemsize
        if self.fortran:  # each column is a run of its own
            rows = self.shape[0]
            runs = [(self.offset + (column * rows + start) * item, self.offset + (column * rows + stop) * item)
                    for column in range(self.shape[1])]
        else:
            width = int(np.prod(self.shape[1:], dtype=np.int64)) * item
            runs = [(self.offset + start * width, self.offset + stop * width)]
        page = mmap.PAGESIZE
        for low, high in runs:
            low, high = low - low % page, high - high % page
            if high > low:
                if self.writable:
                    self.map.flush(low, high - low)
                if hasattr(mmap, "MADV_DONTNEED"):  # not on every platform: there the pages stay
                    self.map.madvise(mmap.MADV_DONTNEED, low, high - low)

    def close(self) -> None:
        if self.map is not None:
            if self.writable:
                self.map.flush()
            del self.array
            try:
                self.map.close()
            except BufferError:  # a chunk still referenced (a traceback's frame): the collector closes it
                pass


class Source:
    """A file's rows, chunk by chunk. `names` are the columns of a table (None for .npy), `width` their
    count, `rows` the number of rows when the file tells it (None for .csv)."""

    path: Path
    names: list[str] | None
    width: int
    rows: int | None

    def chunks(self, size: int) -> Iterator[Any]:
        raise NotImplementedError

    def length(self, chunk: Any) -> int:
        raise NotImplementedError

    def floats(self, chunk: Any, columns: Sequence[int], start: int) -> Float64Array:
        """The chunk's `columns` as float64 (rows x columns); `start` is the chunk's first row, for messages."""
        raise NotImplementedError

    def estimate_rows(self) -> int | None:
        return self.rows

    def numeric(self) -> list[int]:
        """The columns that hold numbers, those a distribution can be taken from by default."""
        return list(range(self.width))

    def close(self) -> None:
        pass


class NpySource(Source):
    def __init__(self, path: Path) -> None:
        self.path, self.names = path, None
        self.mapped = _Mapped(path, writable=False)
        shape, kind = self.mapped.shape, self.mapped.dtype.kind
        if len(shape) not in (1, 2) or kind not in "iuf":
            self.close()
            raise FileError(f"{path}: a .npy file of real numbers with one or two dimensions is needed, got "
                            f"{len(shape)} dimension(s) of dtype {self.mapped.dtype}")
        self.rows = shape[0]
        self.width = shape[1] if len(shape) == 2 else 1

    def chunks(self, size: int) -> Iterator[Any]:
        array = self.mapped.array
        for start in range(0, self.rows or 0, size):
            stop = min(start + size, array.shape[0])
            # A copy, so that the mapped pages can go at once.
            yield np.array(array[start:stop], np.float64).reshape(stop - start, self.width)
            self.mapped.release(start, stop)

    def length(self, chunk: Any) -> int:
        return len(chunk)

    def floats(self, chunk: Any, columns: Sequence[int], start: int) -> Float64Array:
        values: Float64Array = chunk if len(columns) == self.width else chunk[:, list(columns)]
        return values

    def close(self) -> None:
        self.mapped.close()


class CsvSource(Source):
    def __init__(self, path: Path) -> None:
        self.path, self.rows = path, None
        try:
            self.file: TextIO = open(path, newline="", encoding="utf-8")
        except OSError as error:
            raise FileError(f"{path}: cannot be read: {error.strerror}") from None
        self.reader = csv.reader(self.file)
        try:
            self.names = next(self.reader)
            # The first row, read ahead to tell the columns of numbers; chunks() starts with it.
            self.first = next((row for row in self.reader if row), None)
        except StopIteration:
            self.close()
            raise FileError(f"{path}: empty; a .csv file needs a header line naming its columns") from None
        except (csv.Error, UnicodeDecodeError) as error:
            self.close()
            raise FileError(f"{path}: not a readable .csv file: {error}") from None
        self.width = len(self.names)

    def numeric(self) -> list[int]:
        def number(text: str) -> bool:
            # Digits after a leading 0 (007, 00012) are an id's, never a probability's.
            unsigned = text.strip().lstrip("+-")
            if len(unsigned) > 1 and unsigned[0] == "0" and unsigned[1].isdigit():
                return False
            try:
                float(text)
            except ValueError:
                return False
            return True

        if self.first is None or len(self.first) != self.width:
            return list(range(self.width))  # nothing to tell by, or a row that chunks() refuses
        return [k for k, text in enumerate(self.first) if number(text)]

    def estimate_rows(self) -> int | None:
        # Lines after the header: a quoted cell holding a line break makes this an estimate, for progress only.
        with open(self.path, "rb") as file:
            lines = sum(block.count(b"\n") for block in iter(lambda: file.read(1 << 24), b""))
        return max(lines - 1, 0)

    def chunks(self, size: int) -> Iterator[Any]:
        assert self.names is not None
        rows = itertools.chain([self.first] if self.first is not None else [], self.reader)
        while True:
            try:
                chunk = [row for row in itertools.islice(rows, size) if row]
                while len(chunk) < size:  # blank lines were skipped: top the chunk up
                    more = [row for row in itertools.islice(rows, size - len(chunk)) if row]
                    if not more:
                        break
                    chunk += more
            except (csv.Error, UnicodeDecodeError) as error:
                raise FileError(f"{self.path}, line {self.reader.line_num}: {error}") from None
            if not chunk:
                return
            for row in chunk:
                if len(row) != self.width:
                    raise FileError(f"{self.path}: a row has {len(row)} fields where the header names "
                                    f"{self.width}: {','.join(row)[:80]!r}")
            yield chunk

    def length(self, chunk: Any) -> int:
        return len(chunk)

    def floats(self, chunk: Any, columns: Sequence[int], start: int) -> Float64Array:
        # Plain decimals by the compiled core (the same doubles as float() gives); anything else by numpy.
        if _compiled._core is not None:
            out = np.empty((len(chunk), len(columns)))
            if _compiled._core.parse_floats(chunk, np.asarray(columns, np.int64), out):
                return out
        try:
            return np.array([[row[k] for k in columns] for row in chunk], np.float64).reshape(len(chunk), len(columns))
        except ValueError:
            pass
        assert self.names is not None
        for r, row in enumerate(chunk):
            for k in columns:
                try:
                    float(row[k])
                except ValueError:
                    raise FileError(f"{self.path}: row {start + r}, column {self.names[k]!r} holds {row[k]!r}, "
                                    "not a number") from None
        raise AssertionError("unreachable")  # pragma: no cover

    def close(self) -> None:
        self.file.close()


class ParquetSource(Source):
    def __init__(self, path: Path) -> None:
        self.pa, pq = _pyarrow()
        self.path = path
        try:
            # Without pre-buffering: pyarrow would keep every row group's bytes read so far until the end.
            self.file = pq.ParquetFile(path, pre_buffer=False, buffer_size=1 << 20)
        except (OSError, self.pa.ArrowException) as error:
            raise FileError(f"{path}: not a readable .parquet file: {error}") from None
        self.schema = self.file.schema_arrow
        self.names = list(self.schema.names)
        self.width = len(self.names)
        self.rows = int(self.file.metadata.num_rows)
        # pandas keeps an index as columns of its own: passed through, never a distribution's.
        self.index_columns = [name for name in (self.schema.pandas_metadata or {}).get("index_columns", [])
                              if isinstance(name, str)]

    def numeric(self) -> list[int]:
        types = self.pa.types
        return [k for k, field in enumerate(self.schema) if types.is_integer(field.type) or types.is_floating(field.type)]

    def chunks(self, size: int) -> Iterator[Any]:
        pending, count = [], 0
        # One thread: pyarrow's decoding threads would hold more than a chunk at a time.
        for batch in self.file.iter_batches(batch_size=size, use_threads=False):
            pending.append(batch)
            count += batch.num_rows
            while count >= size:
                table = self.pa.Table.from_batches(pending, schema=self.schema)
                yield table.slice(0, size)
                rest = table.slice(size)
                # Empty slices too would keep whole row groups alive.
                pending, count = [batch for batch in rest.to_batches() if batch.num_rows], rest.num_rows
        if count:
            yield self.pa.Table.from_batches(pending, schema=self.schema)

    def length(self, chunk: Any) -> int:
        rows: int = chunk.num_rows
        return rows

    def floats(self, chunk: Any, columns: Sequence[int], start: int) -> Float64Array:
        values = np.empty((chunk.num_rows, len(columns)))
        names = self.names or []
        for j, k in enumerate(columns):
            column = chunk.column(k)
            kind = column.type
            if not (self.pa.types.is_integer(kind) or self.pa.types.is_floating(kind)):
                raise FileError(f"{self.path}: column {names[k]!r} holds {kind} values, not numbers")
            if column.null_count:
                row = int(np.flatnonzero(column.is_null().to_numpy(zero_copy_only=False))[0])
                raise FileError(f"{self.path}: row {start + row}, column {names[k]!r} is empty")
            values[:, j] = column.to_numpy()
        return values


def open_source(path: Path) -> Source:
    kind = file_format(path)
    if not path.is_file():
        raise FileError(f"{path}: no such file")
    if kind == ".npy":
        return NpySource(path)
    if kind == ".csv":
        return CsvSource(path)
    return ParquetSource(path)


class Sink:
    def write(self, chunk: Any, values: Float64Array) -> None:
        raise NotImplementedError

    def close(self) -> None:
        raise NotImplementedError


# Typed here: older numpy's stubs leave it untyped.
_open_memmap = cast(Callable[..., "np.memmap[Any, Any]"], np.lib.format.open_memmap)


class NpySink(Sink):
    """A float64 .npy file of `shape`, laid out by `np.lib.format.open_memmap` and filled chunk by chunk."""

    def __init__(self, path: Path, shape: tuple[int, ...]) -> None:
        _open_memmap(path, mode="w+", dtype=np.float64, shape=shape).flush()
        self.mapped = _Mapped(path, writable=True)
        self.done = 0

    def write(self, chunk: Any, values: Float64Array) -> None:
        stop = self.done + len(values)
        self.mapped.array[self.done:stop] = values.reshape(self.mapped.array[self.done:stop].shape)
        self.mapped.release(self.done, stop)
        self.done = stop

    def close(self) -> None:
        self.mapped.close()


def float_texts(values: Float64Array) -> list[list[str]]:
    """The rows of `values` with each element as repr writes it (the compiled core's formatter is the same
    text, three times as fast)."""
    if _compiled._core is not None:
        texts: list[list[str]] = _compiled._core.float_texts(_compiled._aligned(values))
        return texts
    return [[repr(value) for value in row] for row in values.tolist()]


class CsvSink(Sink):
    def __init__(self, path: Path, names: list[str], layout: list[int]) -> None:
        self.file = open(path, "w", newline="", encoding="utf-8")
        self.writer = csv.writer(self.file, lineterminator="\n")
        self.writer.writerow(names)
        self.layout = layout

    def write(self, chunk: Any, values: Float64Array) -> None:
        # Floats as repr writes them: the shortest text that reads back to the same double.
        layout = self.layout
        self.writer.writerows([row[s] if s >= 0 else new[~s] for s in layout]
                              for row, new in zip(chunk, float_texts(values)))

    def close(self) -> None:
        self.file.close()


class ParquetSink(Sink):
    def __init__(self, path: Path, source: ParquetSource, names: list[str], layout: list[int]) -> None:
        pa, pq = _pyarrow()
        self.pa, self.layout = pa, layout
        fields = [source.schema.field(s) if s >= 0 else pa.field(name, pa.float64())
                  for name, s in zip(names, layout)]
        self.schema = pa.schema(fields, metadata=_pandas_metadata(source.schema, fields))
        self.writer = pq.ParquetWriter(path, self.schema)

    def write(self, chunk: Any, values: Float64Array) -> None:
        arrays = [chunk.column(s) if s >= 0 else self.pa.array(values[:, ~s]) for s in self.layout]
        self.writer.write_table(self.pa.Table.from_arrays(arrays, schema=self.schema))

    def close(self) -> None:
        self.writer.close()


def _pandas_metadata(schema: Any, fields: list[Any]) -> dict[bytes, bytes] | None:
    """The input's metadata, with pandas' description of the frame (its index, its columns) made to
    describe the output's columns, so that pandas reads the output with the input's index."""
    metadata = dict(schema.metadata or {})
    frame = schema.pandas_metadata
    if frame is None:
        return metadata or None
    described = {column.get("field_name"): column for column in frame.get("columns", [])}
    columns = []
    for field in fields:
        column = dict(described.get(field.name) or {"name": field.name, "field_name": field.name, "metadata": None})
        if str(field.type) == "double":  # a computed column, or a distribution's now in float64
            column.update(pandas_type="float64", numpy_type="float64")
        columns.append(column)
    frame["columns"] = columns
    metadata[b"pandas"] = json.dumps(frame).encode()
    return metadata


def open_sink(path: Path, kind: str, source: Source, names: list[str], layout: list[int],
              shape: tuple[int, ...]) -> Sink:
    """A sink at `path` for the rows of `source`: a .npy of `shape`, or a table of columns `names` laid out
    by `layout`."""
    if kind == ".npy":
        return NpySink(path, shape)
    if kind == ".csv":
        return CsvSink(path, names, layout)
    assert isinstance(source, ParquetSource)
    return ParquetSink(path, source, names, layout)

"""Writing records: AIRR TSV (plain or gzip), Parquet, and the failures file.

Every file is written under a temporary name beside its final one and renamed
into place only once complete, so an interrupted run (Ctrl-C, a killed worker,
a full disk) never leaves a half file under the final name. A run holds a lock
on each of its temporary files while it lives, so the next run writing the same
name can tell the ones a killed run left, and removes them. Rows are rendered
where they are made (in the worker for parallel runs): a TSV chunk becomes one
`str`, a Parquet chunk one Arrow record batch.
"""

from __future__ import annotations

import contextlib
import gzip
import os
import re
import stat
import sys
import tempfile
import time
import types
from collections.abc import Sequence
from dataclasses import dataclass
from typing import IO, Any, Protocol

import _markup

from .records import FALSE_TEXT, TRUE_TEXT

_gzip: types.ModuleType
try:  # ISA-L's deflate: a third of zlib's level-1 time, at a slightly better ratio
    from isal import igzip as _gzip

    # level 2: measured on reads' AIRR rows, 2 % larger files than its best (3) in 70 % of
    # the time
    GZIP_LEVEL = 2
except ImportError:  # a platform the package has no build for
    _gzip = gzip
    GZIP_LEVEL = 6

FAILURE_COLUMNS = ("line", "sequence_id", "reason")


class OutputError(Exception):
    """An output that cannot be written; nothing is left under its final name."""


# The output formats, by the end of the output's name.
FORMATS = {".tsv": "tsv", ".tsv.gz": "tsv.gz", ".parquet": "parquet"}


def output_format(path: str) -> str:
    """'tsv', 'tsv.gz' or 'parquet', by the output's name; ValueError for any other name.

    Standard output ('-') and a target that exists and is not a regular file (/dev/null,
    a named pipe) take plain TSV, whatever their name.
    """
    if path == "-" or (os.path.exists(path) and not os.path.isfile(path)):
        return "tsv"
    lower = path.lower()
    for suffix, fmt in sorted(FORMATS.items(), key=lambda kv: -len(kv[0])):
        if lower.endswith(suffix):
            return fmt
    raise ValueError(
        f"{path}: the output's name must end in {', '.join(FORMATS)} (it decides the format)"
    )


def default_failures_path(output: str) -> str:
    """The failures file beside an output: out.tsv.gz -> out.failures.tsv."""
    if output == "-":
        return "velm-markup.failures.tsv"
    head, tail = os.path.split(output)
    stem = tail
    for suffix in (".gz", ".tsv", ".parquet", ".txt"):
        if stem.lower().endswith(suffix):
            stem = stem[: -len(suffix)]
    return os.path.join(head, (stem or tail) + ".failures.tsv")


class AtomicFile:
    """A binary file written under a temporary name and renamed into place on commit.

    A target that exists and is not a regular file (/dev/null, a named pipe, a
    terminal) is written directly: renaming over it would replace the device.
    """

    def __init__(self, path: str) -> None:
        self.path = path
        self.tmp: str | None = None
        self.placed = False
        try:
            if os.path.exists(path) and not os.path.isfile(path):
                self.fh: IO[bytes] = open(path, "wb")  # noqa: SIM115
                return
            folder = os.path.dirname(os.path.abspath(path))
            remove_stale_parts(folder, os.path.basename(path))
            fd, self.tmp = tempfile.mkstemp(
                prefix=f".{os.path.basename(path)}.", suffix=".part", dir=folder
            )
        except OSError as exc:
            raise OutputError(f"{path}: cannot create: {exc.strerror or exc}") from None
        _lock(fd)  # held until the file is closed: while this run lives
        self.fh = os.fdopen(fd, "wb")

    def commit(self) -> None:
        self.prepare()
        self.place()

    def prepare(self) -> None:
        """Everything but the rename: the data on disk, the file closed (where a full disk
        shows)."""
        try:
            self.fh.flush()
            if self.tmp is None:
                self.fh.close()
                return
            os.fsync(self.fh.fileno())
            self.fh.close()
            # mkstemp creates the file for its owner alone; give it the usual mode.
            umask = os.umask(0)
            os.umask(umask)
            os.chmod(self.tmp, 0o666 & ~umask)
        except OSError as exc:
            self.abort()
            raise OutputError(f"{self.path}: cannot write: {exc.strerror or exc}") from None

    def place(self) -> None:
        """The prepared file renamed into place."""
        if self.tmp is None:
            return
        try:
            os.replace(self.tmp, self.path)
        except OSError as exc:
            self.abort()
            raise OutputError(f"{self.path}: cannot write: {exc.strerror or exc}") from None
        self.tmp, self.placed = None, True

    def unplace(self) -> None:
        """A placed file removed again: another output of its run failed."""
        if self.placed:
            with contextlib.suppress(OSError):
                os.unlink(self.path)
            self.placed = False

    def abort(self) -> None:
        with contextlib.suppress(OSError):
            self.fh.close()
        if self.tmp is not None:
            with contextlib.suppress(FileNotFoundError):
                os.unlink(self.tmp)


# mkstemp's names: the prefix, eight letters, digits or underscores, then the suffix.
_PART_MIDDLE = re.compile(r"[a-z0-9_]{8}")
# A temporary file younger than this may be one that a live run has just created and not
# yet locked.
_PART_GRACE_SECONDS = 2.0


def _lock(fd: int) -> bool:
    """An exclusive lock on an open file, without waiting: True once taken; False when
    another process holds it, or where nothing can be locked (then no part is ever taken
    for stale)."""
    try:
        import fcntl
    except ImportError:
        return False
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError:
        return False
    return True


def remove_stale_parts(folder: str, name: str) -> list[str]:
    """Remove the temporary files of `name` in `folder` that killed runs left: a run's own
    kind of file (`.NAME.XXXXXXXX.part`, a regular file of this user), which no live run
    holds locked and which is not just being created. Returns the paths removed."""
    prefix = f".{name}."
    removed: list[str] = []
    try:
        entries = os.listdir(folder)
    except OSError:
        return removed
    for entry in entries:
        middle = entry[len(prefix) : -len(".part")]
        if not (entry.startswith(prefix) and entry.endswith(".part")):
            continue
        if len(entry) != len(prefix) + 8 + 5 or not _PART_MIDDLE.fullmatch(middle):
            continue
        path = os.path.join(folder, entry)
        if _remove_if_stale(path):
            removed.append(path)
    return removed


def _remove_if_stale(path: str) -> bool:
    try:
        fd = os.open(path, os.O_RDONLY | getattr(os, "O_NOFOLLOW", 0))
    except OSError:
        return False
    try:
        st = os.fstat(fd)
        if not stat.S_ISREG(st.st_mode) or st.st_uid != os.getuid():
            return False
        if time.time() - st.st_mtime < _PART_GRACE_SECONDS or not _lock(fd):
            return False
        if os.stat(path).st_ino != st.st_ino:  # replaced meanwhile: not the file locked
            return False
        os.unlink(path)
        return True
    except OSError:
        return False
    finally:
        os.close(fd)


def write_file(path: str, data: bytes) -> None:
    """A small file written whole, under a temporary name renamed into place."""
    out = AtomicFile(path)
    try:
        out.fh.write(data)
    except OSError as exc:
        out.abort()
        raise OutputError(f"{path}: cannot write: {exc.strerror or exc}") from None
    out.commit()


def render_tsv(rows: list[list[Any]], ncols: int) -> str:
    return _markup.format_rows(rows, range(ncols))


@dataclass(frozen=True)
class ChunkForm:
    """How a chunk's TSV text reaches the file: as UTF-8, as a gzip member of its own, or as
    an Arrow batch. Chunks are encoded where they are rendered, in the workers of a parallel
    run, so compression runs in parallel too; gzip members simply follow each other."""

    schema: Any = None  # the Arrow schema of a Parquet output
    gzip_level: int | None = None

    def encode(self, text: str) -> Any:
        if self.schema is not None:
            return render_arrow(text, self.schema)
        data = text.encode()
        if self.gzip_level is None or not data:
            return data
        return _gzip.compress(data, compresslevel=self.gzip_level, mtime=0)


class TsvSink:
    """An AIRR TSV: header, then the encoded chunks; gzip when the name ends in .gz."""

    format = "tsv"

    def __init__(self, path: str, gz: bool | None = None) -> None:
        self.path = path
        self._file: AtomicFile | None = None
        if gz is None:
            gz = path != "-" and path.lower().endswith(".gz")
        self.form = ChunkForm(gzip_level=GZIP_LEVEL if gz else None)
        if path == "-":
            self._out: IO[bytes] = sys.stdout.buffer
        else:
            self._file = AtomicFile(path)
            self._out = self._file.fh

    def begin(self, columns: Sequence[str]) -> None:
        self._write(self.form.encode("\t".join(columns) + "\n"))

    def write(self, payload: bytes) -> None:
        self._write(payload)

    def _write(self, data: bytes) -> None:
        try:
            self._out.write(data)
        except OSError as exc:
            raise OutputError(f"{self.path}: cannot write: {exc.strerror or exc}") from None

    def commit(self) -> None:
        self.prepare()
        self.place()

    def prepare(self) -> None:
        if self._file is None:
            try:
                self._out.flush()
            except OSError as exc:
                raise OutputError(f"{self.path}: cannot write: {exc.strerror or exc}") from None
            return
        self._file.prepare()

    def place(self) -> None:
        if self._file is not None:
            self._file.place()

    def unplace(self) -> None:
        if self._file is not None:
            self._file.unplace()

    def abort(self) -> None:
        if self._file is not None:
            self._file.abort()


def arrow_schema(columns: Sequence[str], types: dict[str, str]) -> Any:
    import pyarrow as pa

    kinds = {
        "boolean": pa.bool_(),
        "integer": pa.int64(),
        "number": pa.float64(),
        "string": pa.string(),
    }
    return pa.schema([pa.field(c, kinds[types[c]]) for c in columns])


def _read_tsv(text: str, schema: Any) -> Any:
    import pyarrow as pa
    from pyarrow import csv

    return csv.read_csv(
        pa.py_buffer(text.encode()),
        read_options=csv.ReadOptions(
            column_names=schema.names, use_threads=False, block_size=max(1 << 20, len(text) + 1)
        ),
        parse_options=csv.ParseOptions(
            delimiter="\t",
            quote_char=False,
            escape_char=False,
            double_quote=False,
            newlines_in_values=False,
            ignore_empty_lines=False,
        ),
        convert_options=csv.ConvertOptions(
            column_types=schema,
            null_values=[""],
            true_values=sorted(TRUE_TEXT),
            false_values=sorted(FALSE_TEXT),
            strings_can_be_null=True,
        ),
    )


def render_arrow(text: str, schema: Any) -> Any:
    """A record batch of TSV rows (no header), in the schema's types; an empty field is null.

    Typed values read as records.check_passthrough reads them, whatever the format: the
    Arrow reader alone refuses an integer written with a '+', so those columns are then
    read as text and converted without it.
    """
    import pyarrow as pa
    import pyarrow.compute as pc

    if not text:
        return pa.RecordBatch.from_pylist([], schema=schema)
    try:
        table = _read_tsv(text, schema)
    except pa.ArrowInvalid:
        integers = [f.name for f in schema if pa.types.is_integer(f.type)]
        as_text = pa.schema(
            [pa.field(f.name, pa.string()) if f.name in integers else f for f in schema]
        )
        table = _read_tsv(text, as_text)
        for name in integers:
            at = table.schema.get_field_index(name)
            column = pc.replace_substring_regex(table.column(at), r"^\+", "")
            table = table.set_column(at, schema.field(name), pc.cast(column, pa.int64()))
    return (
        table.combine_chunks().to_batches()[0]
        if table.num_rows
        else pa.RecordBatch.from_pylist([], schema=schema)
    )


# A row group is written once this many rows, or bytes, are waiting: readers skip and
# read in parallel by row group, and small ones make a file slow to read.
ROW_GROUP_ROWS = 1 << 16
ROW_GROUP_BYTES = 64 << 20


class ParquetSink:
    """A Parquet file with AIRR types: booleans, 64-bit integers, doubles, strings, nulls.

    Chunks wait in memory until they fill a row group, so memory stays flat with the
    input's length.
    """

    format = "parquet"

    def __init__(self, path: str, types: dict[str, str]) -> None:
        if path == "-":
            raise OutputError("Parquet cannot be written to standard output; name a .parquet file")
        self.path = path
        self.types = types
        self._file = AtomicFile(path)
        self._writer: Any = None
        self._waiting: list[Any] = []
        self._rows = self._bytes = 0
        self.form = ChunkForm()  # its schema is known once the columns are

    def begin(self, columns: Sequence[str]) -> None:
        import pyarrow.parquet as pq

        self.form = ChunkForm(schema=arrow_schema(columns, self.types))
        self._writer = pq.ParquetWriter(self._file.fh, self.form.schema, compression="zstd")

    def write(self, payload: Any) -> None:
        if payload.num_rows:
            self._waiting.append(payload)
            self._rows += payload.num_rows
            self._bytes += payload.nbytes
            if self._rows >= ROW_GROUP_ROWS or self._bytes >= ROW_GROUP_BYTES:
                self._flush()

    def _flush(self) -> None:
        import pyarrow as pa

        if not self._waiting:
            return
        table = pa.Table.from_batches(self._waiting, schema=self.form.schema)
        self._waiting, self._rows, self._bytes = [], 0, 0
        try:
            self._writer.write_table(table, row_group_size=max(1, table.num_rows))
        except OSError as exc:
            raise OutputError(f"{self.path}: cannot write: {exc.strerror or exc}") from None

    def commit(self) -> None:
        self.prepare()
        self.place()

    def prepare(self) -> None:
        try:
            self._flush()
            self._writer.close()
        except OSError as exc:
            self.abort()
            raise OutputError(f"{self.path}: cannot write: {exc.strerror or exc}") from None
        except BaseException:
            self.abort()
            raise
        self._file.prepare()

    def place(self) -> None:
        self._file.place()

    def unplace(self) -> None:
        self._file.unplace()

    def abort(self) -> None:
        self._waiting = []
        # Closed before its file, or its finaliser writes to the closed file at exit.
        if self._writer is not None:
            with contextlib.suppress(Exception):
                self._writer.close()
        self._file.abort()


def open_sink(path: str, types: dict[str, str]) -> TsvSink | ParquetSink:
    fmt = output_format(path)
    if fmt == "parquet":
        return ParquetSink(path, types)
    return TsvSink(path, gz=fmt == "tsv.gz")


# Cells of the failures file and the report are escaped so each record stays one line of
# TAB-separated cells: a backslash, TAB, CR or LF is written as \\, \t, \r or \n.
_ESCAPES = str.maketrans({"\\": "\\\\", "\t": "\\t", "\r": "\\r", "\n": "\\n"})


def escape_cell(value: Any) -> Any:
    return value.translate(_ESCAPES) if isinstance(value, str) else value


class LinesSink:
    """A small TSV of our own (failures, reports): header, then rows of escaped values.

    With `when_empty=False` the file is only made once a row comes: no empty file, and a
    file of that name from an earlier run, which would describe an output this run
    replaces, is removed on commit.
    """

    def __init__(self, path: str, columns: Sequence[str], *, when_empty: bool = True) -> None:
        self.path = path
        self.columns = tuple(columns)
        self.count = 0
        self._tsv: TsvSink | None = None
        if path != "-":  # a killed run's part of it goes, even when this run writes none
            remove_stale_parts(os.path.dirname(os.path.abspath(path)), os.path.basename(path))
        if when_empty:
            self._open()

    def _open(self) -> TsvSink:
        if self._tsv is None:
            self._tsv = TsvSink(self.path)
            self._tsv.begin(self.columns)
        return self._tsv

    def write_rows(self, rows: Sequence[Sequence[Any]]) -> None:
        if rows:
            tsv = self._open()
            cells = [[escape_cell(v) for v in row] for row in rows]
            tsv.write(tsv.form.encode(_markup.format_rows(cells, range(len(cells[0])))))
            self.count += len(rows)

    def commit(self) -> None:
        self.prepare()
        self.place()

    def prepare(self) -> None:
        if self._tsv is not None:
            self._tsv.prepare()

    def place(self) -> None:
        if self._tsv is not None:
            self._tsv.place()
        elif self.path != "-" and os.path.isfile(self.path):
            try:
                os.unlink(self.path)
            except FileNotFoundError:
                pass
            except OSError as exc:
                raise OutputError(f"{self.path}: cannot remove: {exc.strerror or exc}") from None

    def unplace(self) -> None:
        if self._tsv is not None:
            self._tsv.unplace()

    def abort(self) -> None:
        if self._tsv is not None:
            self._tsv.abort()


class StagedFile:
    """A small file of a run (a summary, a report) written whole, committed with the run's
    other outputs."""

    def __init__(self, path: str, data: bytes) -> None:
        self._file = AtomicFile(path)
        try:
            self._file.fh.write(data)
        except OSError as exc:
            self._file.abort()
            raise OutputError(f"{path}: cannot write: {exc.strerror or exc}") from None

    def prepare(self) -> None:
        self._file.prepare()

    def place(self) -> None:
        self._file.place()

    def unplace(self) -> None:
        self._file.unplace()

    def abort(self) -> None:
        self._file.abort()


class Committable(Protocol):
    def prepare(self) -> None: ...
    def place(self) -> None: ...
    def unplace(self) -> None: ...
    def abort(self) -> None: ...


def commit_all(sinks: Sequence[Committable]) -> None:
    """Commit a run's outputs together or not at all: every file is written out and closed
    first (a full disk shows there), then renamed into place, the first sink (the output)
    last. Should a rename fail, the files already placed are removed again, so that no
    output stands under its final name without the others."""
    try:
        for s in sinks:
            s.prepare()
    except BaseException:
        for s in sinks:
            s.abort()
        raise
    placed: list[Committable] = []
    try:
        for s in reversed(sinks):
            s.place()
            placed.append(s)
    except BaseException:
        for s in sinks:
            s.abort()
        for s in placed:
            s.unplace()
        raise

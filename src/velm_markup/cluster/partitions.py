"""Partitions of the inputs: a gzip file whole, a plain file in blocks of whole lines or records."""

from __future__ import annotations

import contextlib
import dataclasses
import gzip
import hashlib
import io
from collections.abc import Collection, Iterator, Sequence
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass
from typing import Any

from ..inputs import GZIP_MAGIC, Block, Chunk, InputError, header_fields, read_errors, read_lines
from ..pipeline import CHUNK_ROWS
from ..readers import ReadsReader, record_start
from . import store
from .files import (
    BLOCKSIZE,
    MIN_BLOCKSIZE,
    _is_local,
    _open_failed,
    _source_files,
    _url,
    file_size,
    open_input,
)

# Where a task numbers a block's lines when it does not know the block's first line: not
# 1 or 2, which jobs take for a file's start (its header or first record, its first row).
NUMBERED_FROM = 3


@dataclass(frozen=True)
class Partition:
    """One task's share of one input file."""

    index: int
    source: str  # the file: an absolute path, or a full URL
    fs: Any  # the fsspec filesystem of `path`
    path: str
    gzip: bool
    offset: int  # plain files: the byte range whose line starts belong here
    length: int | None  # None: to the end of the file
    header: tuple[str, ...]  # a table's; () for reads
    # physical line number of the first line starting in the range; None: not counted yet,
    # the task numbers the block's lines from NUMBERED_FROM and the commit places them
    first_line: int | None = 1
    kind: str = "table"  # or "fasta", "fastq": how its records are read

    @property
    def name(self) -> str:
        """The partition's file name (no extension): its place, then its source and range."""
        key = f"{self.source}\0{self.offset}\0{self.length}".encode()
        return f"part-{self.index:05d}-{hashlib.sha256(key).hexdigest()[:12]}"


def _read_header(
    name: str, fs: Any, path: str, reads: bool = False
) -> tuple[bool, str, tuple[str, ...]]:
    """(is gzip, kind, header fields) of one input file; its kind is told by its content when
    the run takes `reads` (else every input is a table), as on one machine."""
    from ..readers import kind_of

    try:
        raw = open_input(fs, path, end=2**16, step=2**16)  # a header line, or a record's start
    except (OSError, ValueError) as exc:
        raise _open_failed(name, exc) from None
    with raw, read_errors(name, 1):
        is_gzip = raw.read(2) == GZIP_MAGIC
        raw.seek(0)
        stream = gzip.GzipFile(fileobj=raw, mode="rb") if is_gzip else raw
        head = stream.read(16)
        kind = kind_of(head) if reads else "table"
        if kind != "table":
            return is_gzip, kind, ()
        line = head if b"\n" in head else head + stream.readline()
    if not line:
        raise InputError(name, None, "empty file: no header line")
    first, newline, _ = line.partition(b"\n")
    return is_gzip, kind, tuple(header_fields(name, first + newline))


def auto_blocksize(plain_bytes: int, workers: int) -> int:
    """About four blocks per worker, so that the workers finish together; 1 MiB to BLOCKSIZE."""
    share = -(-plain_bytes // (4 * max(workers, 1)))
    return max(MIN_BLOCKSIZE, min(BLOCKSIZE, share))


def partitions(
    inputs: Sequence[str],
    blocksize: int | None = BLOCKSIZE,
    workers: int = 1,
    kinds: Collection[str] = ("table",),
) -> list[Partition]:
    """The partitions of the inputs, in input order; lines not yet counted (see `count_lines`).

    A blocksize of None picks one by the plain files' total size and the number of workers.
    `kinds` are the kinds of input the run's jobs take: with reads among them, each file's
    kind is told by its content.
    """
    return cut(inputs, blocksize, workers, kinds)[0]


def cut(
    inputs: Sequence[str],
    blocksize: int | None = BLOCKSIZE,
    workers: int = 1,
    kinds: Collection[str] = ("table",),
) -> tuple[list[Partition], int]:
    """(the partitions of the inputs, the blocksize they were cut by): see `partitions`."""
    if blocksize is not None and blocksize < 1:
        raise ValueError("blocksize must be positive")
    reads = bool(set(kinds) - {"table"})

    def described(
        f: tuple[str, Any, str],
    ) -> tuple[str, Any, str, str, tuple[str, ...], int | None]:
        name, fs, path = f
        is_gzip, kind, header = _read_header(name, fs, path, reads)
        return name, fs, path, kind, header, None if is_gzip else file_size(fs, path)

    sources = _source_files(inputs)
    if len(sources) > 1 and not all(_is_local(fs) for _, fs, _ in sources):
        # on an object store each file's header and size are requests: asked together
        with ThreadPoolExecutor(min(len(sources), 16)) as pool:
            files = list(pool.map(described, sources))
    else:
        files = [described(f) for f in sources]
    if blocksize is None:
        blocksize = auto_blocksize(sum(f[5] or 0 for f in files), workers)
    parts: list[Partition] = []
    for name, fs, path, kind, header, size in files:
        if size is None:
            parts.append(Partition(len(parts), name, fs, path, True, 0, None, header, kind=kind))
            continue
        for offset in range(0, max(size, 1), blocksize):
            length = min(blocksize, size - offset)
            first = None if offset else 1
            parts.append(
                Partition(len(parts), name, fs, path, False, offset, length, header, first, kind)
            )
    return parts, blocksize


def _count_line_starts(
    fs: Any,
    path: str,
    offset: int,
    length: int,
    kind: str = "table",
    patience: float | None = None,
) -> tuple[int, int]:
    """(lines, records) starting in [offset, offset + length): the newlines in
    [offset - 1, end - 1); for reads, 1 if a record starts there (`readers.record_start`)."""
    start = max(offset - 1, 0)
    end = offset + length
    lines = 1 if offset == 0 else 0
    with read_errors(_url(fs, path), None), open_input(fs, path, end, length + 1, patience) as fh:
        fh.seek(start)
        pos = start
        while pos < end:
            data = fh.read(min(end - pos, 8 * 2**20))
            if not data:
                break
            pos += len(data)
            # a newline at end - 1 starts a line of the next block
            lines += (data[:-1] if pos >= end else data).count(b"\n")
        if kind == "table":
            return lines, 0
        return lines, int(_record_at(fh, offset, kind == "fastq", file_size(fs, path)) < end)


LOOK_BEHIND = 2**19  # where the search for a block's first record starts: a few lines back


def _record_at(fh: Any, at: int, fastq: bool, size: int) -> int:
    """The offset of the first record start at or after `at`, or `size` if none: the reads'
    own rule (`readers.record_start`) over data from a few lines before `at`, so that a
    quality line that begins with '@' is told from a title as when the file is read whole.
    A start that the file ends too soon to confirm is none: its lines stay with the record
    before, as one process reads them."""
    if at <= 0:
        return 0
    begin = max(at - LOOK_BEHIND, 0)
    step = 2**16
    while True:
        fh.seek(begin)
        data = fh.read(at - begin + step)
        base = begin
        if begin:  # from a line's start: after the first line end, a CRLF whole
            cut = min((i for i in (data.find(b"\n"), data.find(b"\r")) if i >= 0), default=-1)
            if 0 <= cut < at - begin:
                cut += 2 if data[cut : cut + 2] == b"\r\n" else 1
                data, base = data[cut:], begin + cut
        found = record_start(data, at - base, fastq)
        if found >= 0:
            return base + found
        if base + len(data) >= size:
            return size
        step *= 2


def _holds_records(p: Partition, lines: int, records: int) -> bool:
    """Whether a block holds a record of its own: a data line of a table (not the header), a
    FASTA or FASTQ record's start (a file's first block: whatever precedes its first)."""
    if p.kind != "table":
        return records > 0 or (p.offset == 0 and lines > 0)
    return lines > (p.offset == 0)  # the header is not data


@dataclass
class Counted:
    """What a task found reading its block: the lines and record starts in it (as
    `_count_line_starts` counts them), or None until it has read the block to its end."""

    lines: int | None = None
    records: int = 0


def block_count(part: Partition, counted: Counted, patience: float | None) -> tuple[int, bool]:
    """(the lines that start in a partition's block, whether a record of its own does): from
    its task's reading, or counted again if the reading stopped short; (0, True) for a gzip
    file, which is numbered whole."""
    if part.gzip or not part.length:
        return 0, True
    if counted.lines is None:
        counted.lines, counted.records = _count_line_starts(
            part.fs, part.path, part.offset, part.length, part.kind, patience
        )
    return counted.lines, _holds_records(part, counted.lines, counted.records)


def lines_before(part: Partition, parts: Sequence[Partition], patience: float | None) -> int:
    """The lines of the blocks of the same file before a partition's, counted here."""
    return sum(
        _count_line_starts(q.fs, q.path, q.offset, q.length or 0, q.kind, patience)[0]
        for q in parts
        if q.path == part.path and q.fs == part.fs and not q.gzip and q.offset < part.offset
    )


def count_lines(
    client: Any, parts: list[Partition], patience: float | None = None
) -> list[Partition]:
    """The partitions with the exact first line of every block, counted on the cluster (or here).

    A block that holds no record of its own (the tail of a long line or record, or the
    header alone) would give a part of nothing but the header: it is dropped, and the
    partitions are numbered again.
    """
    todo = [p for p in parts if not p.gzip and p.length]
    if not todo:
        return parts
    if client is None:
        found = [
            _count_line_starts(p.fs, p.path, p.offset, p.length or 0, p.kind, patience)
            for p in todo
        ]
    else:
        found = client.gather(
            client.map(
                _count_line_starts,
                [p.fs for p in todo],
                [p.path for p in todo],
                [p.offset for p in todo],
                [p.length for p in todo],
                [p.kind for p in todo],
                patience=store.patience() if patience is None else patience,
                pure=False,
            )
        )
    counts = dict(zip((p.index for p in todo), found, strict=True))
    out: list[Partition] = []
    line = 1
    for i, p in enumerate(parts):
        if i and (p.path != parts[i - 1].path or p.fs != parts[i - 1].fs):
            line = 1
        lines, starts = counts.get(p.index, (0, 0))
        if p.gzip or _holds_records(p, lines, starts):
            out.append(dataclasses.replace(p, index=len(out), first_line=1 if p.gzip else line))
        line += lines
    return out


@contextlib.contextmanager
def _opened(part: Partition, patience: float | None) -> Iterator[tuple[Any, Any, int | None]]:
    """(the raw file, the stream to read lines from, the block's end offset) of a partition:
    a gzip file whole (no end), a plain file positioned at its block's first whole line.
    On an object store a block is read in one request or a few large ones."""
    end = None if part.gzip or part.length is None else part.offset + part.length
    step = 2**23 if end is None else end - part.offset + 1  # a block: one request
    try:
        raw = open_input(part.fs, part.path, end, step, patience)
    except (OSError, ValueError) as exc:
        raise _open_failed(part.source, exc) from None
    with raw:
        if part.gzip:
            yield raw, gzip.GzipFile(fileobj=raw, mode="rb"), None
            return
        if end is None:
            end = file_size(part.fs, part.path, patience)
        if part.offset:
            with read_errors(part.source, part.first_line or NUMBERED_FROM):
                raw.seek(part.offset - 1)
                raw.readline()  # the rest of the line that started before the block
        yield raw, raw, end


def read_partition(
    part: Partition,
    chunk_rows: int = CHUNK_ROWS,
    patience: float | None = None,
    counted: Counted | None = None,
) -> Iterator[Chunk]:
    """The partition's data lines (the header line skipped) as numbered chunks; an object
    store's transient errors retried for `patience` seconds (default: `store.patience`).
    Lines are numbered from NUMBERED_FROM when the block's first line is not known;
    `counted` then gets the block's lines once it is read to its end."""
    if part.kind != "table":
        yield from _read_records(part, chunk_rows, patience, counted or Counted())
        return
    hint = chunk_rows * 512
    with _opened(part, patience) as (raw, stream, end):
        pos = raw.tell() if end is not None else 0
        base = line = part.first_line or NUMBERED_FROM
        if part.offset == 0:
            read_lines(stream, part.source, line, 1)  # the header, read on the client already
            line += 1
            pos = raw.tell() if end is not None else 0
        while True:
            batch = read_lines(stream, part.source, line, hint)
            if end is not None:
                kept = 0
                for b in batch:
                    if pos >= end:
                        break
                    pos += len(b)
                    kept += 1
                batch = batch[:kept]
            if not batch:
                if counted is not None:
                    counted.lines = line - base
                return
            yield Block(part.source, line, len(batch), b"".join(batch)).decode()
            line += len(batch)


def _read_records(
    part: Partition, chunk_rows: int, patience: float | None, counted: Counted
) -> Iterator[Chunk]:
    """The FASTA or FASTQ records of a partition, in numbered chunks of whole records: those
    that start in its range (`_record_at`; a file's first block also holds whatever precedes
    its first record), the last one read to its end; chunked by the one-process reader."""
    fastq = part.kind == "fastq"
    if part.gzip or part.length is None:
        with _opened(part, patience) as (_, stream, _end):
            reader = ReadsReader.of_stream(stream, part.source, fastq)
            yield from (b.decode() for b in reader.blocks(chunk_rows))
        return
    size = file_size(part.fs, part.path, patience)
    end = part.offset + part.length
    with (
        read_errors(part.source, part.first_line or NUMBERED_FROM),
        open_input(part.fs, part.path, end, part.length + 1, patience) as fh,
    ):
        first = _record_at(fh, part.offset, fastq, size)
        stop = _record_at(fh, end, fastq, size) if end < size else size
        fh.seek(part.offset - 1 if part.offset else 0)
        before = fh.read(first - fh.tell())  # from the byte before the block: its line starts
        data = fh.read(stop - first)
    # as _count_line_starts: the newlines in [offset - 1, end - 1), a record start before end
    counted.records = int(first < end)
    begin, last = max(part.offset - 1, 0), end - 1  # `before` is read from begin, `data` from first
    counted.lines = int(part.offset == 0) + before[: last - begin].count(b"\n")
    counted.lines += data[: max(last - first, 0)].count(b"\n")
    line = (part.first_line or NUMBERED_FROM) + before[:-1].count(b"\n") if part.offset else 1
    reader = ReadsReader.of_stream(io.BytesIO(data), part.source, fastq, line - 1)
    yield from (b.decode() for b in reader.blocks(chunk_rows))

"""Partitions of the inputs: a gzip file whole, a plain file in blocks of whole lines or records."""

from __future__ import annotations

import contextlib
import dataclasses
import gzip
import hashlib
from collections.abc import Collection, Iterator, Sequence
from dataclasses import dataclass
from typing import Any

from ..inputs import GZIP_MAGIC, Block, Chunk, InputError, header_fields, read_errors, read_lines
from ..pipeline import CHUNK_ROWS
from .files import BLOCKSIZE, MIN_BLOCKSIZE, _open_failed, _source_files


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
    first_line: int = 1  # physical line number of the first line starting in the range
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
    from ..reads import kind_of

    try:
        raw = fs.open(path, "rb")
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
    if blocksize is not None and blocksize < 1:
        raise ValueError("blocksize must be positive")
    reads = bool(set(kinds) - {"table"})
    files = []
    for name, fs, path in _source_files(inputs):
        is_gzip, kind, header = _read_header(name, fs, path, reads)
        files.append((name, fs, path, kind, header, None if is_gzip else fs.size(path)))
    if blocksize is None:
        blocksize = auto_blocksize(sum(f[5] or 0 for f in files), workers)
    parts: list[Partition] = []
    for name, fs, path, kind, header, size in files:
        if size is None:
            parts.append(Partition(len(parts), name, fs, path, True, 0, None, header, kind=kind))
            continue
        for offset in range(0, max(size, 1), blocksize):
            length = min(blocksize, size - offset)
            parts.append(
                Partition(len(parts), name, fs, path, False, offset, length, header, kind=kind)
            )
    return parts


def _count_line_starts(
    fs: Any, path: str, offset: int, length: int, title: bytes = b""
) -> tuple[int, int]:
    """(lines, titles) starting in [offset, offset + length): the newlines in
    [offset - 1, end - 1), and of the lines they start those that begin with `title`."""
    start = max(offset - 1, 0)
    end = offset + length
    lines = 1 if offset == 0 else 0
    titles = 0
    before = b"\n" if offset == 0 else b""  # the byte before the data read
    with fs.open(path, "rb") as fh:
        fh.seek(start)
        pos = start
        while pos < end:
            data = fh.read(min(end - pos, 8 * 2**20))
            if not data:
                break
            pos += len(data)
            # a newline at end - 1 starts a line of the next block
            lines += (data[:-1] if pos >= end else data).count(b"\n")
            if title:
                titles += (before + data).count(b"\n" + title)
                before = data[-1:]
    return lines, titles


def _holds_records(p: Partition, line: int, lines: int, titles: int) -> bool:
    """Whether a block holds a record of its own: a data line of a table (not the header),
    a FASTA title, a FASTQ record's first line (every fourth line from line 1)."""
    if p.kind == "fasta":
        return titles > 0 or (p.offset == 0 and lines > 0)
    if p.kind == "fastq":
        return (1 - line) % 4 < lines
    return lines > (p.offset == 0)  # the header is not data


def count_lines(client: Any, parts: list[Partition]) -> list[Partition]:
    """The partitions with the exact first line of every block, counted on the cluster (or here).

    A block that holds no record of its own (the tail of a long line or record, or the
    header alone) would give a part of nothing but the header: it is dropped, and the
    partitions are numbered again.
    """
    todo = [p for p in parts if not p.gzip and p.length]
    if not todo:
        return parts
    titles = [b">" if p.kind == "fasta" else b"" for p in todo]
    if client is None:
        found = [
            _count_line_starts(p.fs, p.path, p.offset, p.length or 0, t)
            for p, t in zip(todo, titles, strict=True)
        ]
    else:
        found = client.gather(
            client.map(
                _count_line_starts,
                [p.fs for p in todo],
                [p.path for p in todo],
                [p.offset for p in todo],
                [p.length for p in todo],
                titles,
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
        if p.gzip or _holds_records(p, line, lines, starts):
            out.append(dataclasses.replace(p, index=len(out), first_line=1 if p.gzip else line))
        line += lines
    return out


@contextlib.contextmanager
def _opened(part: Partition) -> Iterator[tuple[Any, Any, int | None]]:
    """(the raw file, the stream to read lines from, the block's end offset) of a partition:
    a gzip file whole (no end), a plain file positioned at its block's first whole line."""
    with part.fs.open(part.path, "rb") as raw:
        if part.gzip:
            yield raw, gzip.GzipFile(fileobj=raw, mode="rb"), None
            return
        length = part.length if part.length is not None else part.fs.size(part.path)
        if part.offset:
            raw.seek(part.offset - 1)
            raw.readline()  # the rest of the line that started before the block
        yield raw, raw, part.offset + length


def read_partition(part: Partition, chunk_rows: int = CHUNK_ROWS) -> Iterator[Chunk]:
    """The partition's data lines (the header line skipped) as numbered chunks."""
    if part.kind != "table":
        yield from _read_records(part, chunk_rows)
        return
    hint = chunk_rows * 512
    with _opened(part) as (raw, stream, end):
        pos = raw.tell() if end is not None else 0
        line = part.first_line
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
                return
            yield Block(part.source, line, len(batch), b"".join(batch)).decode()
            line += len(batch)


def _read_records(part: Partition, chunk_rows: int) -> Iterator[Chunk]:
    """The FASTA or FASTQ records of a partition, in numbered chunks of whole records: a
    block's records are those whose first line starts in its range (the lines before the
    first belong to the record before the block), the last one read to its end."""
    fastq = part.kind == "fastq"
    hint = chunk_rows * 512
    with _opened(part) as (raw, stream, end):
        pos = raw.tell() if end is not None else 0
        line = first = part.first_line
        begun = not part.offset  # a file's first block holds whatever precedes its first record
        batch: list[bytes] = []
        size = 0
        done = False
        while not done and (lines := read_lines(stream, part.source, line, hint)):
            for text in lines:
                starts = (line - 1) % 4 == 0 if fastq else text[:1] == b">"
                if starts and end is not None and pos >= end:
                    done = True  # the next block's first record
                    break
                pos += len(text)
                if not begun:
                    if not starts:
                        line += 1
                        continue
                    begun, first = True, line
                if starts and size >= hint:
                    yield Block(part.source, first, len(batch), b"".join(batch)).decode()
                    batch, size, first = [], 0, line
                batch.append(text)
                size += len(text)
                line += 1
        if batch:
            yield Block(part.source, first, len(batch), b"".join(batch)).decode()

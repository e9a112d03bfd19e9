"""Running a job on a Dask cluster: every partition's worker writes its own parts.

An input is cut into partitions: a gzip file is one partition (a gzip stream
can only be read from its start), a plain file is cut into byte blocks of whole
lines (a block holds the lines that *start* inside its byte range; a block in
which no line starts is dropped). Each partition's task reads its lines on the
worker, runs the job and writes its part, its failures and (audit with a
report) its contradictions, then a small "done" record of its counts.

A job that reads FASTA or FASTQ records as well as tables (the reads path) is
given as one job per kind of input; each file's kind is told by its content.
A block of reads holds the records whose first line starts in its range, the
last one read on past the range's end: a FASTA record starts at a line
beginning with '>', a FASTQ record at every fourth line (numbered exactly, as
for failures). A block in which no record starts is dropped.

Every run has a staging area `OUT/.velm-markup-<run>/` holding its plan (the
inputs with their sizes and version keys, the job's fingerprint, the
partitions) and the done records. Part names are derived from the partition's
source and byte range, so a partition always gets the same name: `--resume`
reads the plan of an interrupted run, checks the inputs have not changed, and
runs only the partitions without a done record.

Where the files go depends on the filesystem:

* a local or shared filesystem (rename exists): a partition writes its files
  into the staging area, each under a temporary name renamed when complete;
  the commit moves them to `OUT/part-00000.tsv.gz` (or `.parquet`), ...,
  `FAILURES/part-00000.tsv`, `REPORT/part-00000.tsv`;
* any other fsspec filesystem (an object store: no rename): a partition writes
  its files straight under a prefix of its run, `OUT/run-<run>/part-...`,
  each one object written whole.

Either way the `OUT/_SUCCESS` manifest is written last and names exactly the
parts of the run, in input order, with their counts; it is the only commit
marker, and readers trust only the parts it names. A committed run removes an
earlier run's parts and the staging areas of interrupted runs. A run that fails
removes its staging area and its parts, unless the failure can be resumed (the
scheduler was lost, the client was interrupted): then they stay for `--resume`.

Failure line numbers are physical lines of the part's source file (the
manifest names it), exact for block partitions too: a first pass counts the
line starts of every block, and each block starts numbering where the blocks
before it end.

Inputs can be any path or URL fsspec reads, and globs of them (`*`, `?`,
`[...]`, `**`), expanded in name order.

`write_bag` does the same for a `dask.bag` whose partitions hold the data lines
of one table, for users who build their own graphs.
"""

from __future__ import annotations

import contextlib
import copy
import dataclasses
import gzip
import hashlib
import json
import logging
import os
import pickle
import posixpath
import shutil
import tempfile
import threading
import time
import uuid
from collections.abc import Collection, Iterable, Iterator, Mapping, Sequence
from dataclasses import dataclass
from typing import Any

from .inputs import GZIP_MAGIC, Block, Chunk, InputError, header_fields, read_errors, read_lines
from .outputs import (
    FAILURE_COLUMNS,
    AtomicFile,
    LinesSink,
    OutputError,
    ParquetSink,
    TsvSink,
    write_file,
)
from .pipeline import CHUNK_ROWS, Job, RunFailed, Summary, merged, render, write_results

log = logging.getLogger(__name__)

BLOCKSIZE = 64 * 2**20
MIN_BLOCKSIZE = 2**20
MANIFEST = "_SUCCESS"
STAGING_PREFIX = ".velm-markup-"
RUN_PREFIX = "run-"
PLAN = "plan.json"
_MAGIC = frozenset("*?[")
# Filesystems a cluster's workers cannot share an output through.
_NOT_SHARED = {"memory": "it lives in each process's memory", "http": "it is read-only",
               "https": "it is read-only"}  # fmt: skip


class CannotResume(Exception):
    """--resume asked for something that cannot be resumed (a usage error)."""


class SchedulerLost(RunFailed):
    """The scheduler went away; the finished partitions are kept for --resume."""


def _is_local(fs: Any) -> bool:
    protocols = fs.protocol if isinstance(fs.protocol, tuple) else (fs.protocol,)
    return "file" in protocols or "local" in protocols


def _url(fs: Any, path: str) -> str:
    """One form for every file a manifest names: an absolute path, or a full URL."""
    return path if _is_local(fs) else str(fs.unstrip_protocol(path))


def filesystem(url: str) -> tuple[Any, str]:
    """(fsspec filesystem, absolute path on it) of an output URL or path.

    Raises ValueError naming what is wrong: an unknown protocol, a filesystem
    package that is not installed, a filesystem workers cannot share.
    """
    import fsspec
    from fsspec.registry import known_implementations

    protocol = url.split("://", 1)[0] if "://" in url else "file"
    if protocol in _NOT_SHARED:
        raise ValueError(f"{url}: cannot hold a cluster's output: {_NOT_SHARED[protocol]}")
    try:
        fs, path = fsspec.core.url_to_fs(url)
    except ImportError:
        package = known_implementations.get(protocol, {}).get("class", protocol).split(".")[0]
        raise ValueError(
            f"{url}: writing {protocol}:// URLs needs the package {package!r} "
            f"(pip install {package}), on the client and on every worker"
        ) from None
    except ValueError as exc:
        raise ValueError(f"{url}: {exc}") from None
    if _is_local(fs):
        path = os.path.abspath(path)
    return fs, str(path).rstrip("/") or "/"


# ----------------------------------------------------------------------------
# Partitions of the inputs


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


def _source_files(inputs: Sequence[str]) -> list[tuple[str, Any, str]]:
    """(name, filesystem, path) of every input file, globs expanded in name order."""
    import fsspec

    files = []
    for spec in inputs:
        try:
            fs, path = fsspec.core.url_to_fs(spec)
        except (ImportError, ValueError) as exc:
            raise InputError(spec, None, f"cannot open: {exc}") from None
        if _is_local(fs):
            path = os.path.abspath(path)
        if _MAGIC & set(spec):
            found = fs.glob(path, detail=True)
            paths = sorted(p for p, info in found.items() if info.get("type") != "directory")
            if not paths:
                raise InputError(spec, None, "no file matches")
        else:
            paths = [path]
        files += [(_url(fs, p), fs, p) for p in paths]
    return files


def _open_failed(name: str, exc: Exception) -> InputError:
    return InputError(name, None, f"cannot open: {getattr(exc, 'strerror', None) or exc}")


def _read_header(
    name: str, fs: Any, path: str, reads: bool = False
) -> tuple[bool, str, tuple[str, ...]]:
    """(is gzip, kind, header fields) of one input file; its kind is told by its content when
    the run takes `reads` (else every input is a table), as on one machine."""
    from .reads import kind_of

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


def _version(fs: Any, path: str) -> dict[str, Any]:
    """What tells a changed input: its size and its modification time (a local file) or the
    filesystem's key of its version (an object's ETag)."""
    if _is_local(fs):
        st = os.stat(path)
        return {"size": st.st_size, "version": st.st_mtime_ns}
    return {"size": fs.size(path), "version": fs.ukey(path)}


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


# ----------------------------------------------------------------------------
# Where a run's files go


@dataclass(frozen=True)
class Place:
    """A directory of a run's output: its filesystem and absolute path there."""

    fs: Any
    path: str

    @property
    def local(self) -> bool:
        return _is_local(self.fs)

    def join(self, *names: str) -> str:
        return (os.path.join if self.local else posixpath.join)(self.path, *names)


@dataclass(frozen=True)
class Outputs:
    """Where a run's parts go; absolute paths, since workers have working directories of theirs."""

    directory: Place
    format: str  # "tsv.gz" or "parquet"
    failures: Place
    report: Place | None = None
    report_columns: tuple[str, ...] = ()
    run: str = ""  # the run's id: its staging area and, on object stores, its parts' prefix

    @property
    def staging(self) -> str:
        return self.directory.join(STAGING_PREFIX + self.run)

    def places(self) -> dict[str, Place]:
        places = {"part": self.directory, "failures": self.failures}
        if self.report is not None:
            places["report"] = self.report
        return places

    def _file(self, kind: str, stem: str) -> str:
        return f"{stem}.{self.format}" if kind == "part" else f"{stem}.tsv"

    def staged(self, kind: str, name: str) -> str:
        """Where a partition writes one of its files (local: in staging; else: its final name)."""
        place = self.places()[kind]
        if place.local:
            return os.path.join(self.staging, kind, self._file(kind, name))
        return place.join(RUN_PREFIX + self.run, self._file(kind, name))

    def final(self, kind: str, index: int, name: str) -> str:
        place = self.places()[kind]
        if place.local:
            return place.join(self._file(kind, f"part-{index:05d}"))
        return self.staged(kind, name)

    def done(self, name: str) -> str:
        """The record a partition writes last: its counts, and that all its files are there."""
        return self.directory.join(STAGING_PREFIX + self.run, "done", name + ".json")


def output_layout(
    output: str,
    *,
    failures: str | None = None,
    report: str | None = None,
    report_columns: Sequence[str] = (),
) -> Outputs:
    """The directories of a run: Parquet parts when `output` ends in .parquet, else .tsv.gz.

    Raises ValueError for an output the cluster cannot write (see `filesystem`).
    """
    directory = Place(*filesystem(output))
    fmt = "parquet" if output.rstrip("/").lower().endswith(".parquet") else "tsv.gz"
    fails = Place(*filesystem(failures)) if failures else Place(
        directory.fs, directory.join("_failures"))  # fmt: skip
    return Outputs(
        directory,
        fmt,
        fails,
        Place(*filesystem(report)) if report else None,
        tuple(report_columns),
    )


# ----------------------------------------------------------------------------
# Writing parts on the workers


@dataclass
class PartResult:
    """What a partition sends back: counts and timings, never rows."""

    index: int
    rows: int
    rejected: int
    report_rows: int
    tally: dict[str, int]
    seconds: float
    cpu_seconds: float = 0.0  # the task thread's: the job's cost, whatever else the machine runs
    worker: str = ""
    stats: dict[str, Any] | None = None  # the run statistics of a counting job, as JSON


def write_part(
    job: Job,
    header: Sequence[str],
    source: str,
    chunks: Iterable[Chunk],
    index: int,
    out: Outputs,
    name: str,
) -> PartResult:
    """Run the job over one partition's chunks into its files, then its done record: the files
    are all there, or the partition is not done."""
    start, cpu = time.perf_counter(), time.thread_time()
    job = _bound(job, source, header, out.run)
    places = out.places()
    local_dir = None
    if not all(p.local for p in places.values()):
        # What goes up to the object store is written first on the worker's own disk.
        local_dir = tempfile.mkdtemp(prefix="velm-markup-", dir=_worker_directory())
        for kind in places:
            os.mkdir(os.path.join(local_dir, kind))
    try:
        paths = {
            kind: out.staged(kind, name)
            if place.local  # the sinks pick gzip by the name: the local file keeps the final one
            else os.path.join(local_dir or "", kind, posixpath.basename(out.staged(kind, name)))
            for kind, place in places.items()
        }
        sinks: list[Any] = []
        try:
            sinks.append(
                ParquetSink(paths["part"], job.types())
                if out.format == "parquet"
                else TsvSink(paths["part"])
            )
            sinks.append(LinesSink(paths["failures"], FAILURE_COLUMNS))
            if "report" in paths:
                sinks.append(LinesSink(paths["report"], out.report_columns))
        except BaseException:
            for s in sinks:
                s.abort()
            raise
        report = sinks[2] if len(sinks) > 2 else None
        summary = write_results(job, lambda form: (render(job, c, form) for c in chunks), *sinks)
        for kind, place in places.items():
            if not place.local:  # one object written whole: there, or not at all
                place.fs.put_file(paths[kind], out.staged(kind, name))
    finally:
        if local_dir is not None:
            shutil.rmtree(local_dir, ignore_errors=True)
    result = PartResult(
        index,
        summary.rows,
        summary.rejected,
        report.count if report is not None else 0,
        dict(summary.tally),
        time.perf_counter() - start,
        time.thread_time() - cpu,
        _worker_address(),
        summary.stats.to_json(cells=True) if summary.stats is not None else None,
    )
    _put(out.directory, out.done(name), json.dumps(dataclasses.asdict(result)).encode())
    return result


# On a worker: the copy of a job each task thread bound last, and to what. The worker
# shares its copy of the job between tasks, so a task binds a copy of its own; the next
# partition of the same file in the same thread takes it up again, with what the job
# builds on its first chunk (the reads path's aligner and its scaffolds).
_BOUND: dict[int, tuple[tuple[Any, ...], Job, Job]] = {}


def _bound(job: Job, source: str, header: Sequence[str], run: str) -> Job:
    key = (run, id(job), source, tuple(header))
    thread = threading.get_ident()
    held = _BOUND.get(thread)
    if held is not None and held[0] == key and held[2] is job:
        return held[1]
    _BOUND.pop(thread, None)  # the copy it held goes before the next is made
    bound = copy.deepcopy(job)
    bound.bind(source, list(header))
    _BOUND[thread] = (key, bound, job)  # the job held too: its id is not reused meanwhile
    return bound


def _put(place: Place, path: str, data: bytes) -> None:
    """A small file written whole: renamed into place locally, one object elsewhere."""
    if place.local:
        write_file(path, data)
    else:
        place.fs.pipe_file(path, data)


def _worker_directory() -> str | None:
    """The worker's --local-directory (None: the system's temporary directory)."""
    try:
        from distributed import get_worker

        return str(get_worker().local_directory)
    except (ImportError, ValueError):
        return None


def _worker_address() -> str:
    try:
        from distributed import get_worker

        return str(get_worker().address)
    except (ImportError, ValueError):
        return ""


def _write_file_partition(
    jobs: Mapping[str, Job], part: Partition, out: Outputs, chunk_rows: int
) -> PartResult:
    chunks = read_partition(part, chunk_rows)
    return write_part(jobs[part.kind], part.header, part.source, chunks, part.index, out, part.name)


# ----------------------------------------------------------------------------
# Staging, commit and the manifest


def _mkdir(path: str, created: list[str]) -> None:
    """Make a directory and its missing parents, remembering the ones made (to undo them)."""
    missing = []
    head = path
    while head and not os.path.isdir(head):
        missing.append(head)
        head = os.path.dirname(head)
    for d in reversed(missing):
        try:
            os.mkdir(d)
        except FileExistsError:
            continue
        except OSError as exc:
            raise OutputError(f"{d}: cannot create: {exc.strerror or exc}") from None
        created.append(d)


def prepare(out: Outputs, run: str | None = None) -> tuple[Outputs, list[str]]:
    """Make the output directories and the run's staging area (a fresh one unless `run` names
    an interrupted run's): (the layout, the local directories made)."""
    created: list[str] = []
    for place in out.places().values():
        if not place.local:
            continue
        if os.path.exists(place.path) and not os.path.isdir(place.path):
            raise OutputError(
                f"{place.path}: exists and is not a directory "
                "(with --cluster, -o names a directory)"
            )
        _mkdir(place.path, created)
    staged = dataclasses.replace(out, run=run or uuid.uuid4().hex[:12])
    if out.directory.local:
        for kind, place in staged.places().items():
            if place.local:
                _mkdir(os.path.join(staged.staging, kind), created)
        _mkdir(os.path.join(staged.staging, "done"), created)
    return staged, created


def _remove_tree(path: str, patience: float = 60.0) -> None:
    """Remove a directory tree, again and again while tasks still finishing add to it.

    A cancelled task runs on to its end: it renames its files (a removal can
    then miss a file or fail on a directory no longer empty) until the staging
    directory is gone, after which its writes fail.
    """
    deadline = time.monotonic() + patience
    while True:
        shutil.rmtree(path, ignore_errors=True)
        if not os.path.lexists(path):
            return
        if time.monotonic() > deadline:
            log.warning("%s: could not be removed; remove it by hand", path)
            return
        time.sleep(0.05)


def _remove(place: Place, path: str) -> None:
    """A run's staging area or object prefix, gone (whatever is missing already is fine)."""
    if place.local:
        _remove_tree(path)
        return
    with contextlib.suppress(FileNotFoundError, OSError):
        place.fs.rm(path, recursive=True)


def _running(token: str, dask_worker: Any = None) -> int:
    """On a worker: how many of a command's tasks run there, cancelled ones too (a cancelled
    task runs on to its end)."""
    return sum(token in str(ts.key) for ts in dask_worker.state.executing)


def _wait_for_cancelled(client: Any, token: str, patience: float = 120.0) -> None:
    """Wait until no task of this command runs on any worker: a task cancelled mid-write
    would otherwise write its files after they have been cleared away."""
    deadline = time.monotonic() + patience
    with contextlib.suppress(Exception):  # no answer from the cluster: nothing more to wait for
        while time.monotonic() < deadline:
            if not sum(client.run(_running, token).values()):
                return
            time.sleep(0.1)


def abandon(out: Outputs, created: Sequence[str]) -> None:
    """Undo a failed run: its staging area and parts go, and every directory it made, if empty."""
    if out.run:
        _remove(out.directory, out.staging)
        for place in out.places().values():
            if not place.local:
                _remove(place, place.join(RUN_PREFIX + out.run))
    for d in reversed(created):
        with contextlib.suppress(OSError):
            os.rmdir(d)


def _move(src: str, dst: str) -> None:
    try:
        os.replace(src, dst)
    except OSError as exc:
        if exc.errno != 18:  # EXDEV: another filesystem; copy under a temporary name, then rename
            raise OutputError(f"{dst}: cannot write: {exc.strerror or exc}") from None
        tmp = AtomicFile(dst)
        try:
            with open(src, "rb") as fh:
                shutil.copyfileobj(fh, tmp.fh)
        except OSError as exc2:
            tmp.abort()
            raise OutputError(f"{dst}: cannot write: {exc2.strerror or exc2}") from None
        tmp.commit()
        os.unlink(src)


def _resolve(place: Place, name: str) -> str:
    """A manifest's file name (relative to the output directory, or absolute) as a path."""
    if "://" in name:
        return str(place.fs._strip_protocol(name))
    return place.join(name) if not os.path.isabs(name) else name


def _relative(directory: Place, place: Place, path: str) -> str:
    """A file's name in the manifest: relative to the output directory when under it, else
    an absolute path or a full URL."""
    root = directory.path.rstrip("/") + "/"
    if type(place.fs) is type(directory.fs) and path.startswith(root):
        return path[len(root) :]
    return _url(place.fs, path)


def _old_manifest_files(out: Outputs) -> list[tuple[Place, str]]:
    """The files an earlier run's manifest in the same directory lists."""
    try:
        old = json.loads(out.directory.fs.cat_file(out.directory.join(MANIFEST)))
        places = out.places()
        return [
            (places.get(kind, out.directory), _resolve(out.directory, p[kind]))
            for p in old.get("parts", [])
            for kind in ("part", "failures", "report")
            if p.get(kind)
        ]
    except (OSError, ValueError, TypeError, AttributeError, KeyError):
        return []


def _place_part(out: Outputs, r: PartResult, name: str, extra: dict[str, Any]) -> dict[str, Any]:
    """Move a part's staged files to their final names (local); its manifest entry."""
    entry: dict[str, Any] = {}
    for kind, place in out.places().items():
        final = out.final(kind, r.index, name)
        if place.local:
            _move(out.staged(kind, name), final)
        entry[kind] = _relative(out.directory, place, final)
    entry.update(
        rows=r.rows,
        rejected=r.rejected,
        seconds=round(r.seconds, 3),
        cpu_seconds=round(r.cpu_seconds, 3),
        **extra,
    )
    if out.report is not None:
        entry["report_rows"] = r.report_rows
    return entry


def _staging_areas(place: Place) -> list[str]:
    """The staging areas of runs into this directory (interrupted, or this one)."""
    try:
        found = place.fs.glob(place.join(STAGING_PREFIX + "*"))
    except (OSError, ValueError):
        return []
    return sorted(str(p) for p in found)


def commit(
    out: Outputs,
    results: Sequence[PartResult],
    names: Sequence[str],
    describe: Sequence[dict[str, Any]],
    meta: dict[str, Any],
) -> dict[str, Any]:
    """Put the parts in place and write the manifest last; then drop what earlier runs left."""
    directory = out.directory
    manifest_path = directory.join(MANIFEST)
    stale = _old_manifest_files(out)
    if directory.local:
        try:
            os.unlink(manifest_path)  # from here on the directory no longer claims a finished run
        except FileNotFoundError:
            pass
        except OSError as exc:
            raise OutputError(f"{manifest_path}: cannot remove: {exc.strerror or exc}") from None
    parts = [
        _place_part(out, r, name, extra)
        for r, name, extra in zip(results, names, describe, strict=True)
    ]
    manifest = dict(
        meta,
        format=out.format,
        partitions=len(parts),
        rows=sum(r.rows for r in results),
        rejected=sum(r.rejected for r in results),
        parts=parts,
    )
    ours = {
        out.final(kind, r.index, name)
        for r, name in zip(results, names, strict=True)
        for kind in out.places()
    }
    if directory.local:
        _remove_tree(out.staging)  # with any temporary file a killed worker left there
    try:
        _put(directory, manifest_path, (json.dumps(manifest, indent=1) + "\n").encode())
    except OSError as exc:
        raise OutputError(f"{manifest_path}: cannot write: {exc}") from None
    for place, path in stale:
        if path not in ours:
            with contextlib.suppress(OSError):
                place.fs.rm_file(path)
    for area in _staging_areas(directory):  # this run's, and interrupted runs' never resumed
        run = posixpath.basename(area.rstrip("/"))[len(STAGING_PREFIX) :]
        if run == out.run:
            _remove(directory, area)
        else:
            abandon(dataclasses.replace(out, run=run), ())
    return manifest


# ----------------------------------------------------------------------------
# The plan of a run, and resuming it


def fingerprint(job: Job | Mapping[str, Job], out: Outputs) -> str:
    """What must not change between a run and its resumption: the job and its settings, and
    where the parts go."""
    places = [(k, _url(p.fs, p.path)) for k, p in out.places().items()]
    state = (pickle.dumps(job, protocol=5), out.format, places, out.report_columns)
    return hashlib.sha256(pickle.dumps(state, protocol=5)).hexdigest()


def _plan(
    job: Job | Mapping[str, Job], out: Outputs, inputs: Sequence[str], parts: Sequence[Partition]
) -> dict[str, Any]:
    seen: dict[str, dict[str, Any]] = {}
    for p in parts:
        if p.source not in seen:
            seen[p.source] = {"source": p.source, **_version(p.fs, p.path)}
    return {
        "run": out.run,
        "inputs": list(inputs),
        "fingerprint": fingerprint(job, out),
        "files": list(seen.values()),
        "parts": [
            {k: getattr(p, k) for k in ("source", "gzip", "offset", "length", "first_line", "kind")}
            | {"header": list(p.header)}
            for p in parts
        ],
    }


def _resumable(
    job: Job | Mapping[str, Job], out: Outputs, inputs: Sequence[str]
) -> tuple[str, list[Partition], dict[str, PartResult]]:
    """The interrupted run to resume: (its id, its partitions, the results of those done).

    Raises CannotResume when there is none, or when its inputs or job have changed since.
    """
    target = _url(out.directory.fs, out.directory.path)
    plans = []
    for area in _staging_areas(out.directory):
        try:
            plans.append(json.loads(out.directory.fs.cat_file(posixpath.join(area, PLAN))))
        except (OSError, ValueError):
            continue  # a run interrupted before its plan was written: nothing to resume there
    plans = [p for p in plans if p.get("inputs") == list(inputs)]
    if not plans:
        raise CannotResume(
            f"no interrupted run of these inputs into {target}; run without --resume"
        )
    if len(plans) > 1:
        raise CannotResume(f"several interrupted runs into {target}; run without --resume")
    plan = plans[0]
    if plan["fingerprint"] != fingerprint(job, out):
        raise CannotResume(
            "the job's settings or outputs differ from the interrupted run's; run without --resume"
        )
    files = {name: (fs, path) for name, fs, path in _source_files(inputs)}
    for f in plan["files"]:
        if f["source"] not in files or _version(*files[f["source"]]) != {
            "size": f["size"],
            "version": f["version"],
        }:
            raise CannotResume(
                f"{f['source']} has changed since the interrupted run; run without --resume"
            )
    if set(files) != {f["source"] for f in plan["files"]}:
        raise CannotResume("the inputs' globs match other files now; run without --resume")
    parts = [
        Partition(
            i,
            p["source"],
            *files[p["source"]],
            p["gzip"],
            p["offset"],
            p["length"],
            tuple(p["header"]),
            p["first_line"],
            p.get("kind", "table"),
        )  # fmt: skip
        for i, p in enumerate(plan["parts"])
    ]
    resumed = dataclasses.replace(out, run=plan["run"])
    done: dict[str, PartResult] = {}
    by_name = {p.name: p for p in parts}
    for path in resumed.directory.fs.glob(resumed.done("*")):
        name = posixpath.basename(str(path)).removesuffix(".json")
        if name in by_name:
            with contextlib.suppress(OSError, ValueError, TypeError):
                done[name] = PartResult(**json.loads(resumed.directory.fs.cat_file(path)))
    return plan["run"], parts, done


# ----------------------------------------------------------------------------
# The client's side


def connect(cluster: str, worker_log: bool = False) -> Any:
    """A Client of a scheduler address, or of a new local cluster for 'local:N'.

    The local cluster has N worker processes of one thread each (a `_markup`
    call holds the interpreter lock: only processes add cores), on 127.0.0.1.
    They share the command's terminal: their Dask log shows nothing short of critical
    unless `worker_log` (or the user's own DASK_LOGGING__DISTRIBUTED) says otherwise.
    """
    import warnings

    from distributed import Client, LocalCluster

    if cluster.startswith("local:"):
        try:
            n = int(cluster[6:])
        except ValueError:
            raise ValueError(f"local:N needs a number of workers, not {cluster[6:]!r}") from None
        if n < 1:
            raise ValueError("local:N needs at least one worker")
        if not worker_log:  # read by every worker process as it starts; a failed task's
            # own report (a traceback) is not shown: the command says what failed, once
            os.environ.setdefault("DASK_LOGGING__DISTRIBUTED", "critical")
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")  # Dask's notes on ports and dashboards are its own
            local = LocalCluster(  # type: ignore[no-untyped-call]
                n_workers=n,
                threads_per_worker=1,
                processes=True,
                host="127.0.0.1",
                dashboard_address="127.0.0.1:0" if _bokeh() else None,
            )
        client = Client(local)  # type: ignore[no-untyped-call]
        client._velm_local = local  # type: ignore[attr-defined]  # closed by `disconnect`
        return client
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            return Client(cluster, timeout="30s")  # type: ignore[no-untyped-call]
    except (OSError, TimeoutError) as exc:
        raise RunFailed(f"cannot reach the scheduler at {cluster}: {exc}") from None


def _bokeh() -> bool:
    """Whether this machine can serve the dashboard's pages."""
    import importlib.util

    return importlib.util.find_spec("bokeh") is not None


def has_dashboard(client: Any) -> bool:
    """Whether the scheduler serves its dashboard's page. A scheduler started without one
    still names a "dashboard" service (its HTTP server, for health checks): ask the page."""
    import urllib.error
    import urllib.request

    if getattr(client, "_velm_local", None) is not None and not _bokeh():
        return False
    if "dashboard" not in client.scheduler_info().get("services", {}):
        return False
    try:
        with urllib.request.urlopen(client.dashboard_link, timeout=3) as page:
            return bool(page.status == 200)
    except (OSError, ValueError):
        return False


def disconnect(client: Any) -> None:
    local = getattr(client, "_velm_local", None)
    with contextlib.suppress(Exception):  # a lost scheduler: nothing left to close politely
        client.close(timeout=5)
    if local is not None:
        local.close()


def _scheduler_lost(client: Any, exc: BaseException, patience: float = 5.0) -> bool:
    """Whether a failure is the scheduler's connection lost: the client stops running (it tries
    to reconnect) soon after a broken connection, which a task's own failure never causes."""
    from concurrent.futures import CancelledError

    if not isinstance(exc, CancelledError | ConnectionError | TimeoutError | OSError):
        return False
    deadline = time.monotonic() + patience
    while client.status == "running" and time.monotonic() < deadline:
        time.sleep(0.1)
    return bool(client.status != "running")


def _translate(exc: BaseException, client: Any, done: int, total: int) -> BaseException:
    """A worker's failure as the client's own error type (exit status)."""
    if isinstance(exc, OutputError | InputError | KeyboardInterrupt | CannotResume):
        return exc
    from distributed.scheduler import KilledWorker

    if isinstance(exc, KilledWorker):
        return RunFailed(f"a partition's worker died on every try ({exc}); no output was kept")
    if _scheduler_lost(client, exc):
        return SchedulerLost(
            f"lost the Dask scheduler; {done} of {total} partition(s) are finished and kept: "
            "once a scheduler and workers run again, run the same command with --resume"
        )
    if isinstance(exc, OSError):
        return OutputError(f"a worker could not write: {exc}")
    return RunFailed(f"a partition failed: {type(exc).__name__}: {exc}; no output was kept")


def run(
    job: Job | Mapping[str, Job],
    inputs: Sequence[str],
    output: str,
    client: Any,
    *,
    blocksize: int | None = None,
    failures: str | None = None,
    report: str | None = None,
    report_columns: Sequence[str] = (),
    chunk_rows: int = CHUNK_ROWS,
    progress: bool = False,
    resume: bool = False,
) -> Summary:
    """Run a job over input files on the client's cluster; the workers write parts under `output`.

    `job` may be one job per kind of input ("table", "fasta", "fastq"): each file's kind is
    then told by its content, and a file of a kind without a job is an InputError. The jobs
    travel to the workers together, once, so what they share (a germline set) travels once.

    Raises InputError (an input cannot be read), OutputError, RunFailed (SchedulerLost:
    the finished partitions are kept for `resume`), CannotResume, or ValueError (an output
    the cluster cannot write). After any of them the output is as it was before the run.
    """
    start = time.perf_counter()
    jobs = _by_kind(job)
    layout = output_layout(output, failures=failures, report=report, report_columns=report_columns)
    done: dict[str, PartResult] = {}
    run_id = None
    if resume:
        run_id, parts, done = _resumable(job, layout, inputs)
    else:
        workers = len(client.scheduler_info().get("workers", {}))
        parts = partitions(inputs, blocksize, workers, jobs)
    columns = _common_columns(jobs, parts)
    out, created = prepare(layout, run_id)
    futures: list[Any] = []
    token = uuid.uuid4().hex[:8]  # in the keys of this command's tasks
    results: dict[int, PartResult] = {p.index: done[p.name] for p in parts if p.name in done}
    keep = False
    try:
        if not resume:
            parts = count_lines(client, parts)
            _put(out.directory, posixpath.join(out.staging, PLAN),
                 json.dumps(_plan(job, out, inputs, parts)).encode())  # fmt: skip
        todo = [p for p in parts if p.index not in results]
        futures = _submit_parts(client, jobs, todo, out, chunk_rows, token)
        _gather(client, futures, progress, results)
        ordered = [results[p.index] for p in parts]
        describe = [_describe(p, r) for p, r in zip(parts, ordered, strict=True)]
        name = next(iter(jobs.values())).name
        meta = {"job": name, "columns": columns, "inputs": list(inputs)}
        manifest = commit(
            out, ordered, [p.name for p in parts], describe, {**meta, "seconds": _since(start)}
        )
    except BaseException as exc:
        translated = _translate(exc, client, len(results), len(parts))
        keep = isinstance(translated, SchedulerLost | KeyboardInterrupt)
        if futures and not isinstance(translated, SchedulerLost):
            with contextlib.suppress(Exception):
                client.cancel(futures)
                if not keep:  # what they still write would outlive the clearing
                    _wait_for_cancelled(client, token)
        if not keep:
            abandon(out, created)
        if translated is exc:
            raise
        raise translated from None
    workers = len(client.scheduler_info().get("workers", {}))
    summary = Summary(manifest["rows"], manifest["rejected"], time.perf_counter() - start,
                      partitions=len(parts), workers=workers, manifest=manifest)  # fmt: skip
    for r in ordered:
        summary.tally.update(r.tally)
        if r.stats is not None:
            from .report import RunStats

            summary.stats = merged(summary.stats, RunStats.from_json(r.stats))
    return summary


def _since(start: float) -> float:
    return round(time.perf_counter() - start, 3)


def _by_kind(job: Job | Mapping[str, Job]) -> dict[str, Job]:
    return dict(job) if isinstance(job, Mapping) else {"table": job}


def _submit_parts(
    client: Any,
    jobs: dict[str, Job],
    parts: list[Partition],
    out: Outputs,
    chunk_rows: int,
    token: str,
) -> list[Any]:
    """One task a partition, the jobs sent once, together; keys unique to the run, so a rerun
    of the command never meets a finished task of an earlier one."""
    if not parts:
        return []
    [job_future] = client.scatter([jobs], broadcast=False, hash=False)
    futures: list[Any] = client.map(
        _write_file_partition,
        [job_future] * len(parts),
        parts,
        out=out,
        chunk_rows=chunk_rows,
        pure=False,
        key=[f"velm-markup-part-{p.index:05d}-{token}" for p in parts],
    )
    return futures


def _common_columns(jobs: Mapping[str, Job], parts: Sequence[Partition]) -> list[str]:
    """The output columns: every file must be of a kind the jobs take, and its header one its
    job accepts, giving the same columns; checked on the client before anything runs."""
    columns: list[str] | None = None
    first_source = ""
    seen: set[tuple[str, tuple[str, ...]]] = set()
    for p in parts:
        if p.kind not in jobs:
            raise InputError(p.source, 1, "not FASTA or FASTQ reads")
        if (p.kind, p.header) in seen:
            continue
        seen.add((p.kind, p.header))
        trial = copy.deepcopy(jobs[p.kind])
        trial.bind(p.source, list(p.header))
        if columns is None:
            columns, first_source = trial.columns, p.source
        elif trial.columns != columns:
            raise InputError(
                p.source,
                1,
                f"its columns differ from those of {first_source}; "
                "a run's parts must share their columns",
            )
    return columns or []


def _describe(p: Partition, r: PartResult) -> dict[str, Any]:
    """A part's entry in the manifest, besides its files and counts."""
    return {
        "source": p.source,
        "offset": p.offset,
        "length": p.length,
        "first_line": p.first_line,
        "worker": r.worker,
    }


def _gather(
    client: Any, futures: list[Any], progress: bool, results: dict[int, PartResult]
) -> None:
    """Collect the partitions' results into `results` as they finish."""
    from distributed import as_completed

    if progress and futures:
        import sys

        from distributed import progress as show

        # Dask's text progress bar writes to stdout; ours is stderr, stdout stays clean.
        with contextlib.redirect_stdout(sys.stderr):
            show(futures)  # type: ignore[no-untyped-call]
    for f in as_completed(futures):  # type: ignore[no-untyped-call]
        r = f.result()
        results[r.index] = r
        f.release()


# ----------------------------------------------------------------------------
# For users' own graphs


def _write_bag_partition(
    lines: Iterable[str], index: int, job: Job, header: Sequence[str], out: Outputs, chunk_rows: int
) -> PartResult:
    def chunks() -> Iterator[Chunk]:
        batch: list[str] = []
        first = 1
        for line in lines:
            batch.append(line.rstrip("\n").removesuffix("\r"))
            if len(batch) >= chunk_rows:
                yield Chunk(first, batch)
                first += len(batch)
                batch = []
        if batch:
            yield Chunk(first, batch)

    return write_part(job, header, f"partition {index}", chunks(), index, out, _bag_name(index))


def _bag_name(index: int) -> str:
    return f"part-{index:05d}"


def _finish_bag(results: list[PartResult], out: Outputs, meta: dict[str, Any]) -> dict[str, Any]:
    ordered = sorted(results, key=lambda r: r.index)
    names = [_bag_name(r.index) for r in ordered]
    return commit(out, ordered, names, [{} for _ in results], meta)


def write_bag(
    bag: Any,
    job: Job,
    header: Sequence[str],
    output: str,
    *,
    failures: str | None = None,
    report: str | None = None,
    report_columns: Sequence[str] = (),
    chunk_rows: int = CHUNK_ROWS,
) -> Any:
    """A dask Delayed that runs `job` over a bag of data lines, one part per bag partition.

    Every partition holds data lines (text, line endings optional, no header)
    of a table whose header is `header`. Computing the Delayed writes the parts
    and the manifest under `output` (a directory or any fsspec URL) exactly as
    the command does, and returns the manifest; a failure's line is its
    position within its partition (from 1), its part number the partition's.
    The directories are made here, on the client; they must be visible to the
    workers at the same path.

        import dask.bag as db
        lines = db.read_text("q-*.tsv").filter(lambda s: not s.startswith("sequence_id\\t"))
        job = AnnotateJob(example_reference())
        manifest = write_bag(lines, job, header, "out.parquet").compute()

    A run that fails leaves its staging area (`OUT/.velm-markup-*`) behind.
    """
    from dask.delayed import delayed

    trial = copy.deepcopy(job)
    trial.bind("header", list(header))
    out, _ = prepare(
        output_layout(output, failures=failures, report=report, report_columns=report_columns)
    )
    meta = {"job": job.name, "columns": trial.columns, "inputs": None}
    job_node = delayed(job, traverse=False)
    write = delayed(_write_bag_partition, pure=False)
    done = [
        write(part, i, job_node, tuple(header), out, chunk_rows)
        for i, part in enumerate(bag.to_delayed())
    ]
    return delayed(_finish_bag, pure=False)(done, out, meta)

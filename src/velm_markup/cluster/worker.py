"""What runs on a worker: one partition read, run through the job and written as its files."""

from __future__ import annotations

import copy
import dataclasses
import functools
import json
import os
import posixpath
import shutil
import tempfile
import threading
import time
from collections.abc import Callable, Iterable, Mapping, Sequence
from dataclasses import dataclass
from typing import Any

from ..inputs import Chunk
from ..outputs import FAILURE_COLUMNS, LinesSink, OutputError, ParquetSink, TsvSink
from ..pipeline import Job, render, write_results
from .files import _url
from .layout import Outputs, _put
from .partitions import Counted, Partition, block_count, read_partition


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
    lines: int = 0  # the lines that start in the partition's block (plain files)
    holds: bool = True  # whether a record of its own starts there (else its part is dropped)


class CannotWrite(OutputError):
    """A worker that could not write a partition's files (a full disk, a directory it may not
    write): the partition may be tried on another worker."""

    def __init__(self, worker: str, directory: str, reason: str) -> None:
        super().__init__(worker, directory, reason)
        self.worker, self.directory, self.reason = worker, directory, reason

    def __str__(self) -> str:
        return f"worker {self.worker or '(this process)'} could not write in {self.directory}: " \
            f"{self.reason}"  # fmt: skip


def write_part(
    job: Job,
    header: Sequence[str],
    source: str,
    chunks: Iterable[Chunk],
    index: int,
    out: Outputs,
    name: str,
    count: Callable[[], tuple[int, bool]] | None = None,
) -> PartResult:
    """Run the job over one partition's chunks into its files, then its done record: the files
    are all there, or the partition is not done. `count`, called once the chunks are
    written, gives the block's lines and whether it holds a record of its own.

    Raises CannotWrite when this worker cannot write them, InputError for an input that
    cannot be read, StoreUnavailable for an object store that stopped answering.
    """
    start, cpu = time.perf_counter(), time.thread_time()
    job = _bound(job, source, header, out.run)
    local = all(p.local for p in out.places().values())
    try:
        summary, report_rows = _write_files(job, chunks, out, name)
        stats = summary.stats.to_json(cells=True) if summary.stats is not None else None
        lines, holds = count() if count is not None else (0, True)
        result = PartResult(index, summary.rows, summary.rejected, report_rows,
                            dict(summary.tally), time.perf_counter() - start,
                            time.thread_time() - cpu, _worker_address(), stats, lines,
                            holds)  # fmt: skip
        _put(out.directory, out.done(name), json.dumps(dataclasses.asdict(result)).encode())
    except (OSError, OutputError) as exc:
        where = out.staging if local else _worker_directory() or tempfile.gettempdir()
        reason = str(exc) if isinstance(exc, OutputError) else _os_reason(exc)
        raise CannotWrite(_worker_address(), where, reason) from None
    return result


def _os_reason(exc: OSError) -> str:
    name = f"{exc.filename}: " if exc.filename else ""
    return f"{name}{exc.strerror or exc}"


def _write_files(job: Job, chunks: Iterable[Chunk], out: Outputs, name: str) -> tuple[Any, int]:
    """(the job's summary, the report's rows) of a partition written into its files. What goes
    up to an object store is written first on the worker's own disk, then sent whole."""
    places = out.places()
    local_dir = None
    if not all(p.local for p in places.values()):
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
        sinks = _open_sinks(job, out, paths)
        report = sinks[2] if len(sinks) > 2 else None
        summary = write_results(job, lambda form: (render(job, c, form) for c in chunks), *sinks)
        for kind, place in places.items():
            if not place.local:  # one object written whole: there, or not at all
                target = out.staged(kind, name)
                upload = functools.partial(place.fs.put_file, paths[kind], target)
                place.call(upload, f"{_url(place.fs, target)}: upload")
    finally:
        if local_dir is not None:
            shutil.rmtree(local_dir, ignore_errors=True)
    return summary, report.count if report is not None else 0


def _open_sinks(job: Job, out: Outputs, paths: Mapping[str, str]) -> list[Any]:
    """The part's sink, its failures' and (with a report) its report's; none left open when
    one cannot be made."""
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
    return sinks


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
    patience = out.directory.patience
    counted = Counted()
    chunks = read_partition(part, chunk_rows, patience, counted)
    job = jobs[part.kind]
    return write_part(job, part.header, part.source, chunks, part.index, out, part.name,
                      lambda: block_count(part, counted, patience))  # fmt: skip

"""Driving a job over one input: chunks in, rendered chunks out, in input order.

With `jobs` > 1 the chunks go to worker processes, at most a few in flight
each, so memory stays flat however long the input; the results are written in
input order, so the output is byte-identical to a one-process run. Rendering
(TSV text or an Arrow batch) happens in the worker, next to the rows.
"""

from __future__ import annotations

import contextlib
import itertools
import logging
import os
import signal
import sys
import threading
import time
from collections import Counter, deque
from collections.abc import Callable, Iterable, Iterator
from concurrent.futures import Future, ProcessPoolExecutor
from concurrent.futures.process import BrokenProcessPool
from dataclasses import dataclass, field
from typing import Any, BinaryIO, Protocol

from .inputs import Block, Chunk, TableReader
from .outputs import (
    ChunkForm,
    LinesSink,
    ParquetSink,
    StagedFile,
    TsvSink,
    commit_all,
    render_tsv,
)
from .records import ChunkResult
from .workers import calm, context, die_with, starting, stop_helpers

log = logging.getLogger(__name__)

CHUNK_ROWS = 1000


class Job(Protocol):
    """A per-record computation over an input's records: annotate, audit, align."""

    name: str
    columns: list[str]
    # The input already open, when the command opened it to tell its kind (a pipe, which
    # is read once); None otherwise.
    stream: BinaryIO | None

    def reader(self, source: str) -> TableReader:
        """The input's reader: a table's, or the job's own kind of records."""
        ...

    def bind(self, source: str, header: list[str]) -> None: ...
    def types(self) -> dict[str, str]: ...
    def process(self, chunk: Chunk) -> ChunkResult: ...


class RunFailed(Exception):
    """The run stopped before its end; nothing was left under a final name."""


@dataclass
class Rendered:
    """A processed chunk, ready to write."""

    payload: Any
    rows: int
    failures: list[tuple[int, str, str]]
    report: list[tuple[Any, ...]]
    tally: dict[str, int]
    source: str | None = None  # the input of the chunk, when a run reads several
    stats: Any = None  # report.RunStats of the chunk, when the job counts them


@dataclass
class Summary:
    """What a run did, here or on a cluster (where it also says how it was shared out)."""

    rows: int = 0
    rejected: int = 0
    seconds: float = 0.0
    tally: Counter[str] = field(default_factory=Counter)
    partitions: int = 1
    workers: int = 1
    manifest: dict[str, Any] = field(default_factory=dict)  # a cluster run's _SUCCESS
    stats: Any = None  # report.RunStats of the run, when its job counts them


def merged(total: Any, more: Any) -> Any:
    """Run statistics added up: `more` taken over, or merged into `total`."""
    if total is None:
        return more
    total.merge(more)
    return total


def render(job: Job, chunk: Chunk, form: ChunkForm) -> Rendered:
    """Process a chunk and render its rows in the output's form (bytes, or an Arrow batch)."""
    result = job.process(chunk)
    text = result.text if result.text is not None else render_tsv(result.rows, len(job.columns))
    payload = form.encode(text)
    rows = len(result.rows) if result.text is None else text.count("\n")  # one LF per row
    return Rendered(
        payload, rows, result.failures, result.report, result.tally, result.source, result.stats
    )


# Worker-process state: the job and the output's chunk form, set once per worker.
_worker: tuple[Job, Any] | None = None


def _init_worker(job: Job, form: ChunkForm, parent: int) -> None:
    global _worker
    die_with(parent)
    calm()
    _worker = (job, form)


def _render_in_worker(block: Block) -> Rendered:
    """A block decoded, processed and rendered, ready to write."""
    assert _worker is not None
    return render(_worker[0], block.decode(), _worker[1])


class Progress:
    """Rows done, rows per second, and time left when the input's size is known (on a terminal)."""

    def __init__(self, enabled: bool, total_bytes: int | None, label: str) -> None:
        self.bar: Any = None
        if not enabled:
            return
        from tqdm import tqdm

        tqdm.monitor_interval = 0  # no monitor thread: worker processes are started after this
        if total_bytes:
            self.bar = tqdm(
                total=total_bytes,
                unit="B",
                unit_scale=True,
                unit_divisor=1024,
                desc=label,
                file=sys.stderr,
                dynamic_ncols=True,
                leave=False,
            )
        else:
            self.bar = tqdm(
                unit=" rows",
                unit_scale=True,
                desc=label,
                file=sys.stderr,
                dynamic_ncols=True,
                leave=False,
            )
        self.sized = bool(total_bytes)
        self.start = time.perf_counter()
        self.done = 0

    def update(self, rows: int, position: int) -> None:
        if self.bar is None:
            return
        self.done += rows
        if self.sized:
            self.bar.update(max(0, position - self.bar.n))
            rate = self.done / max(time.perf_counter() - self.start, 1e-9)
            self.bar.set_postfix_str(f"{self.done:,} rows, {rate:,.0f} rows/s", refresh=False)
        else:
            self.bar.update(rows)

    def close(self) -> None:
        if self.bar is not None:
            self.bar.close()


@contextlib.contextmanager
def _interrupts_deferred() -> Iterator[None]:
    """Ctrl-C and SIGTERM held until the block ends, then raised as KeyboardInterrupt.

    Submitting work may start a worker process; interrupted halfway, the new process
    finds the pool's semaphores gone and prints a traceback. Outside the main thread
    (no signal handlers there) this does nothing.
    """
    if threading.current_thread() is not threading.main_thread():
        yield
        return
    caught: list[int] = []
    signals = (signal.SIGINT, signal.SIGTERM)
    before = {s: signal.signal(s, lambda signum, frame: caught.append(signum)) for s in signals}
    try:
        yield
    except BaseException:
        if caught:  # whatever broke, it broke because of the interrupt
            raise KeyboardInterrupt from None
        raise
    finally:
        for s, handler in before.items():
            signal.signal(s, handler)
    if caught:
        raise KeyboardInterrupt


def _results(
    job: Job, reader: TableReader, form: ChunkForm, jobs: int, chunk_rows: int
) -> Iterator[Rendered]:
    blocks = reader.blocks(chunk_rows)
    # An input of a few chunks' rows runs in this process: starting workers costs more than
    # they save.
    head: list[Block] = []
    lines = 0
    small = jobs <= 1
    if not small:
        for block in blocks:
            head.append(block)
            lines += block.count
            if lines > 2 * jobs * chunk_rows:
                break
        else:
            small = True
    if small:
        for block in itertools.chain(head, blocks):
            yield render(job, block.decode(), form)
        return
    pool = ProcessPoolExecutor(
        jobs, mp_context=context(), initializer=_init_worker, initargs=(job, form, os.getpid())
    )
    pending: deque[Future[Rendered]] = deque()
    finished = False
    try:
        for block in itertools.chain(head, blocks):
            # a worker may start here: never half-started, and never interrupted as it starts
            with _interrupts_deferred(), starting():
                pending.append(pool.submit(_render_in_worker, block))
            if len(pending) >= 2 * jobs:
                yield pending.popleft().result()
        while pending:
            yield pending.popleft().result()
        finished = True
    except BrokenProcessPool:
        raise RunFailed(
            "a worker process died (killed, or out of memory); no output was kept"
        ) from None
    finally:
        # Stopped early or not, the pool is shut down whole before this returns: queued
        # work is dropped, the few chunks in hand finish and every worker is reaped.
        # Killing busy workers instead can leave the pool's threads blocked on a
        # half-written message, and the process hangs or prints their tracebacks at exit.
        pool.shutdown(wait=True, cancel_futures=not finished)
        del pool, pending  # the pool's queues and their semaphores go with it
        stop_helpers()


def write_results(
    job: Job,
    results_of: Callable[[Any], Iterable[Rendered]],
    sink: TsvSink | ParquetSink,
    failures: LinesSink,
    report: LinesSink | None = None,
    on_chunk: Callable[[Rendered], None] | None = None,
    files: Callable[[Summary], Iterable[tuple[str, bytes]]] | None = None,
) -> Summary:
    """Write rendered chunks into open sinks and commit them all, or abort them all.

    `results_of(form)` gives the chunks once the output is begun, rendered in the
    output's chunk form; `files(summary)` the run's small files (path, content), such as a
    summary, committed with the outputs.
    """
    summary = Summary()
    start = time.perf_counter()
    sinks = [s for s in (sink, failures, report) if s is not None]
    staged: list[StagedFile] = []
    try:
        sink.begin(job.columns)
        for done in results_of(sink.form):
            sink.write(done.payload)
            failures.write_rows(
                done.failures if done.source is None else [(*f, done.source) for f in done.failures]
            )
            if report is not None:
                report.write_rows(done.report)
            summary.rows += done.rows
            summary.rejected += len(done.failures)
            summary.tally.update(done.tally)
            if done.stats is not None:
                summary.stats = merged(summary.stats, done.stats)
            for line, sid, reason in done.failures:
                log.info("line %d (%s) rejected: %s", line, sid, reason)
            if on_chunk is not None:
                on_chunk(done)
        summary.seconds = time.perf_counter() - start
        for path, data in files(summary) if files is not None else ():
            staged.append(StagedFile(path, data))
    except BaseException:
        for s in [*sinks, *staged]:
            s.abort()
        raise
    commit_all([*sinks, *staged])
    return summary


def run(
    job: Job,
    reader: TableReader,
    sink: TsvSink | ParquetSink,
    failures: LinesSink,
    report: LinesSink | None = None,
    *,
    jobs: int = 1,
    chunk_rows: int = CHUNK_ROWS,
    progress: bool = False,
    files: Callable[[Summary], Iterable[tuple[str, bytes]]] | None = None,
) -> Summary:
    """Run a job over a bound reader into open sinks; commits them, and `files`, all or
    none."""
    bar = Progress(progress, reader.size, job.name)
    try:
        return write_results(
            job,
            lambda form: _results(job, reader, form, jobs, chunk_rows),
            sink,
            failures,
            report,
            on_chunk=lambda done: bar.update(done.rows + len(done.failures), reader.position()),
            files=files,
        )
    finally:
        bar.close()

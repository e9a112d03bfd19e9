"""Running a job over input files on a cluster, from plan to manifest."""

from __future__ import annotations

import contextlib
import copy
import json
import posixpath
import time
import uuid
from collections.abc import Mapping, Sequence
from typing import Any

from ..inputs import InputError
from ..pipeline import CHUNK_ROWS, Job, Summary
from .client import SchedulerLost, _translate
from .files import PLAN
from .layout import Outputs, _put, output_layout
from .partitions import Partition, count_lines, partitions
from .resume import _plan, _resumable
from .staging import abandon, commit, prepare
from .worker import PartResult, _write_file_partition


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
    run_id, parts, done = _planned(job, jobs, layout, inputs, blocksize, client, resume)
    columns = _common_columns(jobs, parts)
    out, created = prepare(layout, run_id)
    futures: list[Any] = []
    token = uuid.uuid4().hex[:8]  # in the keys of this command's tasks
    results: dict[int, PartResult] = {p.index: done[p.name] for p in parts if p.name in done}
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
        _abandon(translated, client, futures, token, out, created)
        if translated is exc:
            raise
        raise translated from None
    return _summary(client, manifest, ordered, start)


def _planned(
    job: Job | Mapping[str, Job],
    jobs: Mapping[str, Job],
    layout: Outputs,
    inputs: Sequence[str],
    blocksize: int | None,
    client: Any,
    resume: bool,
) -> tuple[str | None, list[Partition], dict[str, PartResult]]:
    """(the run's id, its partitions, the results of those already done): a new run's
    partitions, lines not yet counted, or an interrupted run's from its plan."""
    if resume:
        return _resumable(job, layout, inputs)
    workers = len(client.scheduler_info().get("workers", {}))
    return None, partitions(inputs, blocksize, workers, jobs), {}


def _abandon(
    failure: BaseException,
    client: Any,
    futures: list[Any],
    token: str,
    out: Outputs,
    created: Sequence[str],
) -> None:
    """After a failure: the tasks cancelled and the run's files removed, unless it can be
    resumed (the scheduler lost, the client interrupted)."""
    keep = isinstance(failure, SchedulerLost | KeyboardInterrupt)
    if futures and not isinstance(failure, SchedulerLost):
        with contextlib.suppress(Exception):
            client.cancel(futures)
            if not keep:  # what they still write would outlive the clearing
                _wait_for_cancelled(client, token)
    if not keep:
        abandon(out, created)


def _summary(
    client: Any, manifest: dict[str, Any], ordered: Sequence[PartResult], start: float
) -> Summary:
    workers = len(client.scheduler_info().get("workers", {}))
    summary = Summary(manifest["rows"], manifest["rejected"], time.perf_counter() - start,
                      partitions=manifest["partitions"], workers=workers,
                      manifest=manifest)  # fmt: skip
    for r in ordered:
        summary.tally.update(r.tally)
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

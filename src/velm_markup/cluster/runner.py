"""Running a job over input files on a cluster, from plan to manifest."""

from __future__ import annotations

import contextlib
import copy
import dataclasses
import json
import posixpath
import time
import uuid
from collections.abc import Callable, Iterable, Mapping, Sequence
from typing import Any

from ..inputs import InputError
from ..outputs import StagedFile, commit_all
from ..pipeline import CHUNK_ROWS, Job, Summary, merged
from .client import SchedulerLost, _translate
from .files import PLAN
from .layout import Outputs, _put, output_layout
from .partitions import NUMBERED_FROM, Partition, cut
from .resume import _plan, _resumable
from .staging import abandon, commit, prepare
from .store import StoreUnavailable
from .tasks import Resumable, Tasks, gather, wait_for_cancelled
from .worker import PartResult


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
    files: Callable[[Summary], Iterable[tuple[str, bytes]]] | None = None,
) -> Summary:
    """Run a job over input files on the client's cluster; the workers write parts under `output`.

    `files(summary)` gives the run's small files (path, content), such as a summary or a
    page, written whole before the output is committed and placed with it, or not at all.

    `job` may be one job per kind of input ("table", "fasta", "fastq"): each file's kind is
    then told by its content, and a file of a kind without a job is an InputError. The jobs
    travel to the workers together, once, so what they share (a germline set) travels once.

    Raises InputError (an input cannot be read), OutputError, RunFailed (Resumable, for a
    failure of the cluster or its storage: the lost scheduler, workers that die on every
    try or cannot write, an object store that stopped answering; the finished partitions
    are then kept for `resume`), CannotResume, or ValueError (an output the cluster cannot
    write). After any of them the output is as it was before the run.
    """
    start = time.perf_counter()
    jobs = _by_kind(job)
    layout = output_layout(output, failures=failures, report=report, report_columns=report_columns)
    run_id, parts, done, blocksize = _planned(job, jobs, layout, inputs, blocksize, client, resume)
    columns = _common_columns(jobs, parts)
    out, created = prepare(layout, run_id)
    tasks = None
    token = uuid.uuid4().hex[:8]  # in the keys of this command's tasks
    results: dict[int, PartResult] = {p.index: done[p.name] for p in parts if p.name in done}
    try:
        if not resume:
            plan = _plan(job, out, inputs, parts, blocksize)
            _put(out.directory, posixpath.join(out.staging, PLAN), json.dumps(plan).encode())
        tasks = Tasks(client, jobs, out, chunk_rows, token, parts)
        tasks.submit([p for p in parts if p.index not in results])
        gather(tasks, progress, results)
        kept, shifts, dropped = _numbered(parts, [results[p.index] for p in parts])
        ordered = [results[p.index] for p in kept]
        describe = [_describe(numbered, r) for numbered, r in zip(kept, ordered, strict=True)]
        meta = {"job": next(iter(jobs.values())).name, "columns": columns,
                "inputs": list(inputs), **({"resumed": len(done)} if resume else {})}  # fmt: skip
        names = [p.name for p in kept]
        meta["seconds"] = _since(start)
        staged = [StagedFile(*f) for f in (files(_summary(client, {}, ordered, start))
                                           if files is not None else ())]  # fmt: skip
        committed: list[dict[str, Any]] = []
        the_output = _Commit(lambda: committed.append(
            commit(out, ordered, names, describe, meta, shifts, dropped)))  # fmt: skip
        commit_all([the_output, *staged])  # the output's manifest last, once the files stand
        manifest = committed[0]
    except BaseException as exc:
        translated = _translate(exc, client, len(results), len(parts))
        _abandon(translated, client, tasks, out, created)
        if translated is exc:
            raise
        raise translated from None
    return _summary(client, manifest, ordered, start)


def _numbered(
    parts: Sequence[Partition], results: Sequence[PartResult]
) -> tuple[list[Partition], list[int], list[str]]:
    """(the partitions that hold records, each with its first line in its file; what their
    failures' line numbers take to be numbered in the file; the names of those dropped).

    A task that did not know its block's first line numbered the block's lines from
    NUMBERED_FROM and counted them; the lines of the blocks before it, in order, place it
    in its file. A block that holds no record of its own (the tail of a long line or
    record, or the header alone) would give a part of nothing but the header: it is
    dropped.
    """
    kept: list[Partition] = []
    shifts: list[int] = []
    dropped: list[str] = []
    line = 1
    for i, (p, r) in enumerate(zip(parts, results, strict=True)):
        if i and (p.path != parts[i - 1].path or p.fs != parts[i - 1].fs):
            line = 1
        if p.gzip or r.holds:
            first = line if p.first_line is None else p.first_line
            kept.append(dataclasses.replace(p, first_line=first))
            shifts.append(line - NUMBERED_FROM if p.first_line is None else 0)
        else:
            dropped.append(p.name)
        line += r.lines
    return kept, shifts, dropped


def _planned(
    job: Job | Mapping[str, Job],
    jobs: Mapping[str, Job],
    layout: Outputs,
    inputs: Sequence[str],
    blocksize: int | None,
    client: Any,
    resume: bool,
) -> tuple[str | None, list[Partition], dict[str, PartResult], int | None]:
    """(the run's id, its partitions, the results of those already done, the blocksize): a
    new run's partitions, lines not yet counted, or an interrupted run's from its plan."""
    if resume:
        return (*_resumable(job, layout, inputs, blocksize), blocksize)
    workers = len(client.scheduler_info().get("workers", {}))
    parts, blocksize = cut(inputs, blocksize, workers, jobs)
    return None, parts, {}, blocksize


def _abandon(
    failure: BaseException, client: Any, tasks: Tasks | None, out: Outputs, created: Sequence[str]
) -> None:
    """After a failure: the tasks cancelled and the run's files removed, unless it can be
    resumed (a failure of the cluster or its storage, or the client interrupted). A removal
    an object store cuts short leaves the run resumable, and says so."""
    keep = isinstance(failure, Resumable | KeyboardInterrupt)
    if tasks is not None and not isinstance(failure, SchedulerLost):
        with contextlib.suppress(Exception):
            client.cancel(tasks.futures())
            if not keep:  # what they still write would outlive the clearing
                wait_for_cancelled(client, tasks.token)
    if keep:
        return
    try:
        abandon(out, created)
    except StoreUnavailable as exc:
        raise Resumable(
            f"{failure}; the run's files could not be removed ({exc}): they are kept, and the "
            "same command with --resume finishes the run (or remove them by hand)"
        ) from None


class _Commit:
    """The cluster output as one of a run's committed files: its commit is its placing."""

    def __init__(self, place: Callable[[], None]) -> None:
        self.place = place

    def prepare(self) -> None:
        pass

    def unplace(self) -> None:
        pass  # placed last: nothing after it can fail

    def abort(self) -> None:
        pass  # the run's failure abandons the staging area


def _summary(
    client: Any, manifest: dict[str, Any], ordered: Sequence[PartResult], start: float
) -> Summary:
    """The run's summary; before the commit (no manifest yet), from the parts' results."""
    workers = len(client.scheduler_info().get("workers", {}))
    rows = manifest.get("rows", sum(r.rows for r in ordered))
    rejected = manifest.get("rejected", sum(r.rejected for r in ordered))
    summary = Summary(rows, rejected, time.perf_counter() - start,
                      partitions=manifest.get("partitions", len(ordered)), workers=workers,
                      manifest=manifest)  # fmt: skip
    for r in ordered:
        summary.tally.update(r.tally)
        if r.stats is not None:
            from ..report import RunStats

            summary.stats = merged(summary.stats, RunStats.from_json(r.stats))
    return summary


def _since(start: float) -> float:
    return round(time.perf_counter() - start, 3)


def _by_kind(job: Job | Mapping[str, Job]) -> dict[str, Job]:
    return dict(job) if isinstance(job, Mapping) else {"table": job}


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

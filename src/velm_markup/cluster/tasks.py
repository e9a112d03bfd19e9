"""The partitions' tasks on the cluster: submitted, collected, and tried again elsewhere.

The jobs travel as a task of their own, whose result every partition's task takes: the
scheduler holds what the task is made of (the pickled jobs), so when every worker that
held the jobs is lost, it runs that task again on a worker that joins, and the run goes
on. (Data scattered to workers has no such recipe: it is gone with its last holder.)

A partition whose worker cannot write its files (a full disk, a directory it may not
write) is tried again on the workers that have not failed so, MAX_TRIES times in all.
"""

from __future__ import annotations

import contextlib
import pickle
import sys
import time
import warnings
from collections.abc import Mapping, Sequence
from typing import Any

from ..inputs import InputError
from ..pipeline import Job, RunFailed
from .layout import Outputs
from .partitions import NUMBERED_FROM, Partition, lines_before
from .worker import CannotWrite, PartResult, _write_file_partition

MAX_TRIES = 3


class Resumable(RunFailed):
    """A failure of the cluster or its storage, not of the inputs: the finished partitions
    are kept for --resume."""


def _unpickled(payload: bytes) -> Any:
    return pickle.loads(payload)


class Tasks:
    """A run's partition tasks in flight, and the write failures of each partition."""

    def __init__(
        self,
        client: Any,
        jobs: Mapping[str, Job],
        out: Outputs,
        chunk_rows: int,
        token: str,
        parts: Sequence[Partition] = (),
    ) -> None:
        self.client, self.out, self.chunk_rows, self.token = client, out, chunk_rows, token
        self.parts = parts  # the run's, all of them: where a task's line numbers are placed
        self.pending: dict[Any, Partition] = {}
        self.failed: dict[int, list[CannotWrite]] = {}
        self.bad: set[str] = set()
        import cloudpickle  # Dask's own: a job class of the user's __main__ travels by value

        payload = cloudpickle.dumps(dict(jobs), protocol=5)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")  # Dask's note on a large task: the jobs are one
            self.jobs = client.submit(_unpickled, payload, key=f"velm-markup-jobs-{token}",
                                      pure=False)  # fmt: skip

    def key(self, part: Partition) -> str:
        """Keys unique to the command, so that a rerun never meets a finished task of an
        earlier one; the token in every key tells this command's tasks on the workers."""
        tries = len(self.failed.get(part.index, ()))
        return f"velm-markup-part-{part.index:05d}-{self.token}" + (f"-{tries}" if tries else "")

    def submit(self, parts: list[Partition]) -> list[Any]:
        futures: list[Any] = self.client.map(
            _write_file_partition,
            [self.jobs] * len(parts),
            parts,
            out=self.out,
            chunk_rows=self.chunk_rows,
            pure=False,
            key=[self.key(p) for p in parts],
        )
        self.pending.update(zip(futures, parts, strict=True))
        return futures

    def again(self, part: Partition, failure: CannotWrite) -> Any:
        """The partition's task on the workers that have not failed to write, or a Resumable
        failure naming every worker and directory it failed in."""
        tries = self.failed.setdefault(part.index, [])
        tries.append(failure)
        self.bad.add(failure.worker)
        workers = set(self.client.scheduler_info().get("workers", {})) - self.bad
        if len(tries) >= MAX_TRIES or not workers:
            raise Resumable(
                f"{part.source}, partition {part.index}: no worker could write its files ("
                + "; ".join(str(f) for f in tries)
                + "); the finished partitions are kept: once a worker can write, run the same "
                "command with --resume"
            )
        # Loose: should those workers all leave, any that joins may take it.
        [future] = self.client.map(
            _write_file_partition, [self.jobs], [part], out=self.out,
            chunk_rows=self.chunk_rows, pure=False, key=[self.key(part)],
            workers=sorted(workers), allow_other_workers=True,
        )  # fmt: skip
        self.pending[future] = part
        return future

    def placed(self, exc: InputError, part: Partition) -> InputError:
        """An input error of a task that numbered its block's lines from NUMBERED_FROM, with
        the line numbered in its file: the blocks before it counted here (a failed run only)."""
        if part.first_line is not None or exc.line is None:
            return exc
        first = 1 + lines_before(part, self.parts, self.out.directory.patience)
        return InputError(exc.path, exc.line - NUMBERED_FROM + first, exc.reason)

    def futures(self) -> list[Any]:
        return [self.jobs, *self.pending]


def gather(tasks: Tasks, progress: bool, results: dict[int, PartResult]) -> None:
    """Collect the partitions' results into `results` as they finish; a partition its worker
    could not write goes to another."""
    from distributed import as_completed

    if not tasks.pending:
        return
    if progress:
        from distributed import progress as show

        # Dask's text progress bar writes to stdout; ours is stderr, stdout stays clean.
        with contextlib.redirect_stdout(sys.stderr):
            show(list(tasks.pending))  # type: ignore[no-untyped-call]
    finished = as_completed(list(tasks.pending))  # type: ignore[no-untyped-call]
    for f in finished:
        part = tasks.pending.pop(f)
        try:
            r = f.result()
        except CannotWrite as exc:
            finished.add(tasks.again(part, exc))  # type: ignore[no-untyped-call]
            continue
        except InputError as exc:
            raise tasks.placed(exc, part) from None
        results[r.index] = r
        f.release()


def _running(token: str, dask_worker: Any = None) -> int:
    """On a worker: how many of a command's tasks run there, cancelled ones too (a cancelled
    task runs on to its end)."""
    return sum(token in str(ts.key) for ts in dask_worker.state.executing)


def wait_for_cancelled(client: Any, token: str, patience: float = 120.0) -> None:
    """Wait until no task of this command runs on any worker: a task cancelled mid-write
    would otherwise write its files after they have been cleared away."""
    deadline = time.monotonic() + patience
    with contextlib.suppress(Exception):  # no answer from the cluster: nothing more to wait for
        while time.monotonic() < deadline:
            if not sum(client.run(_running, token).values()):
                return
            time.sleep(0.1)

"""Clones on a Dask cluster: the buckets of whole groups clustered by the workers.

This process reads the input, finds the groups and routes the rows to bucket files as
it does alone; each bucket then travels to a worker inside its task (so that the
scheduler can run it again on another worker): as its file's path to the workers of a
local:N cluster, as the file's bytes to others. It comes back as its rows' clones in
the bucket. Buckets are numbered and their clones written in bucket order, as alone, so
the output is the same file; a few buckets per worker are in flight at a time, so that
this process holds a bounded amount of them.
"""

from __future__ import annotations

import os
import uuid
from collections import deque
from collections.abc import Callable, Iterator
from typing import Any

from ..pipeline import RunFailed
from . import groups

IN_FLIGHT_PER_WORKER = 2  # buckets read by workers of this machine


def _on_worker(fn: Callable[..., Any], bucket: bytes | str, *args: Any) -> Any:
    """`fn` of a bucket given as its file's bytes, or as its file's path on this machine."""
    raw = bucket if isinstance(bucket, bytes) else groups.bucket_bytes(bucket)
    # A group's products are small: a worker's BLAS threads, one per core unless its
    # environment said otherwise, would only spin (six times the wall time measured on a
    # `dask worker` of a shared 15-core machine).
    try:
        from threadpoolctl import threadpool_limits
    except ImportError:  # pragma: no cover  (the cluster extra installs it)
        return fn(groups.bucket_of(raw), *args)
    with threadpool_limits(1, user_api="blas"):
        return fn(groups.bucket_of(raw), *args)


class OnCluster:
    """An `assign.BucketMap` that runs each bucket's function on the client's workers."""

    def __init__(self, client: Any, same_machine: bool) -> None:
        self.client = client
        # Workers of this machine (local:N) read the buckets' files themselves; others get
        # each bucket's bytes, which this process holds while the bucket is in flight.
        self.same_machine = same_machine
        self.token = uuid.uuid4().hex[:8]  # in the keys of this command's tasks
        self.buckets_done = 0

    def _window(self) -> int:
        workers = len(self.client.scheduler_info().get("workers", {}))
        if self.same_machine:
            return max(2, IN_FLIGHT_PER_WORKER * workers)
        return max(2, workers + 1)  # one waiting for each worker: the bytes held stay few

    def __call__(
        self, fn: Callable[..., Any], spool: str, buckets: int, *args: Any
    ) -> Iterator[Any]:
        pending: deque[Any] = deque()
        name = getattr(fn, "__name__", "bucket")
        window = self._window()
        try:
            for b in range(buckets):
                key = f"velm-clones-{name}-{self.token}-{b}"
                path = os.path.abspath(groups.bucket_path(spool, b))  # workers' own cwd
                bucket = path if self.same_machine else groups.bucket_bytes(path)
                pending.append(self._submit(key, fn, bucket, *args))
                while len(pending) >= window or (b == buckets - 1 and pending):
                    yield self._result(pending.popleft(), buckets)
        finally:
            for future in pending:
                future.cancel()

    def _submit(self, key: str, fn: Callable[..., Any], bucket: bytes | str, *args: Any) -> Any:
        """The bucket's task, its bytes (or path) in the task itself: a task whose worker
        dies is run again elsewhere, which data scattered to that worker would not allow."""
        import warnings

        with warnings.catch_warnings():
            warnings.simplefilter("ignore")  # Dask warns of large tasks: a bucket is one
            return self.client.submit(_on_worker, fn, bucket, *args, key=key)

    def _result(self, future: Any, buckets: int) -> Any:
        try:
            result = future.result()
        except (KeyboardInterrupt, MemoryError):
            raise
        except Exception as exc:
            raise _failed(exc, self.client, self.buckets_done, buckets) from None
        finally:
            future.release()
        self.buckets_done += 1
        return result


def _failed(exc: BaseException, client: Any, done: int, total: int) -> RunFailed:
    from distributed.scheduler import KilledWorker

    from ..cluster.client import _scheduler_lost

    where = f"after {done} of {total} bucket(s); no output was kept"
    if _scheduler_lost(client, exc):
        return RunFailed(f"lost the Dask scheduler {where}")
    if isinstance(exc, KilledWorker):
        return RunFailed(f"a bucket's workers died on every try ({exc}) {where}")
    return RunFailed(f"a bucket failed on the cluster: {type(exc).__name__}: {exc} {where}")

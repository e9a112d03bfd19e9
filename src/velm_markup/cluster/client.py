"""The Dask client: connecting to a scheduler or a local cluster, and telling its failures."""

from __future__ import annotations

import contextlib
import os
import time
from typing import Any

from ..inputs import InputError
from ..outputs import OutputError
from ..pipeline import RunFailed
from .resume import CannotResume
from .store import StoreUnavailable
from .tasks import Resumable


class SchedulerLost(Resumable):
    """The scheduler went away; the finished partitions are kept for --resume."""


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
    _check_tls(cluster)
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            return Client(cluster, timeout="30s")  # type: ignore[no-untyped-call]
    except (OSError, TimeoutError) as exc:
        raise RunFailed(f"cannot reach the scheduler at {cluster}: {exc}") from None


def _check_tls(address: str) -> None:
    """A tls:// scheduler needs the client's certificates, from Dask's configuration: a
    ValueError saying which, rather than a connection that fails on the way."""
    if not address.startswith("tls://"):
        return
    from distributed.security import Security

    try:
        context = Security().get_connection_args("client").get("ssl_context")  # type: ignore[no-untyped-call]
    except (OSError, ValueError) as exc:
        raise ValueError(f"{address}: the TLS configuration cannot be read: {exc}") from None
    if context is None:
        raise ValueError(
            f"{address}: a tls:// scheduler needs certificates: set Dask's "
            "distributed.comm.tls.ca-file, .client.cert and .client.key (for example "
            "DASK_DISTRIBUTED__COMM__TLS__CA_FILE, DASK_DISTRIBUTED__COMM__TLS__CLIENT__CERT "
            "and DASK_DISTRIBUTED__COMM__TLS__CLIENT__KEY)"
        )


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
    if isinstance(exc, OutputError | InputError | KeyboardInterrupt | CannotResume | Resumable):
        return exc
    from distributed.scheduler import KilledWorker

    kept = f"{done} of {total} partition(s) are finished and kept"
    if isinstance(exc, KilledWorker):
        return Resumable(
            f"a partition's workers died on every try ({exc}); {kept}: once workers run again, "
            "run the same command with --resume (a partition that kills its worker every time "
            "will do so again)"
        )
    if isinstance(exc, StoreUnavailable):
        return Resumable(f"{exc}; {kept}: run the same command with --resume once it answers")
    if _scheduler_lost(client, exc):
        return SchedulerLost(
            f"lost the Dask scheduler; {kept}: "
            "once a scheduler and workers run again, run the same command with --resume"
        )
    if isinstance(exc, OSError):
        return OutputError(f"a worker could not write: {exc}")
    return RunFailed(f"a partition failed: {type(exc).__name__}: {exc}; no output was kept")

"""Calls to an object store, retried with backoff while its errors are transient.

An object store that does not answer for a few seconds (a restart, a network blip) or
asks its clients to slow down must not cost a run: every call the cluster path makes to
one (uploads, listings, reads, removals) is retried while its error is of those kinds,
for up to `patience` seconds (default STORE_PATIENCE, or VELM_MARKUP_STORE_PATIENCE),
waiting twice as long after each try (from 0.1 s, at most 5 s between tries). Any other
error is raised at once; a local filesystem's calls are never retried.
"""

from __future__ import annotations

import errno
import logging
import os
import random
import time
from collections.abc import Callable
from typing import TypeVar

from ..pipeline import RunFailed

log = logging.getLogger(__name__)

T = TypeVar("T")

STORE_PATIENCE = 30.0
_FIRST_WAIT, _LONGEST_WAIT = 0.1, 5.0
# The transport errors of the object stores' clients (botocore, aiohttp, fsspec), by name:
# none of them need be installed for the others to be told.
_TRANSIENT_TYPES = frozenset({
    "EndpointConnectionError", "ConnectTimeoutError", "ReadTimeoutError", "ConnectionClosedError",
    "ProxyConnectionError", "ClientConnectorError", "ServerDisconnectedError", "ClientOSError",
    "ServerTimeoutError", "ClientPayloadError", "FSTimeoutError", "IncompleteRead",
    "ResponseStreamingError",
})  # fmt: skip
_TRANSIENT_ERRNOS = frozenset({
    errno.EBUSY, errno.EAGAIN, errno.ETIMEDOUT, errno.ECONNREFUSED, errno.ECONNRESET,
    errno.ECONNABORTED, errno.EPIPE, errno.EHOSTUNREACH, errno.ENETUNREACH,
})  # fmt: skip
# A store's own answers that mean "later": throttling, a busy or restarting service.
_TRANSIENT_CODES = ("SlowDown", "Throttl", "RequestTimeout", "ServiceUnavailable",
                    "InternalError", "503")  # fmt: skip


class StoreUnavailable(RunFailed):
    """An object store that kept failing with transient errors for the whole patience."""


def patience() -> float:
    """Seconds a transient store error is retried: VELM_MARKUP_STORE_PATIENCE, else 30."""
    try:
        return max(0.0, float(os.environ.get("VELM_MARKUP_STORE_PATIENCE", STORE_PATIENCE)))
    except ValueError:
        return STORE_PATIENCE


def transient(exc: BaseException) -> bool:
    """Whether an error from an object store's client may pass if the call is made again."""
    if isinstance(exc, ConnectionError | TimeoutError):
        return True
    if any(t.__name__ in _TRANSIENT_TYPES for t in type(exc).__mro__):
        return True
    if isinstance(exc, OSError) and exc.errno in _TRANSIENT_ERRNOS:
        return True
    if type(exc).__name__ == "ClientError":  # botocore's, not translated by the filesystem
        return any(code in str(exc) for code in _TRANSIENT_CODES)
    return False


def retrying(call: Callable[[], T], what: str, seconds: float | None = None) -> T:
    """call(), again while it fails with a transient error, for up to `seconds` (default:
    `patience()`); then StoreUnavailable naming `what` and the last error."""
    limit = patience() if seconds is None else seconds
    deadline = time.monotonic() + limit
    wait = _FIRST_WAIT
    while True:
        try:
            return call()
        except Exception as exc:
            if not transient(exc):
                raise
            left = deadline - time.monotonic()
            if left <= 0:
                raise StoreUnavailable(
                    f"{what}: the object store kept failing for {limit:g} s: "
                    f"{type(exc).__name__}: {exc}"
                ) from None
            log.info("%s: %s; trying again", what, type(exc).__name__)
            time.sleep(min(left, wait * random.uniform(0.5, 1.0)))  # spread out many clients
            wait = min(wait * 2, _LONGEST_WAIT)

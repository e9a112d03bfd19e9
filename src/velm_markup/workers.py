"""Worker processes that belong to the command: started by it, reaped by it, dead with it.

Workers are spawned as the command's own children (not a fork server's), so that
joining them when the pool shuts down reaps them: the command's resource usage,
as `time` or a batch scheduler reads it, then includes every worker's CPU, and no
zombie or helper process outlives the run. A worker also asks the kernel to kill
it when the command dies (Linux's parent-death signal), or, where there is no
such signal, watches for its parent to go: a killed command (SIGKILL, out of
memory) leaves no worker running on.
"""

from __future__ import annotations

import contextlib
import ctypes
import ctypes.util
import multiprocessing
import os
import signal
import sys
import threading
import time
from collections.abc import Iterator
from typing import Any

_PR_SET_PDEATHSIG = 1  # <sys/prctl.h>


def context() -> Any:
    """The start method of the workers: spawned, so that they are the command's children
    and start from a clean interpreter (no threads, no locks held by a fork)."""
    return multiprocessing.get_context("spawn")


@contextlib.contextmanager
def starting() -> Iterator[None]:
    """Around a call that may start a worker: Ctrl-C is blocked in this thread while it
    starts, and the worker begins with it blocked (a Ctrl-C reaches the whole process group,
    and a worker interrupted while it imports prints a traceback of its own; `calm()` then
    ignores it there). Blocked, not ignored: an interrupt that comes in the milliseconds of
    a start stays pending for the command, or reaches it through another of its threads, and
    is never lost."""
    if threading.current_thread() is not threading.main_thread():
        yield
        return
    signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT})
    try:
        yield
    finally:
        signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGINT})


def calm() -> None:
    """In a worker: Ctrl-C ignored, then unblocked (one that came while it started is
    dropped); the command alone decides what an interrupt does."""
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGINT})


def stop_helpers() -> None:
    """End and reap the resource tracker a pool started, once the pool is gone and the
    tracker tracks nothing: left to end by itself as the command exits, it lingers as a
    zombie until its new parent reaps it, and its CPU is not the command's. (The
    interpreter has no public call for this; where it lacks this one, the tracker ends as
    before.)"""
    from multiprocessing import resource_tracker

    stop = getattr(resource_tracker._resource_tracker, "_stop", None)
    if stop is not None:
        with contextlib.suppress(OSError):
            stop()


def die_with(parent: int) -> None:
    """Make this process end when `parent` (the command) does; called first in a worker."""
    if sys.platform.startswith("linux") and _set_parent_death_signal():
        # The parent may have died before the signal was asked for: then it never comes.
        if os.getppid() != parent:
            os._exit(1)
        return
    threading.Thread(target=_watch, args=(parent,), name="parent-watch", daemon=True).start()


def _set_parent_death_signal() -> bool:
    try:
        libc = ctypes.CDLL(ctypes.util.find_library("c") or "libc.so.6", use_errno=True)
        return int(libc.prctl(_PR_SET_PDEATHSIG, int(signal.SIGKILL), 0, 0, 0)) == 0
    except (OSError, AttributeError):
        return False


def _watch(parent: int) -> None:
    """Where the kernel gives no parent-death signal: once the parent is gone (this process
    is handed to another), end at once, as that signal would."""
    while os.getppid() == parent:
        time.sleep(0.5)
    os._exit(1)

"""Best-of-N timing of several candidates, interleaved so that they share the
machine's ups and downs, plus peak-memory measurement of one call."""

from __future__ import annotations

import ctypes
import ctypes.util
import gc
import math
import timeit
from collections.abc import Callable
from dataclasses import dataclass, field
from typing import Any


@dataclass
class Candidate:
    """One way of doing the job: a statement timed with its names bound as locals,
    and a callable that gives its answer for the same-answer check."""

    name: str
    stmt: str
    ns: dict[str, Any]
    answer: Callable[[], Any]
    calls: int = 1  # module-level calls that one run of stmt makes
    # The inputs of a candidate made by call() or call_many(), so that another
    # implementation (the reference of the rules) can answer the same calls.
    arg_tuples: list[tuple] | None = None
    many: bool = False
    timer: timeit.Timer = field(init=False, repr=False)

    def __post_init__(self) -> None:
        # Names become locals of timeit's inner function: no global lookups, no lambda frame.
        setup = "\n".join(f"{k} = _ns[{k!r}]" for k in self.ns)
        self.timer = timeit.Timer(self.stmt, setup=setup, globals={"_ns": self.ns})

    def answer_with(self, fn: Callable[..., Any]) -> Any:
        """fn's answer to the same calls, shaped as answer() gives the candidate's."""
        if self.arg_tuples is None:
            raise ValueError(f"{self.name}: no recorded inputs")
        results = [fn(*a) for a in self.arg_tuples]
        return results if self.many else results[0]


def call(name: str, fn: Callable[..., Any], *args: Any, calls: int = 1) -> Candidate:
    """Candidate that calls fn(*args) with every argument a plain local."""
    ns: dict[str, Any] = {"f": fn}
    names = []
    for i, a in enumerate(args):
        ns[f"a{i}"] = a
        names.append(f"a{i}")
    return Candidate(name, f"f({', '.join(names)})", ns, lambda: fn(*args), calls, [args])


def call_many(name: str, fn: Callable[..., Any], arg_tuples: list[tuple]) -> Candidate:
    """Candidate that calls fn once on each of several distinct inputs, written out as
    one statement per call (no loop overhead); times are reported per call. Distinct
    inputs keep the branch predictor from learning one input by heart."""
    if len(arg_tuples) == 1:
        return call(name, fn, *arg_tuples[0])
    ns: dict[str, Any] = {"f": fn}
    lines = []
    for i, args in enumerate(arg_tuples):
        names = []
        for j, a in enumerate(args):
            ns[f"a{i}_{j}"] = a
            names.append(f"a{i}_{j}")
        lines.append(f"f({', '.join(names)})")
    return Candidate(
        name,
        "\n".join(lines),
        ns,
        lambda: [fn(*a) for a in arg_tuples],
        calls=len(arg_tuples),
        arg_tuples=list(arg_tuples),
        many=True,
    )


def measure(cands: list[Candidate], repeats: int, min_time: float) -> list[float]:
    """Best time per call of each candidate, in seconds.

    Each candidate is first calibrated to a loop count whose run takes at least
    min_time; then the candidates take turns for the remaining repeats, and the
    fastest run of each counts (the least disturbed by other load on the machine)."""
    numbers = []
    best = []
    for c in cands:
        n = 1
        while True:
            dt = c.timer.timeit(n)
            if dt >= min_time:
                break
            n = n * 10 if dt < min_time / 10 else math.ceil(n * min_time / dt * 1.1)
        numbers.append(n)
        best.append(dt / n)
    for turn in range(repeats - 1):
        for i, c in enumerate(cands):
            # Candidates that need a second a run take three turns at most.
            if turn >= 2 and best[i] * numbers[i] > 1.0:
                continue
            dt = c.timer.timeit(numbers[i])
            best[i] = min(best[i], dt / numbers[i])
    return [b / c.calls for b, c in zip(best, cands, strict=True)]


# --------------------------------------------------------------------------
# Peak memory of one call (Linux)
# --------------------------------------------------------------------------

_libc = ctypes.CDLL(ctypes.util.find_library("c") or "libc.so.6")


def _status_kb(key: str) -> int:
    with open("/proc/self/status") as fh:
        for line in fh:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    raise RuntimeError(f"{key} not in /proc/self/status")


def peak_rss_growth(fn: Callable[[], Any]) -> tuple[int, Any]:
    """Bytes by which the resident set grew at its peak during fn(), and fn's result.

    Freed heap pages are handed back first, so a call cannot hide its memory in pages
    left over from building the inputs; then the kernel's high-water mark is reset
    and read again after the call."""
    gc.collect()
    _libc.malloc_trim(0)
    with open("/proc/self/clear_refs", "w") as fh:
        fh.write("5")  # reset VmHWM to the current RSS
    base = _status_kb("VmRSS")
    result = fn()
    peak = _status_kb("VmHWM")
    return (peak - base) * 1024, result

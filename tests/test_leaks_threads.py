"""Every function, on its normal and its error paths, called many times: the
heap stays flat and the arguments' reference counts come back unchanged. And
calls from several threads at once give the serial results.

Heap in use is read from the allocator (the sanitizer's when it is loaded,
glibc's otherwise), so native buffers count; tracemalloc covers Python
objects. Each call handles strings of 64 KiB, so a buffer or result kept per
call would add megabytes over the loop.
"""

from __future__ import annotations

import ctypes
import gc
import sys
import threading
import tracemalloc
from concurrent.futures import ThreadPoolExecutor
from typing import Any

import pytest

import _markup as m
from testkit import rules
from testkit.hostile import Boom, HashRaises, IndexRaises, Seq, StrRaises, gen_raising

MAX = 2**31 - 1
N = 64 * 1024
LOOPS = 150
ALLOWED_GROWTH = 1024 * 1024  # a leak of one 64 KiB buffer per call is ~10 MiB


def big(letters: str = "ACGT") -> str:
    """A new 64 KiB string (never interned, never shared)."""
    return (letters * (N // len(letters) + 1))[:N]


def calls() -> list[Any]:
    """(id, function name, args factory, expected exception or None).

    The factory is called once; the same argument objects serve every
    iteration, so that their reference counts can be compared.
    """
    q, t = big("AC-GT"), big("A-CGT")
    wide_reads = [big("ACGT")]
    return [
        ("common_prefix", "common_prefix", lambda: (big(), big()), None),
        ("common_prefix_refused", "common_prefix", lambda: (big(), StrRaises()), TypeError),
        ("common_suffix", "common_suffix", lambda: (big(), bytearray(big(), "ascii")), None),
        ("translate", "translate", lambda: (big(), 1), None),
        ("translate_refused_frame", "translate", lambda: (big(), IndexRaises()), (TypeError, Boom)),
        ("detect_coding_frame", "detect_coding_frame", lambda: (big("TAAC"),), None),
        ("reverse_complement", "reverse_complement", lambda: (big("ACGTN"),), None),
        ("back_translate", "back_translate", lambda: (big("MKX"), "---"), None),
        (
            "back_translate_undecodable",
            "back_translate",
            lambda: (big("MKX"), b"\xff"),
            UnicodeDecodeError,
        ),
        ("project_region", "project_region", lambda: (q, t, 0, 0, 5, N), None),
        ("project_region_refused", "project_region", lambda: (q, t, 0, 0, 5, MAX + 1), TypeError),
        (
            "transfer_regions",
            "transfer_regions",
            lambda: (q, t, 1, 1, list(range(1, N, 4099)), list(range(N, 1, -4099))),
            None,
        ),
        (
            "transfer_regions_short_ends",
            "transfer_regions",
            lambda: (q, t, 1, 1, list(range(N // 8)), [1]),
            ValueError,
        ),
        (
            "transfer_regions_bad_element",
            "transfer_regions",
            lambda: (q, t, 1, 1, [1] * (N // 8) + [None], [1]),
            TypeError,
        ),
        (
            "transfer_regions_generator_raises",
            "transfer_regions",
            lambda: (q, t, 1, 1, [1], gen_raising(range(N // 8), Boom("gen"))),
            Boom,
        ),
        (
            "transfer_regions_len_raises",
            "transfer_regions",
            lambda: (q, t, 1, 1, [1], Seq([], len_exc=Boom)),
            Boom,
        ),
        ("aln_identity", "aln_identity", lambda: (q, t, 1, 100, N), None),
        ("segment_cigars", "segment_cigars", lambda: (q, t, 1, 1, N, N // 3, N // 2, N), None),
        ("d_local_align", "d_local_align", lambda: (big(), "ACGTTGCA"), None),
        (
            "merge_alignment",
            "merge_alignment",
            lambda: (wide_reads, wide_reads, [1], [1], [0], big("ACGT")),
            None,
        ),
        (
            "merge_alignment_offset_after_table",
            "merge_alignment",
            lambda: (
                wide_reads + ["A"],
                wide_reads + ["A"],
                [1, 1],
                [1, N + 1],
                [0, N + 5],
                big("ACGT"),
            ),
            ValueError,
        ),
        (
            "merge_alignment_coverage_gap",
            "merge_alignment",
            lambda: (wide_reads * 2, wide_reads * 2, [1, 1], [1, N + 2], [0, 0], big()),
            ValueError,
        ),
        (
            "merge_alignment_window_range",
            "merge_alignment",
            lambda: (wide_reads, wide_reads, [1], [MAX], [0], big()),
            ValueError,
        ),
        (
            "merge_alignment_short_list",
            "merge_alignment",
            lambda: (wide_reads * 2, wide_reads * 2, [1, 1], [1, 1], [0], big()),
            ValueError,
        ),
        (
            "merge_alignment_no_reads",
            "merge_alignment",
            lambda: ([], [], [], [], [], big()),
            ValueError,
        ),
        (
            "merge_alignment_undecodable",
            "merge_alignment",
            lambda: (wide_reads, wide_reads, [1], [1], [0], b"\xff" * N),
            UnicodeDecodeError,
        ),
        (
            "merge_alignment_bad_element",
            "merge_alignment",
            lambda: (wide_reads * 3 + [StrRaises()], wide_reads, [1], [1], [0], big()),
            TypeError,
        ),
        (
            "format_rows",
            "format_rows",
            lambda: ([{"a": big(), "b": 7, "c": None}, ("x", big()), None] * 4, ["a", "b", 1, "c"]),
            None,
        ),
        (
            "format_rows_str_raises",
            "format_rows",
            lambda: ([{"a": big()}, {"a": StrRaises()}], ["a"]),
            Boom,
        ),
        (
            "format_rows_surrogate",
            "format_rows",
            lambda: ([{"a": big()}, {"a": "\ud800"}], ["a"]),
            UnicodeEncodeError,
        ),
        (
            "format_rows_length_lies",
            "format_rows",
            lambda: (Seq([{"a": big()}], length=3), ["a"]),
            IndexError,
        ),
        (
            "format_rows_columns_len_raises",
            "format_rows",
            lambda: ([{"a": big()}], Seq([], len_exc=Boom)),
            Boom,
        ),
        (
            "format_rows_key_lookup_raises",
            "format_rows",
            lambda: ([{"a": big()}, type("D", (dict,), {})(a=big())], [[], "a", HashRaises()]),
            None,
        ),
    ]


CALLS = calls()


def heap_in_use() -> int:
    """Bytes the process has allocated and not freed, native code included."""
    libc = ctypes.CDLL(None)
    probe = getattr(libc, "__sanitizer_get_current_allocated_bytes", None)
    if probe is not None:
        probe.restype = ctypes.c_size_t
        return int(probe())

    class Mallinfo2(ctypes.Structure):
        _fields_ = [
            (name, ctypes.c_size_t)
            for name in (
                "arena",
                "ordblks",
                "smblks",
                "hblks",
                "hblkhd",
                "usmblks",
                "fsmblks",
                "uordblks",
                "fordblks",
                "keepcost",
            )
        ]

    libc.mallinfo2.restype = Mallinfo2
    info = libc.mallinfo2()
    return int(info.uordblks + info.hblkhd)


def tracked_objects(args: Any) -> list[Any]:
    """The argument objects and the containers and elements inside them."""
    seen, out, stack = set(), [], list(args)
    while stack:
        obj = stack.pop()
        if id(obj) in seen or obj is None or isinstance(obj, (bool, int, float)):
            continue
        seen.add(id(obj))
        out.append(obj)
        if isinstance(obj, (list, tuple)):
            stack.extend(obj)
        elif isinstance(obj, dict):
            stack.extend(obj.keys())
            stack.extend(obj.values())
    return out


def call_once(name: str, args: Any, expected_exc: Any) -> None:
    fn = getattr(m, name)
    if expected_exc is None:
        fn(*args)
        return
    with pytest.raises(expected_exc):
        fn(*args)


@pytest.mark.parametrize("case", CALLS, ids=[c[0] for c in CALLS])
def test_repeated_calls_keep_heap_and_refcounts_flat(case: Any) -> None:
    _, name, factory, expected_exc = case
    args = factory()
    # A generator is used up by one call: such a case gets fresh arguments each
    # time, and the objects its factory shares between calls are the ones tracked.
    fresh = any(hasattr(a, "__next__") for a in args)
    objects = [o for o in tracked_objects(args) if not hasattr(o, "__next__")]

    def again() -> None:
        call_once(name, factory() if fresh else args, expected_exc)

    for _ in range(10):
        again()
    gc.collect()
    refcounts = [sys.getrefcount(o) for o in objects]
    tracemalloc.start()
    try:
        gc.collect()
        heap0, traced0 = heap_in_use(), tracemalloc.get_traced_memory()[0]
        for _ in range(LOOPS):
            again()
        gc.collect()
        heap1, traced1 = heap_in_use(), tracemalloc.get_traced_memory()[0]
    finally:
        tracemalloc.stop()
    after = [sys.getrefcount(o) for o in objects]
    changed = [
        (type(o).__name__, b, a)
        for o, b, a in zip(objects, refcounts, after, strict=True)
        if b != a
    ]
    assert not changed, f"reference counts moved: {changed}"
    assert heap1 - heap0 < ALLOWED_GROWTH, f"heap grew by {heap1 - heap0} bytes"
    assert traced1 - traced0 < ALLOWED_GROWTH, f"Python memory grew by {traced1 - traced0} bytes"


def test_leak_probe_sees_native_allocations() -> None:
    """The probe must see memory that native code allocates and keeps."""
    kept = []
    gc.collect()
    before = heap_in_use()
    for _ in range(40):
        kept.append(m.reverse_complement(big()))
    grown = heap_in_use() - before
    assert grown > 40 * N // 2, grown
    del kept


# --- threads -----------------------------------------------------------------


class Slow:
    """A value whose str() yields the interpreter to other threads mid-call."""

    def __init__(self, text: str) -> None:
        self.text = text

    def __str__(self) -> str:
        threading.Event().wait(0.0005)
        return self.text


def thread_calls() -> list[Any]:
    rows = [(big("AC-GT")[: 3000 + 7 * i], big("A-CGT")[: 3000 + 11 * i]) for i in range(6)]
    out = []
    for i, (q, t) in enumerate(rows):
        out += [
            ("project_region", (q, t, i, -i, 10 * i, 2000 + i)),
            ("transfer_regions", (q, t, i + 1, 1, list(range(1, 900, 61 + i)), [1500] * 20)),
            ("aln_identity", (q, t, i, 30, 1200 + i)),
            ("segment_cigars", (q, t, 1, 1, 4000, 500 + i, 900, 1800 - i)),
            ("translate", (q, i)),
            ("detect_coding_frame", (t[i:],)),
            ("reverse_complement", (q,)),
            ("back_translate", (t[: 500 + i], "x" * i)),
            ("common_prefix", (q, q[: 1000 * i] + "x")),
            ("common_suffix", (t, "y" + t[-1000 * i :])),
            ("d_local_align", (q[:400], t[i : i + 17])),
            (
                "merge_alignment",
                (
                    [q[:40], q[30:90]],
                    [t[:40], t[30:90]],
                    [1, 1],
                    [1 + i, 25 + i],
                    [0, 22],
                    big()[:200],
                ),
            ),
            ("format_rows", ([{"a": Slow(f"v{i}{j}"), "b": j} for j in range(30)], ["a", "b"])),
        ]
    return out


def outcome(name: str, args: Any) -> Any:
    try:
        return ("ok", getattr(m, name)(*args))
    except Exception as exc:  # noqa: BLE001 - the error is part of the result
        return ("raise", type(exc), str(exc))


def test_threads_give_serial_results() -> None:
    calls = thread_calls()
    serial = [outcome(name, args) for name, args in calls]
    # The serial results are the documented ones, as the reference of the rules gives them.
    for (name, args), got in zip(calls, serial, strict=False):
        assert got[0] == "ok", (name, got)
        assert repr(got[1]) == repr(rules.FUNCTIONS[name](*args)), name

    old = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    try:

        def worker(offset: int) -> dict[int, Any]:
            order = list(range(len(calls)))
            order = order[offset:] + order[:offset]
            return {k: outcome(*calls[k]) for k in order for _ in range(2)}

        with ThreadPoolExecutor(max_workers=8) as pool:
            results = list(pool.map(worker, [7 * w for w in range(8)]))
    finally:
        sys.setswitchinterval(old)
    for res in results:
        for k, got in res.items():
            assert got == serial[k], calls[k][0]

"""The module's tricks against their plain forms, each pair timed in the same run.

- the BytesArg caster against pybind11's own std::string_view caster: two no-op
  functions of the floor extension, alike but for the caster;
- the vector kernels against the plain ones: the same calls in child processes,
  alternately with MARKUP_SCALAR=1 and without (the choice is made once, at import),
  three rounds each, each call's best time kept;
- float_repr against CPython's PyOS_double_to_string: format_rows on float-only
  records against the floor's same-shape rendering of the same rows with
  CPython's function.

Each row also gives its noise: the trick's call timed twice over (the same
candidate twice in one interleaved measurement; for the kernels, the spread of
the vector time over the rounds). A trick is worth keeping when its plain form
takes at least KEEP times as long and the gain stands clear of twice that noise.

    python bench/tricks.py --kernels-child REPEATS MIN_TIME SEED    (used by the above)
"""

from __future__ import annotations

import json
import os
import random
import subprocess
import sys
from collections.abc import Callable
from dataclasses import dataclass
from pathlib import Path
from typing import Any

sys.path.insert(0, str(Path(__file__).resolve().parent))

import workloads as w  # noqa: E402
from timing import Candidate, call, call_many, measure  # noqa: E402

import _markup as m  # noqa: E402

# A gain under 10% is not worth a trick's extra code even when it beats the noise.
KEEP = 1.10


@dataclass
class Trick:
    trick: str
    workload: str
    clever: float  # per call, seconds
    plain: float
    same: str  # "yes", "no" or "n/a"
    noise: float  # relative difference of the trick's call against itself

    @property
    def gain(self) -> float:
        return self.plain / self.clever

    @property
    def verdict(self) -> str:
        if self.same == "no":
            return "MISS: answers differ"
        bar = max(KEEP, 1 + 2 * self.noise)
        if self.gain >= bar:
            return "keep"
        return "plain form is faster" if self.gain < 1 / bar else "plain form is as fast"


# --------------------------------------------------------------------------
# Kernel-backed calls, plain against vector
# --------------------------------------------------------------------------


def kernel_calls(seed: int) -> list[tuple[str, Candidate]]:
    """The calls that kernels carry, on the benchmark's workloads."""
    rng = random.Random(seed)
    ps = [w.alignment_pair(rng, 1) for _ in range(20)]
    germs = w.d_germlines(rng)
    d40 = [(w.d_interior(rng, rng.choice(germs)), d) for _ in range(20) for d in germs]
    d400 = [(w.d_interior(rng, rng.choice(germs), 10), d) for _ in range(2) for d in germs]
    q450 = [w.orf(rng, 450, 2) for _ in range(20)]
    reads = [w.reads_over_scaffold(rng, 20, 150, 500) for _ in range(5)]
    mb = w.random_seq(rng, 999_999)
    mb2 = mb[:-10] + "".join(w.mutate(rng, c) for c in mb[-10:])
    aa450 = [m.translate(q) for q in q450]
    return [
        ("translate, 450 nt", call_many("", m.translate, _one(q450))),
        ("translate, 1 Mb", call("", m.translate, mb)),
        ("detect_coding_frame, 450 nt", call_many("", m.detect_coding_frame, _one(q450))),
        ("detect_coding_frame, 1 Mb", call("", m.detect_coding_frame, mb)),
        ("reverse_complement, 450 nt", call_many("", m.reverse_complement, _one(q450))),
        ("reverse_complement, 1 Mb", call("", m.reverse_complement, mb)),
        ("back_translate, 150 aa", call_many("", m.back_translate, _one(aa450))),
        ("back_translate, 333,333 aa", call("", m.back_translate, m.translate(mb))),
        (
            "common_prefix, 450 nt",
            call_many("", m.common_prefix, [(q, q[:-10] + "N" * 10) for q in q450]),
        ),
        (
            "common_suffix, 450 nt",
            call_many("", m.common_suffix, [(q, "N" * 10 + q[10:]) for q in q450]),
        ),
        ("common_prefix, 1 Mb", call("", m.common_prefix, mb, mb2)),
        ("common_suffix, 1 Mb", call("", m.common_suffix, mb2[::-1], mb[::-1])),
        ("d_local_align, 40 nt x 17..31 nt", call_many("", m.d_local_align, d40)),
        ("d_local_align, 400 nt x 17..31 nt", call_many("", m.d_local_align, d400)),
        (
            "project_region, 470 columns",
            call_many(
                "",
                m.project_region,
                [(p.qaln, p.taln, p.tstart - 1, p.qstart - 1, 290, 335) for p in ps],
            ),
        ),
        (
            "aln_identity, 470 columns",
            call_many("", m.aln_identity, [(p.qaln, p.taln, p.tstart, 1, p.t_vend) for p in ps]),
        ),
        (
            "merge_alignment, 20 reads x 150 cols",
            call_many("", m.merge_alignment, [r.args() for r in reads]),
        ),
    ]


def _one(xs: list) -> list[tuple]:
    return [(x,) for x in xs]


def kernels_child(repeats: int, min_time: float, seed: int) -> None:
    calls = kernel_calls(seed)
    print(json.dumps(measure([c for _, c in calls], repeats, min_time)))


def kernel_times(
    repeats: int, min_time: float, seed: int, rounds: int = 3
) -> dict[str, tuple[float, float]]:
    """Per call name: (plain, vector) best per-call time over the rounds."""
    rounds_ = kernel_rounds(repeats, min_time, seed, rounds)
    return {n: (min(tp), min(tv)) for n, (tp, tv) in rounds_.items()}


def kernel_rounds(
    repeats: int, min_time: float, seed: int, rounds: int = 3
) -> dict[str, tuple[list[float], list[float]]]:
    """Per call name: (plain, vector) per-call times, one of each per round."""
    every: dict[str, list[list[float]]] = {"plain": [], "vector": []}
    for _ in range(rounds):
        for mode in ("plain", "vector"):
            env = {k: v for k, v in os.environ.items() if k != "MARKUP_SCALAR"}
            if mode == "plain":
                env["MARKUP_SCALAR"] = "1"
            out = subprocess.run(
                [
                    sys.executable,
                    __file__,
                    "--kernels-child",
                    str(repeats),
                    str(min_time),
                    str(seed),
                ],
                env=env,
                check=True,
                capture_output=True,
                text=True,
            ).stdout
            every[mode].append(json.loads(out))
    names = [n for n, _ in kernel_calls(seed)]
    return {
        n: ([r[i] for r in every["plain"]], [r[i] for r in every["vector"]])
        for i, n in enumerate(names)
    }


# The kernels whose cleverness is in question, by the calls that show it.
KERNEL_TRICKS = (
    ("masked vector D search", "d_local_align, 40 nt x 17..31 nt"),
    ("masked vector D search", "d_local_align, 400 nt x 17..31 nt"),
    ("residue rank (block counting)", "project_region, 470 columns"),
    ("residue rank + identity count", "aln_identity, 470 columns"),
    ("vector reverse complement", "reverse_complement, 450 nt"),
    ("vector reverse complement", "reverse_complement, 1 Mb"),
    ("vector translate", "translate, 450 nt"),
    ("vector translate", "translate, 1 Mb"),
)


def kernel_tricks(repeats: int, min_time: float, seed: int) -> list[Trick]:
    rounds = kernel_rounds(repeats, min_time, seed)
    rows = []
    for trick, call_name in KERNEL_TRICKS:
        plain, vector = rounds[call_name]
        func, size = call_name.split(", ", 1)
        rows.append(
            Trick(
                trick,
                f"`{func}`, {size}",
                min(vector),
                min(plain),
                "n/a",
                max(vector) / min(vector) - 1,
            )
        )
    return rows


# --------------------------------------------------------------------------
# In-process tricks: BytesArg, float_repr
# --------------------------------------------------------------------------


def _timed_pair(
    trick: str,
    workload: str,
    clever: Candidate,
    plain: Candidate,
    repeats: int,
    min_time: float,
    same: str = "n/a",
) -> Trick:
    again = Candidate(clever.name, clever.stmt, clever.ns, clever.answer, clever.calls)
    tc, tp, tc2 = measure([clever, plain, again], repeats, min_time)
    return Trick(trick, workload, min(tc, tc2), tp, same, abs(tc2 / tc - 1))


def caster_tricks(F: Any, repeats: int, min_time: float, seed: int) -> list[Trick]:
    """No-op calls that differ only in the caster their string parameters go through."""
    rng = random.Random(seed)
    strs = [w.random_seq(rng, 450) for _ in range(6)]
    bts = [s.encode() for s in strs]
    rows = []
    for label, args in (("2 str", strs[:2]), ("6 str", strs), ("2 bytes", bts[:2])):
        n = len(args)
        rows.append(
            _timed_pair(
                "BytesArg caster",
                f"no-op call, {label} arguments of 450 nt",
                call("BytesArg", getattr(F, f"noop_bytesarg_{n}"), *args),
                call("std::string_view", getattr(F, f"noop_view_{n}"), *args),
                repeats,
                min_time,
            )
        )
    return rows


def float_tricks(F: Any, repeats: int, min_time: float, seed: int, n: int) -> list[Trick]:
    """format_rows against the same rows rendered with CPython's float repr: all the
    float columns, then only the short values (one-decimal scores, whole numbers)."""
    records = w.float_records(random.Random(seed), n)
    every = list(w.FLOAT_COLUMNS)
    short = [c for c, kind in w.FLOAT_COLUMNS.items() if kind in ("score", "whole")]
    rows = []
    for cols, what in ((every, "floats of every kind"), (short, "short floats")):
        ours = m.format_rows(records, cols)
        F.shape_format_rows_pyos(len(ours))
        theirs = F.format_rows_pyos(records, cols)
        rows.append(
            _timed_pair(
                "float_repr",
                f"`format_rows`, {n:,} records x {len(cols)} {what}",
                call("_markup", m.format_rows, records, cols),
                call("PyOS_double_to_string", F.format_rows_pyos, records, cols),
                repeats,
                min_time,
                "yes" if ours == theirs else "no",
            )
        )
    return rows


def run_tricks(
    F: Any, repeats: int, min_time: float, seed: int, quick: bool, log: Callable[[str], None]
) -> list[Trick]:
    log("  tricks: BytesArg caster")
    rows = caster_tricks(F, repeats, min_time, seed)
    log("  tricks: float_repr")
    rows += float_tricks(F, repeats, min_time, seed, 2_000 if quick else 10_000)
    log("  tricks: kernels, plain against vector (child processes)")
    rows += kernel_tricks(repeats, min_time, seed)
    return rows


if __name__ == "__main__":
    if len(sys.argv) == 5 and sys.argv[1] == "--kernels-child":
        kernels_child(int(sys.argv[2]), float(sys.argv[3]), int(sys.argv[4]))
    else:
        sys.exit(__doc__)

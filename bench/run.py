"""Benchmark of `_markup` against what a pipeline would use instead.

    python bench/run.py           full run (a few minutes), writes bench/results.md
    python bench/run.py --quick   fewer, shorter repeats (well under a minute)

For every function it times the module and, in the same run and interleaved with it,
a plain Python version (bench/pure.py) and the library calls or idioms that do the
same job. Before timing, the module's answer and each alternative's are compared
with the reference of the rules (testkit/rules.py).
Times are the best of several repeats (timeit), per call; a ratio is the
alternative's time divided by the module's, so above 1 means the module is faster.
"""

from __future__ import annotations

import argparse
import csv
import io
import json
import os
import platform
import random
import subprocess
import sys
import time
from collections.abc import Callable
from dataclasses import dataclass, field
from functools import partial
from pathlib import Path
from typing import Any

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.append(str(HERE.parent))  # the repo root: testkit is not installed

import floor  # noqa: E402
import pure  # noqa: E402
import tricks  # noqa: E402
import workloads as w  # noqa: E402
from timing import Candidate, call, call_many, measure  # noqa: E402

import _markup as m  # noqa: E402
from testkit import rules  # noqa: E402

try:
    import Bio
    from Bio.Align import PairwiseAligner
    from Bio.Seq import reverse_complement as bio_reverse_complement
    from Bio.Seq import translate as bio_translate
except ImportError:  # the library rows are left out, the rest still runs
    Bio = None

SEED = 20240607


# --------------------------------------------------------------------------
# Table model
# --------------------------------------------------------------------------


@dataclass
class Target:
    alt: str  # name of the alternative the ratio is taken against
    ratio: float  # the module must be at least this many times faster
    text: str


@dataclass
class Case:
    func: str
    workload: str
    module: Candidate
    alts: list[Candidate]
    targets: list[Target] = field(default_factory=list)
    # How to compare answers, per alternative name: None means plain equality.
    compare: dict[str, Callable[[Any, Any], bool]] = field(default_factory=dict)
    # The same calls into _markup_floor, and the most _markup may cost against them.
    floor: Candidate | None = None
    floor_goal: float | None = None


@dataclass
class Scaling:
    func: str
    unit: str
    steps: list[tuple[str, Candidate, Candidate | None]]  # (size, module, pure)


def _eq(a: Any, b: Any) -> bool:
    return a == b


# --------------------------------------------------------------------------
# Alternatives that are not in bench/pure.py
# --------------------------------------------------------------------------

RC_IDIOM_TABLE = str.maketrans("ACGTNacgtn", "TGCANtgcan")


def csv_writer_rows(records: list[dict], columns: list[str]) -> str:
    buf = io.StringIO()
    writer = csv.writer(
        buf, delimiter="\t", lineterminator="\n", quoting=csv.QUOTE_NONE, quotechar=None
    )
    writer.writerows([rec.get(c) for c in columns] for rec in records)
    return buf.getvalue()


def csv_dictwriter_rows(records: list[dict], columns: list[str]) -> str:
    buf = io.StringIO()
    writer = csv.DictWriter(
        buf,
        columns,
        restval="",
        extrasaction="ignore",
        delimiter="\t",
        lineterminator="\n",
        quoting=csv.QUOTE_NONE,
        quotechar=None,
    )
    writer.writerows(records)
    return buf.getvalue()


def d_aligner() -> Any:
    """Biopython's local aligner scored as d_local_align: +1/-1, no gap ever worth it."""
    return PairwiseAligner(
        mode="local",
        match_score=1,
        mismatch_score=-1,
        open_gap_score=float("-inf"),
        extend_gap_score=float("-inf"),
    )


def bio_d_offsets(aligner: Any, interior: str, d: str) -> tuple[int, int, int, int, int]:
    """What a pipeline would write for d_local_align: score and offsets of the first
    best alignment, in d_local_align's layout."""
    alignments = aligner.align(interior, d)
    score = int(alignments.score)
    if score <= 0:
        return (0, -1, -1, -1, -1)
    (i0, i1), (d0, d1) = alignments[0].coordinates[:, [0, -1]].tolist()
    return (score, i0, i1 - 1, d0, d1 - 1)


def same_score(ours: Any, theirs: Any) -> bool:
    """Scores agree; between equally good segments the two may pick different ones."""
    ours = ours if isinstance(ours, list) else [ours]
    theirs = theirs if isinstance(theirs, list) else [theirs]
    return [o[0] for o in ours] == [t if isinstance(t, (int, float)) else t[0] for t in theirs]


READ_BOTH = "a == b (reads both, memcmp)"


def commonprefix_len(a: str, b: str) -> int:
    return len(os.path.commonprefix([a, b]))


def commonsuffix_len(a: str, b: str) -> int:
    return len(os.path.commonprefix([a[::-1], b[::-1]]))


# --------------------------------------------------------------------------
# Cases
# --------------------------------------------------------------------------


# Distinct inputs per timing run at scale x1, x10, x100: a pipeline never calls twice on
# the same data, and repeating one input would let the branch predictor learn it.
VARIANTS = {1: 20, 10: 4, 100: 2}


@dataclass
class Plan:
    """What build_cases gathers: the cases, the scaling rows, and facts for the header.
    One generator feeds every step in turn, so the workloads stay those of the seed."""

    quick: bool
    rng: random.Random
    cases: list[Case] = field(default_factory=list)
    scalings: list[Scaling] = field(default_factory=list)
    info: dict[str, Any] = field(default_factory=dict)

    def pure_or_none(
        self, name: str, fn: Callable[..., Any], args: list[tuple]
    ) -> Candidate | None:
        """The pure Python step of a scaling row; quick runs leave it out."""
        return None if self.quick else call_many(name, fn, args)


def build_cases(quick: bool, F: Any) -> tuple[list[Case], list[Scaling], dict[str, Any]]:
    plan = Plan(quick, random.Random(SEED))
    add_walk_cases(plan)
    add_d_cases(plan)
    add_merge_cases(plan)
    add_sequence_cases(plan)
    add_format_rows_cases(plan)
    attach_floors(plan.cases, F)
    return plan.cases, plan.scalings, plan.info


# ---- alignment walks on V(D)J alignment pairs -----------------------


def pr_args(pp: w.AlignmentPair, k: int) -> tuple:
    # CDR3 neighbourhood: 0-based target 290..335, walked to the J
    return (pp.qaln, pp.taln, pp.tstart - 1, pp.qstart - 1, 290 * k, 335 * k)


def tr_args(pp: w.AlignmentPair, k: int) -> tuple:
    s, e = w.regions(k)
    return (pp.qaln, pp.taln, pp.qstart, pp.tstart, s, e)


def id_args(pp: w.AlignmentPair, k: int) -> tuple:
    return (pp.qaln, pp.taln, pp.tstart, 1, pp.t_vend)


def sc_args(pp: w.AlignmentPair, k: int) -> tuple:
    return (pp.qaln, pp.taln, pp.qstart, pp.tstart, pp.qlen, pp.t_vend, pp.t_jstart, pp.t_vjend)


WALKS = [
    ("project_region", pr_args, "one interval, target 290..335 (0-based)"),
    ("transfer_regions", tr_args, "7 regions FR1..FR4"),
    ("aln_identity", id_args, "V identity, target 1..296"),
    ("segment_cigars", sc_args, "V 1..296, J 300..350, C after"),
]


def add_walk_cases(plan: Plan) -> None:
    pairs = {k: [w.alignment_pair(plan.rng, k) for _ in range(n)] for k, n in VARIANTS.items()}
    ps = pairs[1]
    cols = sum(p.columns for p in ps) / len(ps)
    qg = sum(p.qaln.count("-") for p in ps) / len(ps)
    tg = sum(p.taln.count("-") for p in ps) / len(ps)
    plan.info["alignment"] = (
        f"{len(ps)} alignment pairs of {cols:.0f} columns on average, "
        f"{qg:.1f} query gaps and {tg:.1f} target gaps per pair"
    )
    for name, make, what in WALKS:
        mod_fn, pure_fn = getattr(m, name), getattr(pure, name)
        args = [make(p, 1) for p in ps]
        plan.cases.append(
            Case(
                name,
                f"~{cols:.0f}-column pairs; {what}",
                call_many("_markup", mod_fn, args),
                [call_many("pure Python", pure_fn, args)],
                [Target("pure Python", 50, ">= 50x pure Python")],
            )
        )
        steps = []
        for k, pl in pairs.items():
            a = [make(pp, k) for pp in pl]
            c = sum(pp.columns for pp in pl) // len(pl)
            steps.append(
                (
                    f"x{k} ({c:,} cols)",
                    call_many("_markup", mod_fn, a),
                    plan.pure_or_none("pure Python", pure_fn, a),
                )
            )
        plan.scalings.append(Scaling(name, "alignment columns", steps))


# ---- D germline local alignment --------------------------------------


def add_d_cases(plan: Plan) -> None:
    # Each query interior holds a mutated copy of one germline; all germlines are tried.
    rng = plan.rng
    germs = w.d_germlines(rng)
    d_pairs = {}
    for k, n in VARIANTS.items():
        d_pairs[k] = [
            (interior, d)
            for interior in (w.d_interior(rng, rng.choice(germs), k) for _ in range(n))
            for d in germs
        ]
    plan.cases.append(
        Case(
            "d_local_align",
            f"{VARIANTS[1]} interiors of 40 nt x {len(germs)} D germlines of 17..31 nt",
            call_many("_markup", m.d_local_align, d_pairs[1]),
            [call_many("pure Python", pure.d_local_align, d_pairs[1])],
            [Target("pure Python", 50, ">= 50x pure Python")],
        )
    )
    plan.scalings.append(
        Scaling(
            "d_local_align",
            "interior length",
            [
                (
                    f"x{k} ({40 * k:,} nt)",
                    call_many("_markup", m.d_local_align, d_pairs[k]),
                    plan.pure_or_none("pure Python", pure.d_local_align, d_pairs[k]),
                )
                for k in VARIANTS
            ],
        )
    )


# ---- contig stitching ------------------------------------------------


def add_merge_cases(plan: Plan) -> None:
    reads = {
        k: [w.reads_over_scaffold(plan.rng, 20 * k, 150, 500 * k) for _ in range(min(n, 5))]
        for k, n in VARIANTS.items()
    }
    plan.cases.append(
        Case(
            "merge_alignment",
            f"{len(reads[1])} contigs of 20 reads x 150 columns over 500 positions",
            call_many("_markup", m.merge_alignment, [r.args() for r in reads[1]]),
            [call_many("pure Python", pure.merge_alignment, [r.args() for r in reads[1]])],
            [Target("pure Python", 30, ">= 30x pure Python")],
        )
    )
    plan.scalings.append(
        Scaling(
            "merge_alignment",
            "reads and window together",
            [
                (
                    f"x{k} ({20 * k:,} reads/{500 * k:,} pos)",
                    call_many("_markup", m.merge_alignment, [r.args() for r in rs]),
                    plan.pure_or_none("pure Python", pure.merge_alignment, [r.args() for r in rs]),
                )
                for k, rs in reads.items()
            ],
        )
    )


# ---- sequence tools --------------------------------------------------


def one(xs: list) -> list[tuple]:
    return [(x,) for x in xs]


def label_of(label: str, xs: list) -> str:
    return f"{len(xs)} sequences of {label}" if len(xs) > 1 else label


def parted(rng: random.Random, s: str, at_end: bool, k: int = 10) -> str:
    """s with its last (or first) k bases changed."""
    if at_end:
        return s[: len(s) - k] + "".join(w.mutate(rng, c) for c in s[len(s) - k :])
    return "".join(w.mutate(rng, c) for c in s[:k]) + s[k:]


def add_sequence_cases(plan: Plan) -> None:
    # Queries are productive in frame 2, so frame detection counts all three frames.
    rng = plan.rng
    q450 = [w.orf(rng, 450, 2) for _ in range(VARIANTS[1])]
    mb = w.random_seq(rng, 999_999)  # 1 Mb, cut to whole codons for the library translate
    seqs = {"450 nt": q450, "1 Mb": [mb]}
    scale_seqs = {k: [w.orf(rng, 450 * k, 2) for _ in range(n)] for k, n in VARIANTS.items()}
    for label, ss in seqs.items():
        plan.cases.append(translate_case(label, ss))
    for label, ss in seqs.items():
        plan.cases.append(
            Case(
                "detect_coding_frame",
                label_of(label, ss),
                call_many("_markup", m.detect_coding_frame, one(ss)),
                [call_many("pure Python", pure.detect_coding_frame, one(ss))],
            )
        )
    for label, ss in seqs.items():
        plan.cases.append(reverse_complement_case(label, ss))
    for label, ss in seqs.items():
        aas = [m.translate(s) for s in ss]
        plan.cases.append(
            Case(
                "back_translate",
                label_of(f"{len(aas[0]):,} aa (translated {label})", aas),
                call_many("_markup", m.back_translate, one(aas)),
                [call_many("pure Python", pure.back_translate, one(aas))],
            )
        )
    for label, ss in seqs.items():
        plan.cases.extend(common_affix_cases(rng, label, ss))
    add_sequence_scalings(plan, scale_seqs)


def translate_case(label: str, ss: list[str]) -> Case:
    alts = [call_many("pure Python", pure.translate, one(ss))]
    targets = []
    if Bio is not None:
        alts.append(call_many("Bio.Seq.translate", bio_translate, one(ss)))
        targets.append(Target("Bio.Seq.translate", 30, ">= 30x Biopython"))
    return Case(
        "translate",
        f"{label_of(label, ss)} (ACGT), frame 0",
        call_many("_markup", m.translate, one(ss)),
        alts,
        targets,
    )


def reverse_complement_case(label: str, ss: list[str]) -> Case:
    ns: dict[str, Any] = {"t": RC_IDIOM_TABLE}
    for i, s in enumerate(ss):
        ns[f"s{i}"] = s
    idiom = Candidate(
        "s.translate(table)[::-1]",
        "\n".join(f"s{i}.translate(t)[::-1]" for i in range(len(ss))),
        ns,
        lambda ss=ss: (
            [s.translate(RC_IDIOM_TABLE)[::-1] for s in ss]
            if len(ss) > 1
            else ss[0].translate(RC_IDIOM_TABLE)[::-1]
        ),
        calls=len(ss),
    )
    alts = [call_many("pure Python", pure.reverse_complement, one(ss)), idiom]
    need = 1.5 if label == "450 nt" else 1.0
    word = ">= 1.5x" if need > 1 else "not slower than"
    # At 1 Mb the idiom's two passes over the text are the bar to clear by 5x.
    targets = [
        Target(
            "s.translate(table)[::-1]",
            1.5 if label == "450 nt" else 5,
            ">= 1.5x the idiom" if label == "450 nt" else ">= 5x the idiom",
        )
    ]
    if Bio is not None:
        alts.insert(1, call_many("Bio.Seq.reverse_complement", bio_reverse_complement, one(ss)))
        targets.insert(0, Target("Bio.Seq.reverse_complement", need, f"{word} Biopython"))
    return Case(
        "reverse_complement",
        f"{label_of(label, ss)} (ACGT)",
        call_many("_markup", m.reverse_complement, one(ss)),
        alts,
        targets,
    )


def common_affix_cases(rng: random.Random, label: str, ss: list[str]) -> list[Case]:
    cases = []
    for func, at_end, lib, libname, lib_fn in (
        ("common_prefix", True, "os.path.commonprefix", "commonprefix", commonprefix_len),
        (
            "common_suffix",
            False,
            "os.path.commonprefix (reversed)",
            "commonprefix",
            commonsuffix_len,
        ),
    ):
        args = [(s, parted(rng, s, at_end)) for s in ss]
        alts = [call_many("pure Python", getattr(pure, func), args), call_many(lib, lib_fn, args)]
        compare: dict[str, Callable[[Any, Any], Any]] = {}
        if len(args) == 1 and at_end:
            # Not the same question, but the cost of reading both strings once
            # (CPython compares equal-length str with memcmp, here up to the last
            # 10 nt where they differ): the memory-speed bar.
            alts.append(
                Candidate(READ_BOTH, "a0 == a1", {"a0": args[0][0], "a1": args[0][1]}, lambda: None)
            )
            compare[READ_BOTH] = lambda expected, got: None
        cases.append(
            Case(
                func,
                f"{label_of(label, ss)}, each against a copy that differs in its "
                f"{'last' if at_end else 'first'} 10 nt",
                call_many("_markup", getattr(m, func), args),
                alts,
                [Target(lib, 3, f">= 3x {libname}")],
                compare,
            )
        )
    return cases


SEQ_FUNCS = [
    ("translate", False),
    ("detect_coding_frame", False),
    ("reverse_complement", False),
    ("back_translate", True),
]


def add_sequence_scalings(plan: Plan, scale_seqs: dict[int, list[str]]) -> None:
    for name, on_protein in SEQ_FUNCS:
        steps = []
        for k, ss in scale_seqs.items():
            args = [(m.translate(s),) if on_protein else (s,) for s in ss]
            n = len(args[0][0])
            steps.append(
                (
                    f"x{k} ({n:,} {'aa' if on_protein else 'nt'})",
                    call_many("_markup", getattr(m, name), args),
                    plan.pure_or_none("pure Python", getattr(pure, name), args),
                )
            )
        plan.scalings.append(Scaling(name, "sequence length", steps))
    for name in ("common_prefix", "common_suffix"):
        steps = []
        for k, ss in scale_seqs.items():
            args = [(s, parted(plan.rng, s, name == "common_prefix", 1)) for s in ss]
            steps.append(
                (
                    f"x{k} ({len(ss[0]):,} nt)",
                    call_many("_markup", getattr(m, name), args),
                    plan.pure_or_none("pure Python", getattr(pure, name), args),
                )
            )
        plan.scalings.append(Scaling(name, "sequence length", steps))


# ---- AIRR rows ---------------------------------------------------------


def add_format_rows_cases(plan: Plan) -> None:
    records = w.airr_records(plan.rng, 10_000)
    cols_ = w.COLUMNS
    out = m.format_rows(records, cols_)
    plan.info["format_rows_output"] = len(out.encode())
    fr_alts = [
        call("pure Python (any records)", pure.format_rows, records, cols_),
        call('"\\t".join, list per row', pure.format_rows_join, records, cols_),
        call('"\\t".join, generators', pure.format_rows_genexpr, records, cols_),
        call("csv.writer", csv_writer_rows, records, cols_),
        call("csv.DictWriter", csv_dictwriter_rows, records, cols_),
    ]
    plan.cases.append(
        Case(
            "format_rows",
            f"10,000 records x 30 columns, {len(out) / 1e6:.1f} MB of TSV",
            call("_markup", m.format_rows, records, cols_),
            fr_alts,
            [
                Target("best pure Python", 2, ">= 2x best pure Python"),
                Target("csv.writer", 3, ">= 3x csv.writer"),
            ],
        )
    )
    steps = []
    more = records + w.airr_records(plan.rng, 90_000)
    for n in (1_000, 10_000, 100_000):
        recs = more[:n]
        steps.append(
            (
                f"x{n // 1000} ({n:,} records)",
                call("_markup", m.format_rows, recs, cols_),
                None
                if plan.quick or n > 10_000
                else call('"\\t".join, list per row', pure.format_rows_join, recs, cols_),
            )
        )
    plan.scalings.append(Scaling("format_rows", "records", steps))


def attach_floors(cases: list[Case], F: Any) -> None:
    """Give every case its floor: the same calls into _markup_floor. Results whose size
    only the work knows set the floor's shape from the real results first."""
    for case in cases:
        results = case.module.answer()
        results = results if case.module.calls > 1 else [results]
        if case.func == "segment_cigars":
            keys = sorted({k for r in results for k in r})
            shape = []
            for k in keys:
                lens = [len(r[k]) for r in results if k in r]
                if len(lens) * 2 >= len(results):
                    shape.append((k, round(sum(lens) / len(lens))))
            F.shape_segment_cigars(shape)
        elif case.func == "merge_alignment":
            F.shape_merge_alignment(round(sum(len(r[0]) for r in results) / len(results)))
        elif case.func == "format_rows":
            F.shape_format_rows(len(results[0]))
        mod = case.module
        case.floor = Candidate(
            "floor", mod.stmt, {**mod.ns, "f": getattr(F, case.func)}, lambda: None, calls=mod.calls
        )
        big = "1 Mb" in case.workload or "333,333 aa" in case.workload
        if case.func == "format_rows" or (
            big and case.func in ("detect_coding_frame", "back_translate")
        ):
            case.floor_goal = None
        elif big:
            case.floor_goal = 2.0
        elif case.func == "d_local_align":
            case.floor_goal = 3.0
        else:
            case.floor_goal = 1.5


# Measured causes of the floor goals still missed, keyed by (function, at 1 Mb); they
# are written into the verdicts of a run that misses. bench/probe.py shows the parts.
CAUSES: dict[tuple[str, bool], str] = {
    ("segment_cigars", False): (
        "text, not the walk: with no segment (walk only, empty dict) the call costs about the "
        "floor; the cost above it is formatting ~20 substitutions and 3 CIGARs into growing "
        "strings, then copying them into str objects (bench/probe.py breaks it down)"
    ),
    ("merge_alignment", False): (
        "the floor is converting 40 row strings and 3 int lists; the stitching's own work costs "
        "more than that: claiming 500 positions column by column from 20 reads (only columns no "
        "earlier read claimed), allocating its column table and laying out two 500-column rows"
    ),
    ("translate", False): (
        "~40 vector operations decode 32 codons (81 ns of vector code for 150 codons against 228 "
        "ns "
        "plain, probe.py --kernels); what is left over the floor is that decoding"
    ),
    ("detect_coding_frame", False): (
        "three loads and ~20 vector operations per 32 start positions, then per-frame counts: the "
        "450-nt call's own work is about as long as the floor's int result"
    ),
    ("back_translate", False): (
        "18 shuffles per 32 residues (three 32-entry lookups, nine to weave the codon bytes), all "
        "on "
        "the one shuffle port"
    ),
    ("project_region", False): (
        "two residue ranks and three residue counts over the 470 columns (vector kernels), "
        "about 60 ns over a floor of about 140 ns"
    ),
    ("translate", True): (
        "the floor only fills 333 KB, the function reads 1 MB and decodes 333,333 codons (~40 "
        "vector "
        "operations per 32); within 2x would need 1 MB decoded at the floor's fill rate"
    ),
    ("reverse_complement", True): (
        "the floor writes 1 MB; the function reads 1 MB and writes 1 MB, twice the memory traffic, "
        "with three shuffles per 32 bytes on the one shuffle port"
    ),
    ("common_prefix", True): (
        "the floor does not depend on the length (zero-copy arguments, an int result); the "
        "function "
        "must read up to 2 MB: compare with the 'a == b' row, the time to read both once"
    ),
    ("common_suffix", True): (
        "the floor does not depend on the length (zero-copy arguments, an int result); the "
        "function "
        "must read up to 2 MB: compare with the 'a == b' row of common_prefix, the time to read "
        "both once"
    ),
}


# Measured causes of scaling targets still missed, keyed by function.
SCALING_CAUSES: dict[str, str] = {
    "format_rows": (
        "page faults on the output: above 32 MiB freed memory goes back to the system, so the "
        "168 MB text of 100,000 records lands in fresh pages, one fault per 4 KiB (bench/probe.py: "
        "a fresh str of that size costs ~100x one of 16.8 MB, not 10x); the records' own size "
        "is not the cause: 1,000 records repeated 100 times (cache-resident) grow as much"
    ),
}


# D search against Biopython: every D length and interior length of the goal's range.
D_LENGTHS = (10, 17, 24, 31, 40)
INTERIOR_LENGTHS = (20, 40, 100, 400)
D_PAIRS_PER_CELL = 10


def build_d_grid(F: Any) -> list[dict]:
    if Bio is None:
        return []
    rng = random.Random(SEED + 1)
    aligner = d_aligner()
    cells = []
    for dl in D_LENGTHS:
        for il in INTERIOR_LENGTHS:
            pairs = [w.d_pair(rng, dl, il) for _ in range(D_PAIRS_PER_CELL)]
            mod = call_many("_markup", m.d_local_align, pairs)
            cells.append(
                {
                    "d": dl,
                    "interior": il,
                    "cands": [
                        mod,
                        Candidate(
                            "floor",
                            mod.stmt,
                            {**mod.ns, "f": F.d_local_align},
                            lambda: None,
                            calls=mod.calls,
                        ),
                        call_many("PairwiseAligner.score", aligner.score, pairs),
                        call_many(
                            "PairwiseAligner.align, offsets", partial(bio_d_offsets, aligner), pairs
                        ),
                    ],
                }
            )
    return cells


def run_d_grid(
    cells: list[dict], repeats: int, min_time: float, log: Callable[[str], None]
) -> list[dict]:
    rows = []
    log("  d_local_align against Biopython")
    for c in cells:
        mod, _, score, offsets = c["cands"]
        ours = mod.answer()
        same = same_score(ours, score.answer()) and same_score(ours, offsets.answer())
        tm, tf, ts, to = measure(c["cands"], repeats, min_time)
        rows.append(
            {
                "d": c["d"],
                "interior": c["interior"],
                "module": tm,
                "floor": tf,
                "score": ts,
                "offsets": to,
                "same": same,
            }
        )
    return rows


# --------------------------------------------------------------------------
# Running
# --------------------------------------------------------------------------


def fmt_time(t: float) -> str:
    if t < 1e-6:
        return f"{t * 1e9:.0f} ns"
    if t < 1e-3:
        return f"{t * 1e6:.2f} us"
    if t < 1:
        return f"{t * 1e3:.2f} ms"
    return f"{t:.2f} s"


def same_answer(case: Case, alt: Candidate, expected: Any) -> str:
    try:
        got = alt.answer()
    except Exception as exc:  # an alternative that cannot do the job at all
        return f"no: raised {type(exc).__name__}"
    same = case.compare.get(alt.name, _eq)(expected, got)
    return "n/a" if same is None else "yes" if same else "no"


def reference_answer(case: Case) -> Any:
    """The reference of the rules (testkit/rules.py) on the case's inputs: what the
    module and every alternative must answer."""
    return case.module.answer_with(rules.FUNCTIONS[case.func])


def run_cases(
    cases: list[Case], repeats: int, min_time: float, log: Callable[[str], None]
) -> list[dict]:
    rows = []
    for case in cases:
        log(f"  {case.func}: {case.workload}")
        rows.append(run_case(case, repeats, min_time))
    return rows


def run_case(case: Case, repeats: int, min_time: float) -> dict:
    expected = reference_answer(case)
    module_same = same_answer(case, case.module, expected)
    checks = [same_answer(case, a, expected) for a in case.alts]
    floor_cands = [case.floor] if case.floor is not None else []
    times = measure([case.module, *floor_cands, *case.alts], repeats, min_time)
    tm = times[0]
    tf = times[1] if floor_cands else None
    alt_rows = [
        {"name": a.name, "time": t, "ratio": t / tm, "same": chk, "targets": []}
        for a, t, chk in zip(case.alts, times[1 + len(floor_cands) :], checks, strict=True)
    ]
    judge_targets(case, alt_rows)
    return {
        "func": case.func,
        "workload": case.workload,
        "module": tm,
        "module_same": module_same,
        "alts": alt_rows,
        "floor": tf,
        "floor_goal": case.floor_goal,
    }


def judge_targets(case: Case, alt_rows: list[dict]) -> None:
    by_name = {r["name"]: r for r in alt_rows}
    for tg in case.targets:
        if tg.alt == "best pure Python":
            pool = [r for r in alt_rows if "pure" in r["name"] or "join" in r["name"]]
            row = min(pool, key=lambda r: r["time"])
        elif tg.alt in by_name:
            row = by_name[tg.alt]
        else:
            continue
        ok = row["ratio"] >= tg.ratio and row["same"] == "yes"
        row["targets"].append((tg.text, "PASS" if ok else "MISS"))


def run_scalings(
    scalings: list[Scaling], repeats: int, min_time: float, log: Callable[[str], None]
) -> list[dict]:
    rows = []
    for sc in scalings:
        log(f"  scaling {sc.func}")
        cands = []
        for _, mod, pur in sc.steps:
            cands.append(mod)
            if pur is not None:
                cands.append(pur)
        times = iter(measure(cands, repeats, min_time))
        steps = []
        for size, _, pur in sc.steps:
            tm = next(times)
            tp = next(times) if pur is not None else None
            steps.append({"size": size, "module": tm, "pure": tp})
        for prev, cur in zip(steps, steps[1:], strict=False):
            cur["growth"] = cur["module"] / prev["module"]
            cur["verdict"] = "PASS" if cur["growth"] <= 12 else "MISS"
        rows.append({"func": sc.func, "unit": sc.unit, "steps": steps})
    return rows


def run_probe(args: list[str]) -> dict:
    out = subprocess.run(
        [sys.executable, str(HERE / "memprobe.py"), *args],
        check=True,
        capture_output=True,
        text=True,
    )
    return json.loads(out.stdout)


def pybind11_version() -> str:
    try:
        import pybind11
    except ImportError:
        return "unknown"
    return pybind11.__version__


def kernel_line(F: Any) -> str:
    forced = os.environ.get("MARKUP_SCALAR", "")
    if forced not in ("", "0"):
        return f"kernels: scalar (MARKUP_SCALAR={forced}; this processor offers {F.kernels()})"
    return f"kernels: {F.kernels()} (MARKUP_SCALAR unset)"


def machine() -> list[str]:
    cpu = "unknown"
    try:
        with open("/proc/cpuinfo") as fh:
            for line in fh:
                if line.startswith("model name"):
                    cpu = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    return [
        f"platform: {platform.platform()}",
        f"CPU: {cpu} ({os.cpu_count()} logical CPUs)",
        f"Python: {platform.python_implementation()} {platform.python_version()}",
        f"_markup {m.__version__}, pybind11 {pybind11_version()}",
        "Biopython: "
        + (Bio.__version__ if Bio is not None else "not installed (its rows are left out)"),
    ]


@dataclass
class Report:
    """The report's lines and the verdicts gathered while writing them."""

    lines: list[str] = field(default_factory=list)
    verdicts: list[tuple[str, str, str]] = field(default_factory=list)

    def add(self, *lines: str) -> None:
        self.lines.extend(lines)

    def verdict(self, func: str, target: str, verdict: str) -> None:
        self.verdicts.append((func, target, verdict))


@dataclass
class Results:
    """Everything one run measured, as render takes it."""

    mode: str
    info_lines: list[str]
    rows: list[dict]
    scal: list[dict]
    mem: dict
    elapsed: float
    load: tuple[str, str]
    repeats: int
    min_time: float
    grid: list[dict] | None = None
    tricks: list[tricks.Trick] | None = None


def render(res: Results) -> tuple[str, list[tuple[str, str, str]]]:
    """The report as Markdown (it also reads well as plain text), and the verdicts."""
    rep = Report()
    render_header(rep, res)
    render_cases(rep, res.rows)
    render_floor(rep, res.rows)
    if res.grid:
        render_d_grid(rep, res.grid)
    render_scaling(rep, res.scal)
    render_memory(rep, res.mem)
    if res.tricks:
        render_tricks(rep, res.tricks)
    render_verdicts(rep)
    rep.add(f"Run time: {res.elapsed:.0f} s.")
    return "\n".join(rep.lines) + "\n", rep.verdicts


def render_header(rep: Report, res: Results) -> None:
    rep.add(f"# _markup benchmark ({res.mode})", "")
    rep.add(*(f"- {line}" for line in res.info_lines))
    rep.add(
        f"- load average before / after: {res.load[0]} / {res.load[1]}",
        f"- timing: timeit, best of {res.repeats} runs of >= {res.min_time * 1e3:.0f} ms each, "
        f"candidates interleaved; ratio = alternative time / _markup time (> 1: _markup is faster)",
        "",
    )


def short_workload(workload: str) -> str:
    return workload.split(", ")[0].split("; ")[0]


def render_cases(rep: Report, rows: list[dict]) -> None:
    rep.add(
        "## Per-call times on realistic workloads",
        "",
        "| function | workload | implementation | same answer | per call | ratio | target | "
        "verdict |",
        "|---|---|---|---|---:|---:|---|---|",
    )
    for r in rows:
        rep.add(
            f"| `{r['func']}` | {r['workload']} | **_markup** | {r['module_same']} | "
            f"{fmt_time(r['module'])} | 1 | | |"
        )
        for a in r["alts"]:
            tg = "; ".join(t for t, _ in a["targets"])
            vd = "; ".join(v for _, v in a["targets"])
            for t, v in a["targets"]:
                rep.verdict(
                    r["func"], f"{t} ({short_workload(r['workload'])})", f"{v} ({a['ratio']:.1f}x)"
                )
            rep.add(
                f"| | | {a['name']} | {a['same']} | {fmt_time(a['time'])} | {a['ratio']:.1f}x | "
                f"{tg} | {vd} |"
            )
    rep.add("")


def render_floor(rep: Report, rows: list[dict]) -> None:
    rep.add(
        "## Against the floor",
        "",
        "The floor is `_markup_floor` (bench/floor/floor.cpp): per function, a no-op with the same "
        "parameters and binding that builds a result of the same type and size with constant "
        "content (a str of the same length, a dict with the same keys and value lengths, a list "
        "of as many pairs, an int). _markup / floor is the function's own work on top of the "
        "call, the argument conversion and the result. Goals: within 1.5x at realistic sizes "
        "(d_local_align within 3x), within 2x at 1 Mb.",
        "",
        "| function | workload | _markup | floor | _markup / floor | goal | verdict |",
        "|---|---|---:|---:|---:|---|---|",
    )
    for r in rows:
        if r.get("floor") is None:
            continue
        ratio = r["module"] / r["floor"]
        goal = r["floor_goal"]
        verdict = "" if goal is None else ("PASS" if ratio <= goal else "MISS")
        gtext = "" if goal is None else f"<= {goal:g}x floor"
        short = short_workload(r["workload"])
        if goal is not None:
            cause = CAUSES.get((r["func"], "1 Mb" in short or "333,333" in short))
            rep.verdict(
                r["func"],
                f"{gtext} ({short})",
                f"{verdict} ({ratio:.2f}x)" + (f"; {cause}" if verdict == "MISS" and cause else ""),
            )
        rep.add(
            f"| `{r['func']}` | {short} | {fmt_time(r['module'])} | {fmt_time(r['floor'])} | "
            f"{ratio:.2f}x | {gtext} | {verdict} |"
        )


def render_d_grid(rep: Report, grid: list[dict]) -> None:
    rep.add(
        "",
        "## D search against Biopython",
        "",
        f"`d_local_align` against Biopython's `PairwiseAligner` (local, match +1, mismatch -1, "
        f"gap scores -inf), {D_PAIRS_PER_CELL} distinct pairs per cell: each interior holds a "
        "trimmed, mutated copy of its D. `score` is the aligner's cheapest call (the score "
        "alone); `align, offsets` is what gives the same answer (score and offsets of the "
        "first best alignment). Goal: >= 10x the `score` call in every cell. Same answer: "
        "equal scores (between equally good segments the two may choose differently).",
        "",
        "| D | interior | _markup | floor | _markup / floor | PairwiseAligner.score | ratio | "
        "align, offsets | ratio | same score | verdict |",
        "|---:|---:|---:|---:|---:|---:|---:|---:|---:|---|---|",
    )
    for c in grid:
        rs, ro = c["score"] / c["module"], c["offsets"] / c["module"]
        v = "PASS" if rs >= 10 and c["same"] else "MISS"
        rep.verdict(
            "d_local_align",
            f">= 10x PairwiseAligner.score (D {c['d']} nt, interior {c['interior']} nt)",
            f"{v} ({rs:.1f}x)",
        )
        rep.add(
            f"| {c['d']} | {c['interior']} | {fmt_time(c['module'])} | {fmt_time(c['floor'])} | "
            f"{c['module'] / c['floor']:.2f}x | {fmt_time(c['score'])} | {rs:.1f}x | "
            f"{fmt_time(c['offsets'])} | {ro:.1f}x | {'yes' if c['same'] else 'no'} | {v} |"
        )


def render_scaling(rep: Report, scal: list[dict]) -> None:
    rep.add(
        "",
        "## Scaling: cost against work (target: x10 the work costs at most x12 the time)",
        "",
        "| function | grows with | size | _markup per call | growth vs previous | verdict | "
        "pure Python per call | ratio |",
        "|---|---|---|---:|---:|---|---:|---:|",
    )
    for s in scal:
        for i, st in enumerate(s["steps"]):
            g = f"{st['growth']:.1f}x" if "growth" in st else ""
            v = st.get("verdict", "")
            if v:
                cause = SCALING_CAUSES.get(s["func"]) if v == "MISS" else None
                rep.verdict(
                    s["func"],
                    f"scaling {st['size']}",
                    f"{v} ({g})" + (f"; {cause}" if cause else ""),
                )
            pt = fmt_time(st["pure"]) if st["pure"] is not None else "-"
            ratio = f"{st['pure'] / st['module']:.1f}x" if st["pure"] is not None else "-"
            rep.add(
                f"| {'`' + s['func'] + '`' if i == 0 else ''} | {s['unit'] if i == 0 else ''} | "
                f"{st['size']} | "
                f"{fmt_time(st['module'])} | {g} | {v} | {pt} | {ratio} |"
            )


def render_memory(rep: Report, mem: dict) -> None:
    rep.add(
        "",
        "## Memory",
        "",
        "Measured in a fresh process per row: inputs are built, freed heap pages are given back "
        "(malloc_trim), the kernel's peak-RSS mark is reset (/proc/self/clear_refs), the call "
        "runs once, and the growth of the peak resident set over the resident set before the "
        "call is reported. It covers everything the call touches: native buffers, Python "
        "objects and the result itself.",
        "",
    )
    if mem.get("format_rows"):
        render_format_rows_memory(rep, mem["format_rows"])
    if mem.get("merge_alignment"):
        render_merge_memory(rep, mem["merge_alignment"])


def render_format_rows_memory(rep: Report, fr: list[dict]) -> None:
    out_size = fr[0]["output"]
    rep.add(
        f"`format_rows`, 10,000 records x 30 columns; output {out_size / 1e6:.1f} MB of UTF-8 "
        "(target: peak within 2x of the output's size)",
        "",
        "| implementation | peak RSS growth | / output size | target | verdict |",
        "|---|---:|---:|---|---|",
    )
    for e in fr:
        ratio = e["peak"] / e["output"]
        tg, vd = "", ""
        if e["impl"] == "_markup":
            tg, vd = "<= 2x output", "PASS" if ratio <= 2 else "MISS"
            rep.verdict("format_rows", "peak memory <= 2x output", f"{vd} ({ratio:.2f}x)")
        rep.add(f"| {e['label']} | {e['peak'] / 1e6:.1f} MB | {ratio:.2f}x | {tg} | {vd} |")
    rep.add("")


def render_merge_memory(rep: Report, mg: list[dict]) -> None:
    rep.add(
        "`merge_alignment`: whole call against a call that only converts the same arguments "
        "(it is refused right after conversion: `qstarts` given empty); the difference is the "
        "stitching's own memory (column table, insertions, result). Target: grows with the "
        "window, not with the number of reads.",
        "",
        "| window | reads | depth | peak, whole call | peak, conversion only | stitching's own | "
        "per window position |",
        "|---:|---:|---:|---:|---:|---:|---:|",
    )
    for e in mg:
        own = e["call"] - e["convert"]
        rep.add(
            f"| {e['window']:,} | {e['reads']:,} | {e['depth']:.0f} | {e['call'] / 1e6:.2f} MB | "
            f"{e['convert'] / 1e6:.2f} MB | {own / 1e6:.2f} MB | {own / e['window']:.1f} B |"
        )
    own = {(e["window"], e["reads"]): e["call"] - e["convert"] for e in mg}
    conv = {(e["window"], e["reads"]): e["convert"] for e in mg}
    (w1, r1), (w2, r2), (w3, r3) = sorted(own, key=lambda k: (k[0], k[1]))
    # Rows 1 and 2 share the window and differ in reads; rows 2 and 3 share the reads.
    per_read = (own[(w2, r2)] - own[(w1, r1)]) / (r2 - r1)
    per_pos = (own[(w3, r3)] - own[(w2, r2)]) / (w3 - w2)
    conv_per_read = (conv[(w2, r2)] - conv[(w1, r1)]) / (r2 - r1)
    rep.add(
        "",
        f"Fitted: the stitching's own memory grows by {per_pos:.1f} B per window position and "
        f"{per_read:.0f} B per read; the argument conversion by {conv_per_read:.0f} B per read.",
    )
    ok = own[(w2, r2)] <= 2 * max(own[(w1, r1)], 64 * 1024)
    rep.verdict(
        "merge_alignment",
        "memory grows with window, not reads",
        f"{'PASS' if ok else 'MISS'} (same window, x10 reads: own memory "
        f"{own[(w1, r1)] / 1e6:.2f} -> {own[(w2, r2)] / 1e6:.2f} MB; "
        f"{per_pos:.1f} B/position, {per_read:.0f} B/read)",
    )
    rep.add("")


def render_tricks(rep: Report, rows: list[tricks.Trick]) -> None:
    rep.add(
        "## Tricks against their plain form",
        "",
        "Each trick against the plain form it replaces, both timed in this run (bench/tricks.py). "
        "BytesArg: no-op floor functions alike but for the caster of their string parameters, "
        "BytesArg or pybind11's own `std::string_view`. Kernels: the same calls in child "
        "processes with `MARKUP_SCALAR=1` (plain) and without (vector), best of three rounds "
        "each. float_repr: `format_rows` against the floor's rendering of the same rows with "
        "CPython's `PyOS_double_to_string(x, 'r', 0, Py_DTSF_ADD_DOT_0, NULL)`. "
        "noise: the trick's call timed twice over in the same measurement (kernels: the "
        "spread of the vector time over the rounds). gain = plain time / trick time; keep "
        f"when the gain is >= {tricks.KEEP:.2f}x and above 1 + twice the noise.",
        "",
        "| trick | workload | trick per call | plain form per call | same answer | noise | gain | "
        "verdict |",
        "|---|---|---:|---:|---|---:|---:|---|",
    )
    for t in rows:
        rep.add(
            f"| {t.trick} | {t.workload} | {fmt_time(t.clever)} | {fmt_time(t.plain)} | "
            f"{t.same} | {t.noise:.1%} | {t.gain:.2f}x | {t.verdict} |"
        )
        rep.verdict(
            t.trick,
            f"against its plain form ({t.workload.replace('`', '')})",
            f"{t.verdict} ({t.gain:.2f}x)",
        )
    rep.add("")


def render_verdicts(rep: Report) -> None:
    rep.add("## Verdicts", "", "| function | target | verdict |", "|---|---|---|")
    rep.add(*(f"| `{f}` | {t} | {v} |" for f, t, v in rep.verdicts))
    rep.add(
        "",
        "Notes on the same-answer column:",
        "",
        "- Every workload is ASCII, where the module's byte counts and Python's character counts "
        "agree.",
        "- Biopython's translate and reverse complement agree with the module on A, C, G, T input "
        "of whole "
        "codons; they differ on ambiguity codes (Biopython resolves codons such as CTN to L and "
        "complements "
        "IUPAC letters, the module gives X and N) and on lowercase (Biopython keeps the case).",
        "- The str.translate idiom keeps lowercase and leaves non-ACGTN characters unchanged; "
        "on upper-case ACGTN input it agrees.",
        "- os.path.commonprefix counts characters, the module bytes; they agree on ASCII.",
        "- csv.writer and csv.DictWriter (tab, LF, QUOTE_NONE, no quote character) agree with the "
        "module "
        "while no value holds a tab or a newline; with one they raise (no escape character), where "
        "the "
        "module copies it unchanged.",
        "",
    )


def parse_args() -> argparse.Namespace:
    ap = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter
    )
    ap.add_argument(
        "--quick",
        action="store_true",
        help="fewer and shorter repeats, no pure Python scaling rows",
    )
    ap.add_argument(
        "--md",
        metavar="PATH",
        help="write the Markdown report here "
        "(default: bench/results.md on a full run, nowhere on a quick one)",
    )
    ap.add_argument("--no-memory", action="store_true", help="skip the peak-memory measurements")
    return ap.parse_args()


def measure_memory() -> dict[str, list[dict]]:
    fr = []
    for impl, label in (
        ("_markup", "_markup"),
        ("join", '"\\t".join, list per row'),
        ("genexpr", '"\\t".join, generators'),
        ("csv", "csv.writer"),
    ):
        r = run_probe(["format_rows", impl, str(SEED)])
        r["impl"], r["label"] = impl, label
        fr.append(r)
    mg = []
    # Windows wide enough that the column table stands clear of allocator noise.
    for window, nreads in ((200_000, 2_000), (200_000, 20_000), (2_000_000, 20_000)):
        mg.append(run_probe(["merge_alignment", str(window), str(nreads), str(SEED)]))
    return {"format_rows": fr, "merge_alignment": mg}


def load_average() -> str:
    return "{:.2f} {:.2f} {:.2f}".format(*os.getloadavg())


def main() -> int:
    opts = parse_args()
    t0 = time.perf_counter()
    # Best of 13: on a shared machine a floor of tens of nanoseconds needs many turns
    # to catch one undisturbed run.
    repeats, min_time = (7, 0.005) if opts.quick else (13, 0.03)
    load_before = load_average()
    log = lambda s: print(s, file=sys.stderr, flush=True)  # noqa: E731

    F = floor.load(log)
    info_lines = machine() + [kernel_line(F)]
    for line in info_lines:
        print(line)
    log("building workloads")
    cases, scalings, info = build_cases(opts.quick, F)
    grid_cells = build_d_grid(F)
    info_lines.append(f"alignment workload: {info['alignment']}")
    log("timing")
    rows = run_cases(cases, repeats, min_time, log)
    grid = run_d_grid(grid_cells, repeats, min_time, log)
    scal = run_scalings(scalings, repeats, min_time, log)
    trick_rows = tricks.run_tricks(F, repeats, min_time, SEED, opts.quick, log)
    mem: dict[str, list[dict]] = {}
    if not opts.no_memory:
        log("memory")
        mem = measure_memory()
    res = Results(
        "quick" if opts.quick else "full",
        info_lines,
        rows,
        scal,
        mem,
        time.perf_counter() - t0,
        (load_before, load_average()),
        repeats,
        min_time,
        grid,
        trick_rows,
    )
    return report(res, opts)


def report(res: Results, opts: argparse.Namespace) -> int:
    text, verdicts = render(res)
    print()
    print(text)
    md = opts.md or (None if opts.quick else str(HERE / "results.md"))
    if md:
        Path(md).write_text(text)
        print(f"wrote {md}", file=sys.stderr, flush=True)
    misses = sum(1 for *_, v in verdicts if v.startswith("MISS"))
    print(f"{len(verdicts) - misses} targets met, {misses} missed", file=sys.stderr, flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())

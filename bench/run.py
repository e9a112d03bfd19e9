"""velm-markup's benchmark: one harness for the module's functions and the command's jobs.

    python bench/run.py [functions] [tricks] [annotate] [audit] [memory] [--quick] [--md PATH]

functions  every `_markup` function on seeded, realistic workloads against the plain-Python
           reference of its rules (testkit/rules.py), the alternatives a pipeline would use
           (Biopython where installed, str methods, os.path.commonprefix, csv.writer) and
           its floor: a no-op with the same signature and result shape in the
           benchmark-only extension `_markup_floor` (bench/floor/floor.cpp), built on first
           use into build/bench-floor and never installed.
tricks     the binding's tricks (the BytesArg caster, float_repr) against the plain
           forms they replace, kept in the floor extension.
annotate   the annotate job's rows per second on one core (read, annotate, render, in this
           process, CPU time) and the whole command with --jobs 1 and --jobs 2.
audit      the audit job's rows per second on one core over the AIRR Community's example
           file (bench/data/) repeated.
memory     the whole annotate command's peak resident memory at N and 10 N rows.

With no section named, all run. Every answer is checked against the reference before
it is timed. Times are the best of interleaved runs: on a busy machine the ratios of one
run count, not absolute times. Results go to stdout and to bench/results.md.
"""

from __future__ import annotations

import argparse
import csv
import gzip
import importlib
import io
import math
import os
import platform
import random
import subprocess
import sys
import tempfile
import time
import timeit
from collections.abc import Callable
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
# testkit, the reference of the rules, is not installed: it is read from the tree.
sys.path.insert(0, str(ROOT))

import _markup as m  # noqa: E402
from testkit import rules  # noqa: E402
from testkit.annotate import ReferenceJob  # noqa: E402
from velm_markup.annotate import AnnotateJob, example_reference, shipped  # noqa: E402
from velm_markup.audit import AuditJob  # noqa: E402
from velm_markup.inputs import Chunk, TableReader  # noqa: E402
from velm_markup.outputs import ChunkForm, render_tsv  # noqa: E402
from velm_markup.pipeline import render  # noqa: E402

try:
    from Bio.Align import PairwiseAligner
    from Bio.Seq import reverse_complement as bio_reverse_complement
    from Bio.Seq import translate as bio_translate
except ImportError:  # optional: pip install ".[bench]"
    PairwiseAligner = None

# ---------------------------------------------------------------- timing


def statement(fn: Callable[..., Any], calls: list[tuple[Any, ...]]) -> timeit.Timer:
    """A timer of fn over every argument tuple, written out one call per line with each
    argument a local: no loop, no lambda frame, no global lookup is timed. Distinct
    inputs keep the branch predictor from learning one by heart."""
    ns: dict[str, Any] = {"f": fn}
    lines = []
    for i, args in enumerate(calls):
        names = [f"a{i}_{j}" for j in range(len(args))]
        ns.update(zip(names, args, strict=True))
        lines.append(f"f({', '.join(names)})")
    setup = "\n".join(f"{k} = _ns[{k!r}]" for k in ns)
    return timeit.Timer("\n".join(lines), setup=setup, globals={"_ns": ns})


def best_times(timers: list[timeit.Timer], repeats: int, min_time: float) -> list[float]:
    """Best seconds per run of each timer: each is calibrated to runs of at least
    min_time, then they take turns, so that all share the machine's ups and downs."""
    numbers, best = [], []
    for t in timers:
        n = 1
        while (dt := t.timeit(n)) < min_time:
            n = n * 10 if dt < min_time / 10 else math.ceil(n * min_time / dt * 1.1)
        numbers.append(n)
        best.append(dt / n)
    for turn in range(repeats - 1):
        for i, t in enumerate(timers):
            if turn >= 2 and best[i] * numbers[i] > 1.0:  # slow ones take three turns
                continue
            best[i] = min(best[i], t.timeit(numbers[i]) / numbers[i])
    return best


def fmt_time(seconds: float) -> str:
    for unit, scale in (("s", 1.0), ("ms", 1e-3), ("us", 1e-6)):
        if seconds >= scale:
            return f"{seconds / scale:.2f} {unit}"
    return f"{seconds * 1e9:.0f} ns"


# ---------------------------------------------------------------- workloads

BASES = "ACGT"
STOPS = {"TAA", "TAG", "TGA"}
# One V(D)J scaffold: V 1..296, J 300..350, C after; about 470 alignment columns.
V_END, J_START, VJ_END, SCAFFOLD_LEN = 296, 300, 350, 460
# FR1, CDR1, FR2, CDR2, FR3, CDR3 (into J) and FR4 of a heavy chain, 1-based.
REGIONS = [(1, 78), (79, 114), (115, 165), (166, 195), (196, 312), (313, 336), (337, 350)]


def random_seq(rng: random.Random, n: int) -> str:
    return "".join(rng.choices(BASES, k=n))


def mutate(rng: random.Random, base: str) -> str:
    return rng.choice([b for b in BASES if b != base])


def orf(rng: random.Random, n: int) -> str:
    """n bases with no stop codon in frame 0: a productive query."""
    codons: list[str] = []
    while len(codons) * 3 < n:
        if (c := random_seq(rng, 3)) not in STOPS:
            codons.append(c)
    return "".join(codons)[:n]


def gapped_rows(rng: random.Random, target: str) -> tuple[str, str]:
    """A mutated copy of target aligned to it: indel runs of 1-3 columns (about 2% of the
    columns gaps in each row) and substitutions in 5% of the aligned columns."""
    q: list[str] = []
    t: list[str] = []
    i = 0
    while i < len(target):
        u = rng.random()
        if u < 0.01:  # deletion in the query
            for _ in range(min(rng.randint(1, 3), len(target) - i)):
                q.append("-")
                t.append(target[i])
                i += 1
        elif u < 0.02:  # insertion in the query
            for _ in range(rng.randint(1, 3)):
                q.append(rng.choice(BASES))
                t.append("-")
        else:
            q.append(mutate(rng, target[i]) if rng.random() < 0.05 else target[i])
            t.append(target[i])
            i += 1
    return "".join(q), "".join(t)


@dataclass
class Pair:
    """A query against the scaffold: 4 query bases before the alignment, 6 after."""

    qaln: str
    taln: str
    qstart: int = 5
    tstart: int = 1

    @property
    def qlen(self) -> int:
        return 4 + len(self.qaln) - self.qaln.count("-") + 6


def pairs(rng: random.Random, n: int) -> list[Pair]:
    return [Pair(*gapped_rows(rng, random_seq(rng, SCAFFOLD_LEN))) for _ in range(n)]


def d_interior(rng: random.Random, d: str) -> str:
    """A 40-nt query interior holding a trimmed, mutated copy of d."""
    core = "".join(mutate(rng, b) if rng.random() < 0.05 else b for b in d[3:-2])
    left = (40 - len(core)) // 2
    return random_seq(rng, left) + core + random_seq(rng, 40 - left - len(core))


def reads(rng: random.Random, nreads: int, read_cols: int, width: int) -> tuple[Any, ...]:
    """merge_alignment's arguments: reads cut from one contig-to-scaffold alignment, spread
    evenly from its first column to its last, neighbours overlapping, with a sequencing
    error now and then."""
    qrow, trow = gapped_rows(rng, random_seq(rng, width))
    qbefore, tbefore = [0], [0]
    for a, b in zip(qrow, trow, strict=True):
        qbefore.append(qbefore[-1] + (a != "-"))
        tbefore.append(tbefore[-1] + (b != "-"))
    qalns, talns, tstarts, offsets = [], [], [], []
    span = len(qrow) - read_cols
    for i in range(nreads):
        a = round(i * span / max(nreads - 1, 1))
        q = qrow[a : a + read_cols]
        qalns.append("".join(mutate(rng, c) if c != "-" and rng.random() < 0.01 else c for c in q))
        talns.append(trow[a : a + read_cols])
        tstarts.append(tbefore[a] + 1)
        offsets.append(qbefore[a])
    return qalns, talns, [1] * nreads, tstarts, offsets, qrow.replace("-", "")


COLUMNS = [
    "sequence_id", "sequence", "rev_comp", "productive", "vj_in_frame", "stop_codon",
    "locus", "v_call", "d_call", "j_call", "sequence_alignment", "germline_alignment",
    "junction", "junction_aa", "v_cigar", "d_cigar", "j_cigar", "v_score", "v_identity",
    "v_support", "d_score", "j_score", "v_sequence_start", "v_sequence_end",
    "v_germline_start", "j_sequence_start", "junction_length", "duplicate_count",
    "cdr3", "complete_vdj",
]  # fmt: skip


def airr_records(rng: random.Random, n: int) -> list[dict[str, Any]]:
    """n records of the 30 columns above: str, int, float, bool, None and missing keys."""
    pool = random_seq(rng, 200_000)

    def window(k: int) -> str:  # a new str every time, as parsed input gives
        a = rng.randrange(len(pool) - k)
        return pool[a : a + k]

    records = []
    for i in range(n):
        slen, jlen = rng.randint(430, 470), 3 * rng.randint(10, 25)
        rec: dict[str, Any] = {
            "sequence_id": f"read{i:07d}|sample=S{rng.randint(1, 24)}",
            "sequence": window(slen),
            "rev_comp": rng.random() < 0.5,
            "productive": rng.random() < 0.85,
            "vj_in_frame": rng.random() < 0.9,
            "stop_codon": rng.random() < 0.05,
            "locus": "IGH",
            "v_call": f"IGHV{rng.randint(1, 7)}-{rng.randint(1, 69)}*0{rng.randint(1, 3)}",
            "d_call": f"IGHD{rng.randint(1, 7)}-{rng.randint(1, 27)}*01"
            if rng.random() < 0.8
            else None,
            "j_call": f"IGHJ{rng.randint(1, 6)}*02",
            "sequence_alignment": window(slen + rng.randint(0, 12)),
            "germline_alignment": window(slen + rng.randint(0, 12)),
            "junction": window(jlen),
            "junction_aa": "".join(rng.choices("ACDEFGHIKLMNPQRSTVWY", k=jlen // 3)),
            "v_cigar": f"{rng.randint(0, 30)}S{rng.randint(280, 296)}M{rng.randint(100, 160)}S",
            "d_cigar": f"{rng.randint(300, 330)}S{rng.randint(8, 25)}M{rng.randint(90, 120)}S",
            "j_cigar": f"{rng.randint(320, 350)}S{rng.randint(40, 50)}M",
            "v_score": round(rng.uniform(250, 480), 1),
            "v_identity": rng.uniform(0.8, 1.0),
            "v_support": 10.0 ** -rng.uniform(60, 140),
            "d_score": round(rng.uniform(10, 40), 2) if rng.random() < 0.8 else None,
            "j_score": round(rng.uniform(60, 100), 1),
            "v_sequence_start": rng.randint(1, 30),
            "v_sequence_end": rng.randint(280, 300),
            "v_germline_start": 1,
            "j_sequence_start": rng.randint(320, 350),
            "junction_length": jlen,
            "cdr3": window(jlen - 6),
        }
        if rng.random() < 0.7:
            rec["duplicate_count"] = rng.randint(1, 5000)
        if rng.random() < 0.5:
            rec["complete_vdj"] = rng.random() < 0.5
        records.append(rec)
    return records


# ---------------------------------------------------------------- alternatives

RC_TABLE = str.maketrans("ACGTNacgtn", "TGCANtgcan")


def rc_translate_idiom(s: str) -> str:
    return s.translate(RC_TABLE)[::-1]


def commonprefix_len(a: str, b: str) -> int:
    return len(os.path.commonprefix([a, b]))


def commonsuffix_len(a: str, b: str) -> int:
    return len(os.path.commonprefix([a[::-1], b[::-1]]))


def csv_writer_rows(records: list[dict[str, Any]], columns: list[str]) -> str:
    buf = io.StringIO()
    writer = csv.writer(buf, delimiter="\t", lineterminator="\n", quoting=csv.QUOTE_NONE)
    writer.writerows([rec.get(c) for c in columns] for rec in records)
    return buf.getvalue()


def bio_d_score(interior: str, d: str) -> int:
    """Biopython's local aligner scored as d_local_align (+1/-1, never a gap)."""
    aligner = bio_d_score.aligner  # type: ignore[attr-defined]
    return max(int(aligner.score(interior, d)), 0)


if PairwiseAligner is not None:
    bio_d_score.aligner = PairwiseAligner(  # type: ignore[attr-defined]
        mode="local",
        match_score=1,
        mismatch_score=-1,
        open_gap_score=float("-inf"),
        extend_gap_score=float("-inf"),
    )


@dataclass
class Alternative:
    name: str
    fn: Callable[..., Any]
    # What of the module's answer the alternative gives (Biopython's aligner: the score).
    view: Callable[[Any], Any] = lambda answer: answer


@dataclass
class Case:
    func: str
    workload: str
    calls: list[tuple[Any, ...]]
    alternatives: list[Alternative] = field(default_factory=list)
    floor_goal: float | None = 1.5

    def answers(self, fn: Callable[..., Any]) -> list[Any]:
        return [fn(*args) for args in self.calls]


def cases(quick: bool) -> list[Case]:
    rng = random.Random(20240607)
    n = 5 if quick else 20
    ps = pairs(rng, n)
    starts, ends = [s for s, _ in REGIONS], [e for _, e in REGIONS]
    aln = "~470-column pairs"
    out = [
        Case(
            "project_region",
            f"{aln}; one interval",
            [(p.qaln, p.taln, 0, p.qstart - 1, 290, 335) for p in ps],
        ),
        Case(
            "transfer_regions",
            f"{aln}; 7 regions",
            [(p.qaln, p.taln, p.qstart, p.tstart, starts, ends) for p in ps],
        ),
        Case("aln_identity", f"{aln}; V range", [(p.qaln, p.taln, 1, 1, V_END) for p in ps]),
        Case(
            "segment_cigars",
            f"{aln}; V, J and C",
            [(p.qaln, p.taln, p.qstart, p.tstart, p.qlen, V_END, J_START, VJ_END) for p in ps],
        ),
    ]
    ds = [random_seq(rng, k) for k in range(17, 32)]
    d_calls = [(d_interior(rng, rng.choice(ds)), d) for d in ds]
    bio_d = [Alternative("Biopython PairwiseAligner.score", bio_d_score, lambda a: a[0])]
    out.append(
        Case(
            "d_local_align",
            "40-nt interiors x 17-31 nt D",
            d_calls,
            bio_d if PairwiseAligner else [],
            floor_goal=3.0,
        )
    )
    out.append(
        Case(
            "merge_alignment",
            "20 reads x 150 columns, 500 positions",
            [reads(rng, 20, 150, 500) for _ in range(2 if quick else 5)],
        )
    )
    nts = [orf(rng, 450) for _ in range(n)]
    mb = [orf(rng, 999_999)]  # whole codons: Biopython warns on a partial one
    bio_tr = [Alternative("Bio.Seq.translate", bio_translate)] if PairwiseAligner else []
    rc_alts = [Alternative("s.translate(table)[::-1]", rc_translate_idiom)]
    if PairwiseAligner:
        rc_alts.insert(0, Alternative("Bio.Seq.reverse_complement", bio_reverse_complement))
    prefix = [(s, s[: rng.randint(300, 450)] + "T") for s in nts]
    suffix = [(s, "T" + s[rng.randint(0, 150) :]) for s in nts]
    mb_pair = [(mb[0], mb[0][:-1] + "N")]
    out += [
        Case("translate", "450 nt", [(s,) for s in nts], bio_tr),
        Case("translate", "1 Mb", [(s,) for s in mb], bio_tr, floor_goal=2.0),
        Case("detect_coding_frame", "450 nt", [(s,) for s in nts]),
        Case("reverse_complement", "450 nt", [(s,) for s in nts], rc_alts),
        Case("reverse_complement", "1 Mb", [(s,) for s in mb], rc_alts, floor_goal=2.0),
        Case("back_translate", "150 aa", [(m.translate(s),) for s in nts]),
        Case(
            "common_prefix",
            "450 nt",
            prefix,
            [Alternative("os.path.commonprefix", commonprefix_len)],
        ),
        Case(
            "common_prefix",
            "1 Mb",
            mb_pair,
            [Alternative("os.path.commonprefix", commonprefix_len)],
            floor_goal=2.0,
        ),
        Case(
            "common_suffix",
            "450 nt",
            suffix,
            [Alternative("os.path.commonprefix of reversed strings", commonsuffix_len)],
        ),
    ]
    records = 1_000 if quick else 10_000
    out.append(
        Case(
            "format_rows",
            f"{records:,} records x 30 columns",
            [(airr_records(rng, records), COLUMNS)],
            [Alternative("csv.writer", csv_writer_rows)],
            floor_goal=None,
        )
    )
    return out


# ---------------------------------------------------------------- floor


def load_floor() -> Any:
    """`_markup_floor`, built (again when its sources change) with the compiler, flags and
    pybind11 of the installed module, Release, into build/bench-floor of this tree."""
    import pybind11

    build = ROOT / "build" / "bench-floor"
    if not (build / "build.ninja").exists():
        subprocess.run(
            ["cmake", "-S", str(ROOT), "-B", str(build), "-G", "Ninja"]
            + ["-DCMAKE_BUILD_TYPE=Release", "-DMARKUP_BENCH_FLOOR=ON"]
            + [
                f"-Dpybind11_DIR={pybind11.get_cmake_dir()}",
                f"-DPython_EXECUTABLE={sys.executable}",
            ],
            check=True,
            stdout=subprocess.DEVNULL,
        )
    subprocess.run(
        ["cmake", "--build", str(build), "--target", "_markup_floor"],
        check=True,
        stdout=subprocess.DEVNULL,
    )
    sys.path.insert(0, str(build))
    try:
        return importlib.import_module("_markup_floor")
    finally:
        sys.path.remove(str(build))


def shape_floor(floor: Any, case: Case, answers: list[Any]) -> None:
    """Results whose size only the work knows: the floor is told the real sizes."""
    if case.func == "segment_cigars":
        keys = sorted({k for a in answers for k in a})
        lens = {k: [len(a[k]) for a in answers if k in a] for k in keys}
        floor.shape_segment_cigars(
            [(k, round(sum(v) / len(v))) for k, v in lens.items() if 2 * len(v) >= len(answers)]
        )
    elif case.func == "merge_alignment":
        floor.shape_merge_alignment(round(sum(len(a[0]) for a in answers) / len(answers)))
    elif case.func == "format_rows":
        floor.shape_format_rows(len(answers[0]))


# ---------------------------------------------------------------- sections


def check(case: Case) -> list[Any]:
    """The module's answers, once they are the reference's and every alternative's."""
    got = case.answers(getattr(m, case.func))
    want = case.answers(rules.FUNCTIONS[case.func])
    if got != want:
        raise SystemExit(f"{case.func} ({case.workload}): the module differs from the reference")
    for alt in case.alternatives:
        if case.answers(alt.fn) != [alt.view(a) for a in got]:
            raise SystemExit(f"{case.func} ({case.workload}): {alt.name} gives another answer")
    return got


def functions(opts: argparse.Namespace) -> list[str]:
    floor = load_floor()
    repeats, min_time = (3, 0.01) if opts.quick else (9, 0.03)
    lines = [
        f"Kernels: {'plain (MARKUP_SCALAR)' if os.environ.get('MARKUP_SCALAR') else 'default'}; "
        f"Biopython: {'yes' if PairwiseAligner else 'not installed'}. Per call; "
        "ratio = the other's time / `_markup`'s.",
        "",
        "| function | workload | `_markup` | floor | / floor | goal | reference | ratio "
        "| alternative | ratio |",
        "|---|---|---:|---:|---:|---|---:|---:|---|---:|",
    ]
    for case in cases(opts.quick):
        shape_floor(floor, case, check(case))
        impls = [getattr(m, case.func), getattr(floor, case.func), rules.FUNCTIONS[case.func]]
        impls += [alt.fn for alt in case.alternatives]
        times = best_times([statement(f, case.calls) for f in impls], repeats, min_time)
        ours, fl, ref, *alts = (t / len(case.calls) for t in times)
        goal = f"<= {case.floor_goal}x" if case.floor_goal else ""
        if case.floor_goal:
            goal += " met" if ours / fl <= case.floor_goal else " missed"
        alts_ = zip(case.alternatives, alts, strict=True)
        alt_cells = [(a.name, f"{t / ours:.1f}x") for a, t in alts_] or [("", "")]
        for k, (name, ratio) in enumerate(alt_cells):
            head = (
                [f"`{case.func}`", case.workload, fmt_time(ours), fmt_time(fl)]
                + [f"{ours / fl:.2f}x", goal, fmt_time(ref), f"{ref / ours:.0f}x"]
                if k == 0
                else [""] * 8
            )
            lines.append("| " + " | ".join([*head, name, ratio]) + " |")
        print(lines[-1], file=sys.stderr, flush=True)
    return lines


# Float columns of an annotation by the kind of value each holds.
FLOAT_KINDS = {"score": ("v_score", "d_score", "j_score"), "fraction": ("v_identity",
    "d_identity", "j_identity"), "evalue": ("v_support", "d_support", "j_support"),
    "whole": ("junction_length",)}  # fmt: skip


def float_records(rng: random.Random, n: int) -> list[dict[str, float]]:
    """One-decimal scores, full-precision fractions, tiny e-values and whole numbers."""
    make = {
        "score": lambda: round(rng.uniform(10, 480), 1),
        "fraction": lambda: rng.uniform(0.7, 1.0),
        "evalue": lambda: 10.0 ** -rng.uniform(5, 140),
        "whole": lambda: float(rng.randint(0, 600)),
    }
    return [{c: make[k]() for k, cs in FLOAT_KINDS.items() for c in cs} for _ in range(n)]


def tricks(opts: argparse.Namespace) -> list[str]:
    """The module's binding tricks against the plain forms they replace, in the floor
    extension: the BytesArg caster against pybind11's string_view caster (no-op calls),
    and float_repr against CPython's PyOS_double_to_string (format_rows of floats)."""
    floor = load_floor()
    repeats, min_time = (3, 0.01) if opts.quick else (9, 0.03)
    s2, b2 = ("ACGT" * 10, "TTGA" * 10), (b"ACGT" * 10, b"TTGA" * 10)
    s6 = tuple("ACGT" * (k + 5) for k in range(6))
    records = float_records(random.Random(7), 1_000 if opts.quick else 10_000)
    columns = [c for cs in FLOAT_KINDS.values() for c in cs]
    text = m.format_rows(records, columns)
    floor.shape_format_rows_pyos(len(text))
    if floor.format_rows_pyos(records, columns) != text:
        raise SystemExit("tricks: PyOS_double_to_string renders the floats differently")
    pairs = [
        ("BytesArg caster", "no-op call, 2 str", floor.noop_bytesarg_2, floor.noop_view_2, s2),
        ("BytesArg caster", "no-op call, 6 str", floor.noop_bytesarg_6, floor.noop_view_6, s6),
        ("BytesArg caster", "no-op call, 2 bytes", floor.noop_bytesarg_2, floor.noop_view_2, b2),
        ("float_repr", f"{len(records):,} records x 10 floats", m.format_rows,
         floor.format_rows_pyos, (records, columns)),
    ]  # fmt: skip
    lines = ["| trick | workload | trick | plain form | gain |", "|---|---|---:|---:|---:|"]
    for trick, workload, fast, plain, args in pairs:
        ours, theirs = best_times([statement(f, [args]) for f in (fast, plain)], repeats, min_time)
        lines.append(
            f"| {trick} | {workload} | {fmt_time(ours)} | {fmt_time(theirs)} "
            f"| {theirs / ours:.2f}x |"
        )
    return lines


def generate_queries(path: Path, rows: int, seed: int = 0) -> None:
    """`rows` variants of the shipped sample queries, each with up to four substitutions in
    aligned columns (seeded: every run annotates the same rows)."""
    with TableReader(shipped("queries.tsv")) as reader:
        header = reader.header
        base = [line.split("\t") for chunk in reader.chunks(100) for line in chunk.lines if line]
    col = {c: i for i, c in enumerate(header)}
    rng = random.Random(seed)
    opener: Any = gzip.open if path.suffix == ".gz" else open
    with opener(path, "wt", encoding="utf-8", newline="") as fh:
        fh.write("\t".join(header) + "\n")
        for k in range(rows):
            f = list(base[k % len(base)])
            rc = f[col["rev_comp"]] == "T"
            seq = m.reverse_complement(f[col["sequence"]]) if rc else f[col["sequence"]]
            qaln, taln, qstart = f[col["qaln"]], f[col["taln"]], int(f[col["qstart"]])
            cols = enumerate(zip(qaln, taln, strict=True))
            aligned = [i for i, (a, b) in cols if a != "-" and b != "-"]
            q, s = list(qaln), list(seq)
            for c in rng.sample(aligned, rng.randint(0, 4)):
                at = qstart - 1 + c - qaln.count("-", 0, c)
                q[c] = s[at] = rng.choice([b for b in BASES if b != qaln[c].upper()])
            f[col["sequence"]] = m.reverse_complement("".join(s)) if rc else "".join(s)
            f[col["qaln"]] = "".join(q)
            f[col["sequence_id"]] = f"{f[col['sequence_id']]}.{k}"
            fh.write("\t".join(f) + "\n")


def job_seconds(path: Path, reference: bool = False) -> float:
    """CPU seconds of this process (a busy second core counts less) for the annotate job
    over the file: read, annotate, render, as one worker does; or for the job's plain
    reference (testkit/annotate.py) in its place."""
    job = ReferenceJob(example_reference()) if reference else AnnotateJob(example_reference())
    start = time.process_time()
    with TableReader(str(path)) as reader:
        job.bind(reader.name, reader.header)
        for chunk in reader.chunks(1000):
            render(job, chunk, ChunkForm())
    return time.process_time() - start


def reference_args() -> list[str]:
    return [
        f"--scaffolds={shipped('scaffolds.tsv')}",
        f"--regions={shipped('regions.tsv')}",
        f"--d-genes={shipped('d_genes.fasta')}",
        "-q",
    ]


def command_seconds(args: list[str]) -> float:
    start = time.perf_counter()
    subprocess.run(
        [sys.executable, "-m", "velm_markup", *args], check=True, stderr=subprocess.DEVNULL
    )
    return time.perf_counter() - start


def command_peak_rss(args: list[str], env: dict[str, str] | None = None) -> float:
    """Peak resident memory (MiB) of a whole `velm-markup` command, run as the only child
    of a small process, so that nothing else (a cluster's workers, say) is counted."""
    code = (
        "import resource, subprocess, sys; "
        "subprocess.run([sys.executable, '-m', 'velm_markup', *sys.argv[1:]], check=True, "
        "stderr=subprocess.DEVNULL); "
        "print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)"
    )
    out = subprocess.run(
        [sys.executable, "-c", code, *args],
        env=env,
        check=True,
        capture_output=True,
        text=True,
        timeout=3600,
    )
    return int(out.stdout) / 1024


def annotate(opts: argparse.Namespace, tmp: Path) -> list[str]:
    rows, repeats = opts.rows, 1 if opts.quick else 3
    src, out = tmp / "queries.tsv", str(tmp / "out.tsv")
    generate_queries(src, rows)
    job = min(job_seconds(src) for _ in range(repeats))
    plain = min(job_seconds(src, reference=True) for _ in range(repeats))
    cmd = ["annotate", str(src), *reference_args(), "-o", out]
    t1 = min(command_seconds([*cmd, "-j", "1"]) for _ in range(repeats))
    t2 = min(command_seconds([*cmd, "-j", "2"]) for _ in range(repeats))
    return [
        f"{rows:,} generated rows (variants of the shipped queries), best of {repeats}.",
        "",
        "| measure | value |",
        "|---|---:|",
        f"| annotate job, one core (CPU time) | {rows / job:,.0f} rows/s "
        f"({job / rows * 1e6:.1f} us/row) |",
        f"| the same with the job's plain reference (testkit) | {rows / plain:,.0f} rows/s "
        f"({plain / job:.2f}x the time) |",
        f"| whole command, --jobs 1 | {t1:.2f} s |",
        f"| whole command, --jobs 2 | {t2:.2f} s ({t1 / t2:.2f}x) |",
    ]


def audit(opts: argparse.Namespace) -> list[str]:
    """Bind, then process and render chunks of 1,000 lines, as one worker does."""
    path = HERE / "data" / "rearrangement-example.tsv"
    head, *lines = [line for line in path.read_text(encoding="utf-8").splitlines() if line]
    rows = 2_000 if opts.quick else 20_000
    body = (lines * (rows // len(lines) + 1))[:rows]
    chunks = [Chunk(2 + i, body[i : i + 1000]) for i in range(0, rows, 1000)]

    def once() -> float:  # CPU time of this process, as for the annotate job
        start = time.process_time()
        job = AuditJob()
        job.bind("bench", head.split("\t"))
        for chunk in chunks:
            result = job.process(chunk)
            if result.failures:
                raise SystemExit(f"audit: unexpected failures {result.failures[:3]}")
            render_tsv(result.rows, len(job.columns))
        return time.process_time() - start

    repeats = 1 if opts.quick else 3
    seconds = min(once() for _ in range(repeats))
    # The command on a few chunks: --jobs 2 must not be slower, since an input of at
    # most 2 x jobs chunks runs in one process.
    with tempfile.TemporaryDirectory() as tmp:
        src = Path(tmp) / "in.tsv"
        src.write_text("\n".join([head, *body[:2000]]) + "\n", encoding="utf-8")
        cmd = ["audit", str(src), "-o", str(Path(tmp) / "o.tsv"), "-q", "--jobs"]
        t1, t2 = (min(command_seconds([*cmd, j]) for _ in range(repeats)) for j in "12")
    return [
        f"`{path.name}` ({len(lines)} rows) repeated to {rows:,} rows; "
        f"CPU time, best of {repeats}.",
        "",
        f"audit job, one core: **{rows / seconds:,.0f} rows/s**",
        "",
        f"audit command, 2,000 rows: --jobs 1 {t1:.2f} s, --jobs 2 {t2:.2f} s "
        f"({t2 / t1:.2f}x; best of {repeats})",
    ]


def memory(opts: argparse.Namespace, tmp: Path) -> list[str]:
    """At N and 10 N rows: memory must not grow with the input."""
    rows = opts.rows * 10
    small, big = tmp / "small.tsv", tmp / "big.tsv"
    generate_queries(small, rows // 10)
    generate_queries(big, rows)
    lines = ["| command | rows | peak RSS | ratio (goal: at most 1.2x) |", "|---|---:|---:|---:|"]
    for suffix, jobs in ((".tsv", 1), (".tsv", 2), (".parquet", 1)):
        out = ["-o", str(tmp / f"out{suffix}")]
        a, b = (
            command_peak_rss(["annotate", str(src), *reference_args(), *out, "-j", str(jobs)])
            for src in (small, big)
        )
        name = f"annotate -o out{suffix} --jobs {jobs}"
        lines.append(
            f"| {name} | {rows // 10:,} / {rows:,} | {a:.0f} / {b:.0f} MiB | {b / a:.2f}x |"
        )
    return lines


# ---------------------------------------------------------------- report

SECTIONS = ("functions", "tricks", "annotate", "audit", "memory")
TITLES = {
    "functions": "Functions against the reference, the alternatives and the floor",
    "tricks": "Binding tricks against their plain forms",
    "annotate": "The annotate job",
    "audit": "The audit job",
    "memory": "Peak memory of the whole command",
}


def machine() -> str:
    cpu = next(
        (ln.split(":", 1)[1].strip() for ln in Path("/proc/cpuinfo").read_text().splitlines()
         if ln.startswith("model name")),
        platform.processor(),
    )  # fmt: skip
    return (
        f"{cpu}, {os.cpu_count()} logical CPUs, {platform.system()}, "
        f"CPython {platform.python_version()}, `_markup` {m.__version__}; "
        f"load average {' '.join(f'{x:.2f}' for x in os.getloadavg())}"
    )


def main(argv: list[str] | None = None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("sections", nargs="*", metavar="SECTION", help=", ".join(SECTIONS))
    ap.add_argument("--quick", action="store_true", help="fewer inputs and repeats")
    ap.add_argument("--rows", type=int, help="generated rows (default 100,000; quick 20,000)")
    ap.add_argument("--md", type=Path, default=HERE / "results.md", help="results file")
    opts = ap.parse_args(argv)
    if unknown := set(opts.sections) - set(SECTIONS):
        ap.error(f"unknown section {', '.join(sorted(unknown))}; choose from {', '.join(SECTIONS)}")
    opts.rows = opts.rows or (20_000 if opts.quick else 100_000)
    text = [f"# Benchmark{' (quick)' if opts.quick else ''}", "", machine()]
    with tempfile.TemporaryDirectory() as tmp:
        for name in opts.sections or SECTIONS:
            print(f"bench: {name}", file=sys.stderr, flush=True)
            if name in ("functions", "tricks", "audit"):
                body = {"functions": functions, "tricks": tricks, "audit": audit}[name](opts)
            else:
                body = {"annotate": annotate, "memory": memory}[name](opts, Path(tmp))
            text += ["", f"## {TITLES[name]}", "", *body]
    print("\n".join(text))
    opts.md.write_text("\n".join(text) + "\n", encoding="utf-8")
    return 0


if __name__ == "__main__":
    sys.exit(main())

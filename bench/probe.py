"""Where a call's time goes: binding floor, argument conversion, the walk itself,
result building. Companion of run.py for the functions that miss or nearly miss
their targets.

    python bench/probe.py [--quick]
    python bench/probe.py --kernels    plain against vector kernels, per kernel-backed call

Each line is the best per-call time of a variant of the same call; differences
between variants attribute the cost. Same timing method as run.py. The kernel
comparison runs the same calls in child processes, alternately with
MARKUP_SCALAR=1 and without (the choice is made once, at import), three rounds
each, and keeps each call's best time (bench/tricks.py, which run.py also uses).
"""

from __future__ import annotations

import argparse
import random
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import pure  # noqa: E402
import tricks  # noqa: E402
import workloads as w  # noqa: E402
from run import SEED, fmt_time  # noqa: E402
from timing import Candidate, call, call_many, measure  # noqa: E402

import _markup as m  # noqa: E402


def raising(name: str, fn, *args) -> Candidate:
    """A call that the module refuses after converting its arguments."""
    ns = {"f": fn, "E": ValueError}
    names = []
    for i, a in enumerate(args):
        ns[f"a{i}"] = a
        names.append(f"a{i}")
    stmt = f"try:\n    f({', '.join(names)})\nexcept E:\n    pass"
    return Candidate(name, stmt, ns, lambda: None)


def show(title: str, cands: list[Candidate], repeats: int, min_time: float) -> list[float]:
    times = measure(cands, repeats, min_time)
    print(f"\n{title}")
    base = times[0]
    for c, t in zip(cands, times, strict=True):
        print(f"  {fmt_time(t):>10}  {t / base:6.2f}  {c.name}")
    return times


def kernels(repeats: int, min_time: float) -> None:
    times = tricks.kernel_times(repeats, min_time, SEED)
    print(f"\n{'call':<36} {'plain':>10} {'vector':>10}  gain")
    for n, (tp, tv) in times.items():
        print(f"{n:<36} {fmt_time(tp):>10} {fmt_time(tv):>10}  {tp / tv:5.2f}x")


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--kernels", action="store_true", help="plain against vector kernels")
    opts = ap.parse_args()
    if opts.kernels:
        kernels(*((5, 0.01) if opts.quick else (7, 0.03)))
        return
    R, T = (5, 0.01) if opts.quick else (9, 0.05)
    # One generator feeds the steps in turn, so the workloads stay those of the seed.
    rng = random.Random(SEED)
    p = w.alignment_pair(rng, 1)
    qb, tb = p.qaln.encode(), p.taln.encode()
    show_reference_points(p, R, T)
    show_binding_floor(R, T)
    show_project_region(p, qb, tb, R, T)
    show_segment_cigars(p, qb, tb, R, T)
    show_d_local_align(rng, R, T)
    show_merge_alignment(rng, R, T)
    show_transfer_regions(p, R, T)
    show_str_against_bytes(rng, R, T)
    records, cols = show_format_rows(R, T)
    show_format_rows_pages(records, cols, R, T)


def show_reference_points(p: w.AlignmentPair, R: int, T: float) -> None:
    show(
        "Reference points: the cheapest calls into C (column 2: relative to the first line)",
        [
            call("len(str)", len, p.qaln),
            call("str.count(c) over 470 chars", p.qaln.count, "-"),
            call("max() of 6 ints", max, 1, 2, 3, 4, 5, 6),
        ],
        R,
        T,
    )


def show_binding_floor(R: int, T: float) -> None:
    show(
        "Binding floor: each function with empty or minimal arguments",
        [
            call("common_prefix('', '')", m.common_prefix, "", ""),
            call("reverse_complement('')", m.reverse_complement, ""),
            call("translate('')", m.translate, ""),
            call("project_region('', '', 0, 0, 0, 0)", m.project_region, "", "", 0, 0, 0, 0),
            call("aln_identity('', '', 1, 1, 1)", m.aln_identity, "", "", 1, 1, 1),
            call(
                "transfer_regions('', '', 1, 1, [], [])", m.transfer_regions, "", "", 1, 1, [], []
            ),
            call(
                "segment_cigars('', '', 1, 1, 0, 0, 0, 0)",
                m.segment_cigars,
                "",
                "",
                1,
                1,
                0,
                0,
                0,
                0,
            ),
            call("d_local_align('', '')", m.d_local_align, "", ""),
            call(
                "merge_alignment 1 read of 1 column",
                m.merge_alignment,
                ["A"],
                ["A"],
                [1],
                [1],
                [0],
                "A",
            ),
        ],
        R,
        T,
    )


def show_project_region(p: w.AlignmentPair, qb: bytes, tb: bytes, R: int, T: float) -> None:
    show(
        "project_region on the 470-column pair",
        [
            call(
                "realistic: target 290..335, walks ~345 columns",
                m.project_region,
                p.qaln,
                p.taln,
                0,
                4,
                290,
                335,
            ),
            call(
                "same rows, interval ends at -1: stops after 1 column",
                m.project_region,
                p.qaln,
                p.taln,
                0,
                4,
                -5,
                -1,
            ),
            call(
                "same rows as bytes, realistic interval", m.project_region, qb, tb, 0, 4, 290, 335
            ),
            call(
                "whole alignment (target 0..2^31-1)",
                m.project_region,
                p.qaln,
                p.taln,
                0,
                4,
                0,
                2**31 - 1,
            ),
            call("pure Python, realistic", pure.project_region, p.qaln, p.taln, 0, 4, 290, 335),
        ],
        R,
        T,
    )


def show_segment_cigars(p: w.AlignmentPair, qb: bytes, tb: bytes, R: int, T: float) -> None:
    same = p.taln.replace("-", "A")
    sc = (p.qaln, p.taln, p.qstart, p.tstart, p.qlen, p.t_vend, p.t_jstart, p.t_vjend)
    res = m.segment_cigars(*sc)
    print(
        "\nsegment_cigars result sizes:",
        {k: len(v) for k, v in res.items()},
        "runs in CIGARs:",
        sum(v.count("M") + v.count("I") + v.count("D") for k, v in res.items() if "cigar" in k),
    )
    show(
        "segment_cigars on the 470-column pair",
        [
            call("realistic (3 CIGARs, 2 mutation lists)", m.segment_cigars, *sc),
            call(
                "no segment at all (boundaries 0): walk, empty dict",
                m.segment_cigars,
                p.qaln,
                p.taln,
                p.qstart,
                p.tstart,
                p.qlen,
                0,
                0,
                0,
            ),
            call(
                "V only (t_vjend 0): 1 CIGAR + 1 mutation list",
                m.segment_cigars,
                p.qaln,
                p.taln,
                p.qstart,
                p.tstart,
                p.qlen,
                p.t_vend,
                0,
                0,
            ),
            call(
                "gapless identical rows: 3 one-run CIGARs, no mutations",
                m.segment_cigars,
                same,
                same,
                1,
                1,
                len(same),
                p.t_vend,
                p.t_jstart,
                p.t_vjend,
            ),
            call("realistic, rows as bytes", m.segment_cigars, qb, tb, *sc[2:]),
            call("pure Python, realistic", pure.segment_cigars, *sc),
        ],
        R,
        T,
    )


def show_d_local_align(rng: random.Random, R: int, T: float) -> None:
    germs = w.d_germlines(rng)
    interiors = [w.d_interior(rng, rng.choice(germs)) for _ in range(20)]
    pairs = [(it, d) for it in interiors for d in germs]  # 300 distinct calls
    cells = sum(len(a) * len(b) for a, b in pairs) / len(pairs)
    nomatch = [("A" * len(a), "C" * len(b)) for a, b in pairs]
    allmatch = [("A" * len(a), "A" * len(b)) for a, b in pairs]
    bpairs = [(a.encode(), b.encode()) for a, b in pairs]
    rand400 = [(w.random_seq(rng, 400), d) for _ in range(2) for d in germs]
    cells400 = sum(len(a) * len(b) for a, b in rand400) / len(rand400)
    print(f"\nd_local_align: {cells:.0f} letter pairs per call on average")
    t = show(
        "d_local_align, per call (interiors of 40 nt against germlines of 17..31 nt)",
        [
            call_many(
                "realistic: 20 interiors x 15 germlines, 300 distinct calls", m.d_local_align, pairs
            ),
            call_many(
                "one of them repeated 300 times (predictor learns it)",
                m.d_local_align,
                [pairs[7]] * 300,
            ),
            call_many("same sizes, no letter matches (predictable)", m.d_local_align, nomatch),
            call_many("same sizes, every letter matches (predictable)", m.d_local_align, allmatch),
            call_many("realistic, bytes arguments", m.d_local_align, bpairs),
            call_many("empty strings (binding floor)", m.d_local_align, [("", "")] * 300),
            call_many("random 400-nt interiors, 30 distinct calls", m.d_local_align, rand400),
            call_many("pure Python, realistic", pure.d_local_align, pairs),
        ],
        R,
        T,
    )
    one = len(pairs[7][0]) * len(pairs[7][1])
    print(
        f"  -> ns per letter pair above the floor: realistic {(t[0] - t[5]) / cells * 1e9:.2f}, "
        f"learnt {(t[1] - t[5]) / one * 1e9:.2f}, predictable {(t[2] - t[5]) / cells * 1e9:.2f}, "
        f"random 400 nt {(t[6] - t[5]) / cells400 * 1e9:.2f}"
    )


def claimed_share(r: w.Reads) -> tuple[int, int]:
    claimed_cols = total_cols = 0
    seen: set[int] = set()
    for t, s0 in zip(r.talns, r.tstarts, strict=True):
        s = s0
        for tc in t:
            if tc != "-":
                total_cols += 1
                claimed_cols += s in seen
                seen.add(s)
                s += 1
    return claimed_cols, total_cols


def show_merge_alignment(rng: random.Random, R: int, T: float) -> None:
    r = w.reads_over_scaffold(rng, 20, 150, 500)
    rb = w.Reads(
        [q.encode() for q in r.qalns],
        [t.encode() for t in r.talns],
        r.qstarts,
        r.tstarts,
        r.offsets,
        r.contig.encode(),
    )
    rt = w.Reads(
        tuple(r.qalns),
        tuple(r.talns),
        tuple(r.qstarts),
        tuple(r.tstarts),
        tuple(r.offsets),
        r.contig,
    )
    claimed_cols, total_cols = claimed_share(r)
    print(
        f"\nmerge_alignment: {total_cols} read columns with a target letter, "
        f"{claimed_cols / total_cols:.0%} of them on an already claimed scaffold position"
    )
    show(
        "merge_alignment, 20 reads x 150 columns over 500 positions",
        [
            call("realistic", m.merge_alignment, *r.args()),
            raising(
                "conversion only (qstarts empty: refused after converting)",
                m.merge_alignment,
                r.qalns,
                r.talns,
                [],
                r.tstarts,
                r.offsets,
                r.contig,
            ),
            raising(
                "empty lists (refused: no reads) = floor + exception",
                m.merge_alignment,
                [],
                [],
                [],
                [],
                [],
                "",
            ),
            call("realistic, bytes rows and contig", m.merge_alignment, *rb.args()),
            call("realistic, tuples instead of lists", m.merge_alignment, *rt.args()),
            call("pure Python, realistic", pure.merge_alignment, *r.args()),
        ],
        R,
        T,
    )


def show_transfer_regions(p: w.AlignmentPair, R: int, T: float) -> None:
    s, e = w.regions(1)
    show(
        "transfer_regions, 7 regions on the 470-column pair",
        [
            call("realistic", m.transfer_regions, p.qaln, p.taln, p.qstart, p.tstart, s, e),
            raising(
                "conversion only (region_ends empty: refused)",
                m.transfer_regions,
                p.qaln,
                p.taln,
                p.qstart,
                p.tstart,
                s,
                [],
            ),
            call(
                "no regions: conversion of the rows, empty list",
                m.transfer_regions,
                p.qaln,
                p.taln,
                p.qstart,
                p.tstart,
                [],
                [],
            ),
            call(
                "realistic, tuples",
                m.transfer_regions,
                p.qaln,
                p.taln,
                p.qstart,
                p.tstart,
                tuple(s),
                tuple(e),
            ),
            call("pure Python", pure.transfer_regions, p.qaln, p.taln, p.qstart, p.tstart, s, e),
        ],
        R,
        T,
    )


def show_str_against_bytes(rng: random.Random, R: int, T: float) -> None:
    q = w.orf(rng, 450, 2)
    qb2 = q.encode()
    show(
        "str against bytes arguments, 450 nt",
        [
            call("translate(str)", m.translate, q),
            call("translate(bytes)", m.translate, qb2),
            call("reverse_complement(str)", m.reverse_complement, q),
            call("reverse_complement(bytes)", m.reverse_complement, qb2),
            call("common_prefix(str, str)", m.common_prefix, q, q[:-1] + "N"),
            call("common_prefix(bytes, bytes)", m.common_prefix, qb2, qb2[:-1] + b"N"),
        ],
        R,
        T,
    )


def show_format_rows(R: int, T: float) -> tuple[list[dict], list[str]]:
    records = w.airr_records(random.Random(SEED), 10_000)
    cols = w.COLUMNS
    hot = records[:100] * 100  # same per-record work, 1/100 of the distinct data
    str_cols = [c for c in cols if all(type(rec.get(c)) is str for rec in records[:200])]
    num_cols = [c for c in cols if c not in str_cols]
    t = show(
        "format_rows, per call",
        [
            call("100 records", m.format_rows, records[:100], cols),
            call("10,000 distinct records (~40 MB of objects)", m.format_rows, records, cols),
            call(
                "10,000 records = 100 distinct ones x 100 (cache-resident data)",
                m.format_rows,
                hot,
                cols,
            ),
            call(
                f"10,000 records, the {len(str_cols)} str columns only",
                m.format_rows,
                records,
                str_cols,
            ),
            call(
                f"10,000 records, the {len(num_cols)} other columns only",
                m.format_rows,
                records,
                num_cols,
            ),
            call('"\\t".join, 100 records', pure.format_rows_join, records[:100], cols),
            call('"\\t".join, 10,000 distinct records', pure.format_rows_join, records, cols),
            call('"\\t".join, 100 distinct x 100', pure.format_rows_join, hot, cols),
        ],
        R,
        T,
    )
    print(
        f"  -> x100 records: distinct data {t[1] / t[0]:.1f}x the time, cache-resident data "
        f"{t[2] / t[0]:.1f}x; join idiom {t[6] / t[5]:.1f}x and {t[7] / t[5]:.1f}x"
    )
    return records, cols


def show_format_rows_pages(records: list[dict], cols: list[str], R: int, T: float) -> None:
    more = records + w.airr_records(random.Random(SEED + 2), 90_000)
    n10k = len(m.format_rows(records, cols))
    n100k = len(m.format_rows(more, cols))
    t = show(
        "format_rows at 1,000 -> 100,000 records, and a fresh str of each output's size",
        [
            call("1,000 records", m.format_rows, more[:1_000], cols),
            call("10,000 records", m.format_rows, more[:10_000], cols),
            call("100,000 records", m.format_rows, more, cols),
            call(
                "100,000 records = 1,000 distinct ones x 100 (cache-resident data)",
                m.format_rows,
                more[:1_000] * 100,
                cols,
            ),
            call(
                f"b'x' * {n10k:,} (fresh bytes of the 10,000-record output's size)",
                bytes.__mul__,
                b"x",
                n10k,
            ),
            call(f"b'x' * {n100k:,} (the same for 100,000 records)", bytes.__mul__, b"x", n100k),
        ],
        R,
        T,
    )
    print(
        f"  -> x10 records: {t[1] / t[0]:.1f}x then {t[2] / t[1]:.1f}x; cache-resident x100: "
        f"{t[3] / t[0]:.1f}x; a fresh str of the output's size grows {t[5] / t[4]:.1f}x for x10 "
        f"({n10k / t[4] / 1e9:.1f} -> {n100k / t[5] / 1e9:.1f} GB/s)"
    )


if __name__ == "__main__":
    main()

"""Plain Python versions of the thirteen functions of `_markup`, as the benchmark times them.

Each is the fast, idiomatic Python a pipeline would write without the module, not
the rules read plainly: those are testkit/rules.py, the one reference, which the
benchmark's same-answer checks use. tests/test_bench_pure.py checks every function
here against that reference, on the benchmark's workloads and on random inputs, so
the ratios compare equal work.

The idioms count characters where the module counts UTF-8 bytes. For ASCII input,
which is what every workload holds, the two are the same.
"""

from __future__ import annotations

import itertools
import sys
from collections.abc import Sequence
from pathlib import Path

sys.path.append(str(Path(__file__).resolve().parent.parent))  # testkit is not installed

from testkit import rules  # noqa: E402 - only to build the lookup tables

GAP = "-"

# --------------------------------------------------------------------------
# Sequence tools
# --------------------------------------------------------------------------

# Every spelling of every codon, upper, lower and mixed case, to its amino acid.
_CODON_TABLE = {
    codon: rules.translate(codon) for codon in map("".join, itertools.product("ACGTacgt", repeat=3))
}
_STOPS = frozenset(c for c, aa in _CODON_TABLE.items() if aa == "*")


def translate(nt: str, frame: int = 0) -> str:
    # The fast idiom a pipeline would write: one dict lookup per three-character slice.
    get = _CODON_TABLE.get
    return "".join([get(nt[p : p + 3], "X") for p in range(max(frame, 0), len(nt) - 2, 3)])


def detect_coding_frame(nt: str) -> int:
    # The fast idiom a pipeline would write: count stop slices per frame, stop at the first without.
    best_frame, best_count = 0, None
    for f in range(3):
        count = sum(1 for p in range(f, len(nt) - 2, 3) if nt[p : p + 3] in _STOPS)
        if best_count is None or count < best_count:
            best_frame = f
            if count == 0:
                return f
            best_count = count
    return best_frame


# One entry per byte value: its complement as the reference gives it.
_RC_BYTES = bytes(ord(rules.reverse_complement(bytes([b]))) for b in range(256))


def reverse_complement(nt: str) -> str:
    # The fast idiom a pipeline would write: bytes.translate through a table, then reversed.
    return nt.encode().translate(_RC_BYTES)[::-1].decode("ascii")


def back_translate(aa: str, unknown: str = "NNN") -> str:
    # The fast idiom a pipeline would write: one dict lookup per letter, joined.
    get = rules.CODON_OF.get
    return "".join([get(c, unknown) for c in aa])


def common_prefix(a: str, b: str) -> int:
    # The fast idiom a pipeline would write: index the two strings until they differ.
    n = min(len(a), len(b))
    for i in range(n):
        if a[i] != b[i]:
            return i
    return n


def common_suffix(a: str, b: str) -> int:
    # The fast idiom a pipeline would write: index from the end until they differ.
    n = min(len(a), len(b))
    for i in range(1, n + 1):
        if a[-i] != b[-i]:
            return i - 1
    return n


# --------------------------------------------------------------------------
# Alignment coordinate transfer
# --------------------------------------------------------------------------


def project_region(
    qaln: str, taln: str, ref_aln_offset: int, qry_aln_offset: int, ref_start: int, ref_end: int
) -> tuple[int, int]:
    # The fast idiom a pipeline would write: one zip walk that stops past the interval.
    tpos, qpos = ref_aln_offset, qry_aln_offset
    start = end = -1
    stop = ref_end + 1
    for q, t in zip(qaln, taln, strict=False):
        if t != GAP:
            if q != GAP:
                if ref_start <= tpos <= ref_end:
                    end = qpos
                    if start < 0:
                        start = qpos
                qpos += 1
            tpos += 1
            if tpos > stop:
                break
        elif q != GAP:
            qpos += 1
    return start, end


def transfer_regions(
    qaln: str,
    taln: str,
    q_start: int,
    t_start: int,
    region_starts: Sequence[int],
    region_ends: Sequence[int],
) -> list[tuple[int, int]]:
    # The fast idiom a pipeline would write: one zip walk, every region checked per column.
    n = len(region_starts)
    if len(region_ends) < n:
        raise ValueError("transfer_regions: region_ends has fewer entries than region_starts")
    regions = [(region_starts[k] - 1, region_ends[k] - 1) for k in range(n)]
    first = [-1] * n
    last = [-1] * n
    if not regions:
        return []
    limit = max(-1, max(hi for _, hi in regions))
    tpos, qpos = t_start - 1, q_start - 1
    for q, t in zip(qaln, taln, strict=False):
        if t != GAP:
            if q != GAP:
                for k, (lo, hi) in enumerate(regions):
                    if lo <= tpos <= hi:
                        last[k] = qpos
                        if first[k] < 0:
                            first[k] = qpos
            tpos += 1
        if q != GAP:
            qpos += 1
        if tpos > limit + 1:
            break
    return [(f + 1, e + 1) if f >= 0 else (-1, -1) for f, e in zip(first, last, strict=True)]


def aln_identity(qaln: str, taln: str, tstart: int, t_lo: int, t_hi: int) -> float:
    # The fast idiom a pipeline would write: one zip walk counting germline and same letters.
    tpos = tstart
    covered = same = 0
    for q, t in zip(qaln, taln, strict=False):
        if t == GAP:
            continue
        if t_lo <= tpos <= t_hi:
            covered += 1
            if q != GAP and q.upper() == t.upper():
                same += 1
        tpos += 1
    return same / covered if covered else -1.0


def _runs(ops: list[str]) -> str:
    out = []
    prev, count = None, 0
    for op in ops:
        if op == prev:
            count += 1
        else:
            if count:
                out.append(f"{count}{prev}")
            prev, count = op, 1
    if count:
        out.append(f"{count}{prev}")
    return "".join(out)


def segment_cigars(
    qaln: str,
    taln: str,
    qstart: int,
    tstart: int,
    qlen: int,
    t_vend: int,
    t_jstart: int,
    t_vjend: int,
) -> dict[str, str]:
    # The fast idiom a pipeline would write: one walk collecting per-segment lists, then text.
    walk = _segment_walk(qaln, taln, qstart, tstart, t_vend, t_jstart, t_vjend)
    return _segment_text(walk, qlen)


def _segment_walk(
    qaln: str, taln: str, qstart: int, tstart: int, t_vend: int, t_jstart: int, t_vjend: int
) -> tuple[list[list[str]], list[int], list[int], list[bool], list[int], list[list[str]]]:
    ops: list[list[str]] = [[], [], []]
    first_q = [0, 0, 0]
    last_q = [0, 0, 0]
    body = [False, False, False]
    first_germ = [0, 0, 0]
    muts: list[list[str]] = [[], []]
    base = (0, t_jstart - 1, t_vjend)
    qpos, tpos = qstart, tstart
    for q, t in zip(qaln, taln, strict=False):
        qres, tres = q != GAP, t != GAP
        if not qres and not tres:
            continue  # a column gapped in both rows carries no operation
        if t_vend != 0 and tpos <= t_vend:
            seg = 0
        elif t_vjend == 0:
            seg = -1
        elif t_jstart != 0 and t_jstart <= tpos <= t_vjend:
            seg = 1
        elif tpos > t_vjend:
            seg = 2
        else:
            seg = -1
        if seg >= 0:
            op = "M" if qres and tres else ("D" if not qres else "I")
            ops[seg].append(op)
            if qres:
                if not body[seg]:
                    first_q[seg] = qpos
                    body[seg] = True
                last_q[seg] = qpos
            if tres and first_germ[seg] == 0:
                first_germ[seg] = tpos - base[seg]
            if seg < 2 and op == "M":
                uq, ut = q.upper(), t.upper()
                if uq != ut and uq in "ACGT" and ut in "ACGT":
                    muts[seg].append(f"{ut}{tpos - base[seg]}{uq}")
        if qres:
            qpos += 1
        if tres:
            tpos += 1
    return ops, first_q, last_q, body, first_germ, muts


def _segment_text(walk: tuple, qlen: int) -> dict[str, str]:
    ops, first_q, last_q, body, first_germ, muts = walk
    out = {}
    for seg, key in enumerate(("v_cigar", "j_cigar", "c_cigar")):
        if not body[seg]:
            continue
        parts = []
        if first_q[seg] - 1 > 0:
            parts.append(f"{first_q[seg] - 1}S")
        germ = first_germ[seg] or 1
        if germ - 1 > 0:
            parts.append(f"{germ - 1}N")
        parts.append(_runs(ops[seg]))
        if qlen - last_q[seg] > 0:
            parts.append(f"{qlen - last_q[seg]}S")
        out[key] = "".join(parts)
    for seg, key in enumerate(("v_mutations", "j_mutations")):
        if muts[seg]:
            out[key] = ",".join(muts[seg])
    return dict(sorted(out.items()))


# --------------------------------------------------------------------------
# Alignment construction
# --------------------------------------------------------------------------

_FOLD = str.maketrans("abcdefghijklmnopqrstuvwxyz", "ABCDEFGHIJKLMNOPQRSTUVWXYZ")


def d_local_align(interior: str, d: str) -> tuple[int, int, int, int, int]:
    # The fast idiom a pipeline would write: case folded once, then a best run per diagonal.
    a, b = interior.translate(_FOLD), d.translate(_FOLD)
    li, ld = len(a), len(b)
    best, best_start, best_end, best_k = 0, -1, -1, 0
    for k in range(1 - ld, li):
        run, run_start = 0, 0
        for j in range(max(k, 0), min(k + ld, li)):
            s = 1 if a[j] == b[j - k] else -1
            if run > 0:
                run += s
            else:
                run, run_start = s, j
            if run > best:
                best, best_start, best_end, best_k = run, run_start, j, k
    if best_start == -1:
        return (0, -1, -1, -1, -1)
    return (best, best_start, best_end, best_start - best_k, best_end - best_k)


def merge_alignment(
    qalns: Sequence[str],
    talns: Sequence[str],
    qstarts: Sequence[int],
    tstarts: Sequence[int],
    offsets: Sequence[int],
    contig: str,
) -> tuple[str, str, int, int, int, int]:
    # The fast idiom a pipeline would write: flat per-column lists, claimed read by read.
    n = len(qalns)
    if n == 0:
        raise ValueError("merge_alignment: no reads")
    lo = min(tstarts[i] for i in range(n))
    hi = max(tstarts[i] + len(talns[i]) - talns[i].count(GAP) - 1 for i in range(n))
    width = hi - lo + 1
    qletter: list[str | None] = [None] * width  # None: unclaimed
    tletter = [""] * width
    cpos = [0] * width
    insertions: dict[int, str] = {}
    for i in range(n):
        _claim_read(
            qalns[i],
            talns[i],
            qstarts[i],
            tstarts[i],
            offsets[i],
            contig,
            lo,
            qletter,
            tletter,
            cpos,
            insertions,
        )
    return _stitched_rows(qletter, tletter, cpos, insertions, lo, hi)


def _claim_read(
    qaln: str,
    taln: str,
    r: int,
    s: int,
    off: int,
    contig: str,
    lo: int,
    qletter: list[str | None],
    tletter: list[str],
    cpos: list[int],
    insertions: dict[int, str],
) -> None:
    clen = len(contig)
    run: list[str] = []
    for q, t in zip(qaln, taln, strict=False):
        if t == GAP:
            if q == GAP:
                continue
            p = off + r
            if 1 <= p <= clen:
                run.append(contig[p - 1])
            r += 1
            continue
        c = s - lo
        if qletter[c] is None:
            if q == GAP:
                qletter[c] = GAP
            else:
                p = off + r
                if p < 1 or p > clen:
                    raise ValueError("merge_alignment: read offset outside contig")
                qletter[c] = contig[p - 1]
                cpos[c] = p
            tletter[c] = t
            # The run belongs to the column that follows it, deletion or aligned.
            if run:
                insertions[s] = "".join(run)
        run = []
        if q != GAP:
            r += 1
        s += 1


def _stitched_rows(
    qletter: list[str | None],
    tletter: list[str],
    cpos: list[int],
    insertions: dict[int, str],
    lo: int,
    hi: int,
) -> tuple[str, str, int, int, int, int]:
    qout: list[str] = []
    tout: list[str] = []
    qstart = qend = -1
    for c in range(hi - lo + 1):
        ins = insertions.get(lo + c)
        if ins:
            qout.append(ins)
            tout.append(GAP * len(ins))
        ql = qletter[c]
        if ql is None:
            raise ValueError("merge_alignment: uncovered scaffold column (coverage gap)")
        qout.append(ql)
        tout.append(tletter[c])
        if ql != GAP:
            if qstart < 0:
                qstart = cpos[c]
            qend = cpos[c]
    return ("".join(qout), "".join(tout), qstart, qend, lo, hi)


# --------------------------------------------------------------------------
# AIRR TSV rows
# --------------------------------------------------------------------------


# Rows of any records and keys: the reference's plain loop (a lookup per cell, joined) is
# already what a pipeline would write for that, so it is timed as it stands.
format_rows = rules.format_rows


def format_rows_join(records: Sequence[dict], columns: Sequence[str]) -> str:
    """The usual idiom for dict records: one "\\t".join per row."""
    rows = [
        "\t".join(["" if v is None else str(v) for v in map(rec.get, columns)]) for rec in records
    ]
    rows.append("")
    return "\n".join(rows)


def format_rows_genexpr(records: Sequence[dict], columns: Sequence[str]) -> str:
    """The same idiom written as nested generator expressions."""
    return "".join(
        "\t".join("" if (v := rec.get(c)) is None else str(v) for c in columns) + "\n"
        for rec in records
    )

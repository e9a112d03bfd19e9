"""Plain Python versions of the thirteen functions of `_markup`.

This is what an annotation pipeline would write without the module: direct,
idiomatic Python over `str`, following the same rules. The benchmark times
these against the module, and tests/test_bench_pure.py checks that they give
the module's answers, so the ratios compare equal work.

The module counts UTF-8 bytes; these count characters. For ASCII input, which is
what every workload holds, the two are the same.
"""

from __future__ import annotations

from typing import Any, Sequence

GAP = "-"

# --------------------------------------------------------------------------
# Sequence tools
# --------------------------------------------------------------------------

_BASES = "TCAG"
_AMINO = "FFLLSSSSYY**CC*WLLLLPPPPHHQQRRRRIIIMTTTTNNKKSSRRVVVVAAAADDEEGGGG"
CODONS = {
    a + b + c: _AMINO[16 * i + 4 * j + k]
    for i, a in enumerate(_BASES)
    for j, b in enumerate(_BASES)
    for k, c in enumerate(_BASES)
}
# Lowercase and mixed-case codons decode like uppercase ones.
_CODON_TABLE = {}
for _codon, _aa in CODONS.items():
    for _variant in {
        x + y + z
        for x in (_codon[0], _codon[0].lower())
        for y in (_codon[1], _codon[1].lower())
        for z in (_codon[2], _codon[2].lower())
    }:
        _CODON_TABLE[_variant] = _aa
_STOPS = frozenset(c for c, aa in _CODON_TABLE.items() if aa == "*")


def translate(nt: str, frame: int = 0) -> str:
    start = max(frame, 0)
    get = _CODON_TABLE.get
    return "".join([get(nt[p : p + 3], "X") for p in range(start, len(nt) - 2, 3)])


def detect_coding_frame(nt: str) -> int:
    best_frame, best_count = 0, None
    for f in range(3):
        count = sum(1 for p in range(f, len(nt) - 2, 3) if nt[p : p + 3] in _STOPS)
        if best_count is None or count < best_count:
            best_frame = f
            if count == 0:
                return f
            best_count = count
    return best_frame


# One entry per byte value: the complement of A, C, G, T (either case), N for the rest.
_RC_BYTES = bytes(
    ord({"A": "T", "C": "G", "G": "C", "T": "A"}.get(chr(b).upper(), "N")) if b < 128 else ord("N")
    for b in range(256)
)


def reverse_complement(nt: str) -> str:
    return nt.encode().translate(_RC_BYTES)[::-1].decode("ascii")


BACK_CODONS = {
    "A": "GCC", "R": "AGG", "N": "AAC", "D": "GAC", "C": "TGC",
    "Q": "CAG", "E": "GAG", "G": "GGC", "H": "CAC", "I": "ATC",
    "L": "CTG", "K": "AAG", "M": "ATG", "F": "TTC", "P": "CCC",
    "S": "AGC", "T": "ACC", "W": "TGG", "Y": "TAC", "V": "GTG",
}  # fmt: skip


def back_translate(aa: str, unknown: str = "NNN") -> str:
    get = BACK_CODONS.get
    return "".join([get(c, unknown) for c in aa])


def common_prefix(a: str, b: str) -> int:
    n = min(len(a), len(b))
    for i in range(n):
        if a[i] != b[i]:
            return i
    return n


def common_suffix(a: str, b: str) -> int:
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
    tpos, qpos = ref_aln_offset, qry_aln_offset
    start = end = -1
    stop = ref_end + 1
    for q, t in zip(qaln, taln):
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
    for q, t in zip(qaln, taln):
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
    return [(f + 1, l + 1) if f >= 0 else (-1, -1) for f, l in zip(first, last)]


def aln_identity(qaln: str, taln: str, tstart: int, t_lo: int, t_hi: int) -> float:
    tpos = tstart
    covered = same = 0
    for q, t in zip(qaln, taln):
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
    ops: list[list[str]] = [[], [], []]
    first_q = [0, 0, 0]
    last_q = [0, 0, 0]
    body = [False, False, False]
    first_germ = [0, 0, 0]
    muts: list[list[str]] = [[], []]
    base = (0, t_jstart - 1, t_vjend)
    qpos, tpos = qstart, tstart
    for q, t in zip(qaln, taln):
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
    clen = len(contig)

    for i in range(n):
        r, s, off = qstarts[i], tstarts[i], offsets[i]
        run: list[str] = []
        for q, t in zip(qalns[i], talns[i]):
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

    qout: list[str] = []
    tout: list[str] = []
    qstart = qend = -1
    for c in range(width):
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


def format_rows(records: Sequence[Any], columns: Sequence[Any]) -> str:
    """The rules in full: any sequence of any records, any column keys."""
    n = len(records)
    m = len(columns)
    if n == 0:
        return ""
    keys = [columns[j] for j in range(m)]
    lines = []
    for r in range(n):
        record = records[r]
        exact_dict = type(record) is dict
        fields = []
        for key in keys:
            try:
                value = record.get(key) if exact_dict else record[key]
            except Exception:
                value = None
            if value is None:
                fields.append("")
            elif type(value) is str:
                fields.append(value)
            else:
                fields.append(str(value))
        lines.append("\t".join(fields))
        lines.append("\n")
    return "".join(lines)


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

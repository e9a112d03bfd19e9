"""The rules of the thirteen `_markup` functions, in plain Python.

The one reference the tests, the fuzzers and the benchmark's correctness
checks compare the module against. Written from the function documentation,
not from the C++, so that it is a second, independent reading of the rules;
tests/test_rules.py holds it to every worked example of that documentation.

Each function takes the same Python arguments as its module counterpart,
applies the binding layer's argument rules that the callers exercise
(strings, 32-bit ints, lists of those, sequences), and returns what the module
should return or raises what it should raise.

Clarity over speed: every walk is the plain loop of its rules, with no early
stops and no precomputation.
"""

from __future__ import annotations

from collections.abc import Callable, Iterator
from typing import Any

INT32_MIN = -(2**31)
INT32_MAX = 2**31 - 1

GAP = ord("-")


# --- binding layer -----------------------------------------------------------


def as_bytes(x: Any) -> bytes:
    """String kind: str as UTF-8 (lone surrogates refused), bytes and bytearray copied."""
    if isinstance(x, str):
        try:
            return x.encode("utf-8")
        except UnicodeEncodeError:
            raise TypeError("incompatible function arguments") from None
    if isinstance(x, (bytes, bytearray)):
        return bytes(x)
    raise TypeError("incompatible function arguments")


def as_int32(x: Any) -> int:
    """Int kind: ints (and bool) in the 32-bit signed range; floats refused."""
    if isinstance(x, float) or not isinstance(x, int):
        raise TypeError("incompatible function arguments")
    if not INT32_MIN <= x <= INT32_MAX:
        raise TypeError("incompatible function arguments")
    return int(x)


def as_list(x: Any, element: Callable[[Any], Any]) -> list[Any]:
    if isinstance(x, (str, bytes, dict)) or x is None:
        raise TypeError("incompatible function arguments")
    if isinstance(x, (set, frozenset)):
        x = tuple(x)
    return [element(e) for e in x]


class PrefixValueError(ValueError):
    """A ValueError whose message only has to begin with this text."""


def as_text(b: bytes) -> str:
    """String result: strict UTF-8."""
    return b.decode("utf-8")


def is_sequence(x: Any) -> bool:
    """The interpreter's sequence check: item access by index, and not a dict."""
    if isinstance(x, dict):
        return False
    return getattr(type(x), "__getitem__", None) is not None


# --- sequence tools ----------------------------------------------------------

GENETIC_CODE = "KNKNTTTTRSRSIIMIQHQHPPPPRRRRLLLLEDEDAAAAGGGGVVVV*Y*YSSSS*CWCLFLF"
BASE_INDEX = {b: i for i, b in enumerate(b"ACGT")}
BASE_INDEX.update({b: i for i, b in enumerate(b"acgt")})
COMPLEMENT = dict(zip(b"ACGTacgt", "TGCATGCA", strict=True))
CODON_OF = dict(
    zip(
        "ARNDCQEGHILKMFPSTWYV",
        "GCC AGG AAC GAC TGC CAG GAG GGC CAC ATC CTG AAG ATG TTC CCC AGC ACC TGG TAC GTG".split(),  # noqa: SIM905
        strict=True,
    )
)


def _codon(b1: int, b2: int, b3: int) -> str | None:
    """Amino acid of a decodable codon, None when a byte is not a base."""
    if b1 in BASE_INDEX and b2 in BASE_INDEX and b3 in BASE_INDEX:
        return GENETIC_CODE[16 * BASE_INDEX[b1] + 4 * BASE_INDEX[b2] + BASE_INDEX[b3]]
    return None


def common_prefix(a: Any, b: Any) -> int:
    a, b = as_bytes(a), as_bytes(b)
    i = 0
    while i < min(len(a), len(b)) and a[i] == b[i]:
        i += 1
    return i


def common_suffix(a: Any, b: Any) -> int:
    a, b = as_bytes(a), as_bytes(b)
    i = 0
    while i < min(len(a), len(b)) and a[len(a) - 1 - i] == b[len(b) - 1 - i]:
        i += 1
    return i


def translate(nt: Any, frame: Any = 0) -> str:
    nt, frame = as_bytes(nt), as_int32(frame)
    start = frame if frame >= 0 else 0
    out = []
    p = start
    while p + 3 <= len(nt):
        aa = _codon(nt[p], nt[p + 1], nt[p + 2])
        out.append("X" if aa is None else aa)
        p += 3
    return "".join(out)


def detect_coding_frame(nt: Any) -> int:
    nt = as_bytes(nt)
    counts = []
    for f in range(3):
        stops = 0
        p = f
        while p + 3 <= len(nt):
            if _codon(nt[p], nt[p + 1], nt[p + 2]) == "*":
                stops += 1
            p += 3
        counts.append(stops)
    # The first stop-free frame wins; otherwise the lowest frame of the fewest stops.
    for f in range(3):
        if counts[f] == 0:
            return f
    return counts.index(min(counts))


def reverse_complement(nt: Any) -> str:
    nt = as_bytes(nt)
    return "".join(COMPLEMENT.get(b, "N") for b in reversed(nt))


# A read's other strand as the reads path and the annotate job take it (not the module's
# reverse_complement, which writes N for every code past ACGT): IUPAC codes complemented.
STRAND_COMPLEMENT = dict(zip("ACGTRYKMBVDHSWN", "TGCAYRMKVBHDSWN", strict=True))


def reverse_strand(nt: str) -> str:
    return "".join(STRAND_COMPLEMENT.get(c.upper() if c.isascii() else c, "N") for c in nt[::-1])


def back_translate(aa: Any, unknown: Any = "NNN") -> str:
    aa, unknown = as_bytes(aa), as_bytes(unknown)
    out = bytearray()
    for b in aa:
        codon = CODON_OF.get(chr(b)) if b < 128 else None
        out += codon.encode() if codon else unknown
    return as_text(bytes(out))


# --- alignment walks ---------------------------------------------------------


def _columns(q: bytes, t: bytes) -> Iterator[tuple[int, bool, bool]]:
    """(query residue?, target residue?) for each column of the common length."""
    for i in range(min(len(q), len(t))):
        yield i, q[i] != GAP, t[i] != GAP


def project_region(
    qaln: Any, taln: Any, ref_aln_offset: Any, qry_aln_offset: Any, ref_start: Any, ref_end: Any
) -> tuple[int, int]:
    q, t = as_bytes(qaln), as_bytes(taln)
    tpos, qpos = as_int32(ref_aln_offset), as_int32(qry_aln_offset)
    lo, hi = as_int32(ref_start), as_int32(ref_end)
    start = end = -1
    for _, qr, tr in _columns(q, t):
        if qr and tr and lo <= tpos <= hi:
            end = qpos
            if start < 0:
                start = qpos
        tpos += tr
        qpos += qr
    return (start, end)


def transfer_regions(
    qaln: Any, taln: Any, q_start: Any, t_start: Any, region_starts: Any, region_ends: Any
) -> list[tuple[int, int]]:
    q, t = as_bytes(qaln), as_bytes(taln)
    q_start, t_start = as_int32(q_start), as_int32(t_start)
    starts = as_list(region_starts, as_int32)
    ends = as_list(region_ends, as_int32)
    if len(ends) < len(starts):
        raise PrefixValueError("transfer_regions: ")
    regions = list(zip(starts, ends[: len(starts)], strict=True))
    first: list[int | None] = [None] * len(regions)
    last: list[int | None] = [None] * len(regions)
    tpos, qpos = t_start, q_start  # 1-based here
    for _, qr, tr in _columns(q, t):
        if tr and qr:
            for k, (lo, hi) in enumerate(regions):
                if lo <= tpos <= hi:
                    last[k] = qpos
                    # A first position below 1 is no start yet.
                    if (f := first[k]) is None or f < 1:
                        first[k] = qpos
        tpos += tr
        qpos += qr
    return [
        (f, e) if f is not None and f >= 1 and e is not None else (-1, -1)
        for f, e in zip(first, last, strict=True)
    ]


def aln_identity(qaln: Any, taln: Any, tstart: Any, t_lo: Any, t_hi: Any) -> float:
    q, t = as_bytes(qaln), as_bytes(taln)
    tpos, lo, hi = as_int32(tstart), as_int32(t_lo), as_int32(t_hi)

    def up(b: int) -> int:
        return b - 32 if 97 <= b <= 122 else b

    germline = same = 0
    for i, qr, tr in _columns(q, t):
        if not tr:
            continue
        if lo <= tpos <= hi:
            germline += 1
            if qr and up(q[i]) == up(t[i]):
                same += 1
        tpos += 1
    return -1.0 if germline == 0 else same / germline


SEGMENTS = ("v", "j", "c")
BASES = ("A", "C", "G", "T")


def segment_cigars(
    qaln: Any,
    taln: Any,
    qstart: Any,
    tstart: Any,
    qlen: Any,
    t_vend: Any,
    t_jstart: Any,
    t_vjend: Any,
) -> dict[str, str]:
    q, t = as_bytes(qaln), as_bytes(taln)
    qpos, tpos = as_int32(qstart), as_int32(tstart)
    qlen, vend, jstart, vjend = (as_int32(x) for x in (qlen, t_vend, t_jstart, t_vjend))

    def segment(p: int) -> str | None:
        if vend != 0 and p <= vend:
            return "v"
        if vjend == 0:
            return None
        if jstart != 0 and jstart <= p <= vjend:
            return "j"
        if p > vjend:
            return "c"
        return None

    def germline(seg: str, p: int) -> int:
        return {"v": p, "j": p - jstart + 1, "c": p - vjend}[seg]

    ops: dict[str, list[str]] = {s: [] for s in SEGMENTS}
    body = dict.fromkeys(SEGMENTS, False)
    first_q = dict.fromkeys(SEGMENTS, 0)
    last_q = dict.fromkeys(SEGMENTS, 0)
    first_g = dict.fromkeys(SEGMENTS, 0)
    muts: dict[str, list[str]] = {"v": [], "j": []}

    def upper(b: int) -> str:
        return chr(b).upper() if 97 <= b <= 122 else chr(b)

    for i, qr, tr in _columns(q, t):
        if not qr and not tr:
            continue  # an all-gap column holds nothing: no letter, no move
        letter = "M" if qr and tr else ("D" if not qr else "I")
        seg = segment(tpos)
        if seg is not None:
            ops[seg].append(letter)
            if qr:
                if not body[seg]:
                    first_q[seg] = qpos
                    body[seg] = True
                last_q[seg] = qpos
            if tr and first_g[seg] == 0:
                first_g[seg] = germline(seg, tpos)
            if seg != "c" and letter == "M":
                uq, ut = upper(q[i]), upper(t[i])
                if uq != ut and uq in BASES and ut in BASES:
                    muts[seg].append(f"{ut}{germline(seg, tpos)}{uq}")
        qpos += qr
        tpos += tr

    out: dict[str, str] = {}
    for seg in SEGMENTS:
        if not body[seg]:
            continue
        parts = []
        if first_q[seg] - 1 > 0:
            parts.append(f"{first_q[seg] - 1}S")
        g = first_g[seg] or 1
        if g - 1 > 0:
            parts.append(f"{g - 1}N")
        runs = ops[seg]
        i = 0
        while i < len(runs):
            j = i
            while j < len(runs) and runs[j] == runs[i]:
                j += 1
            parts.append(f"{j - i}{runs[i]}")
            i = j
        if qlen - last_q[seg] > 0:
            parts.append(f"{qlen - last_q[seg]}S")
        out[f"{seg}_cigar"] = "".join(parts)
    for seg in ("v", "j"):
        if muts[seg]:
            out[f"{seg}_mutations"] = ",".join(muts[seg])
    return {k: out[k] for k in sorted(out)}


# --- alignment construction --------------------------------------------------


def d_local_align(interior: Any, d: Any) -> tuple[int, int, int, int, int]:
    a, b = as_bytes(interior), as_bytes(d)

    def fold(c: int) -> int:
        return c - 32 if 97 <= c <= 122 else c

    best = (0, -1, -1, 0)  # score, start, end, diagonal
    for k in range(1 - len(b), len(a)):
        run = 0
        run_start = -1  # set on the first column: run starts at 0
        for j in range(max(k, 0), min(k + len(b) - 1, len(a) - 1) + 1):
            s = 1 if fold(a[j]) == fold(b[j - k]) else -1
            if run > 0:
                run += s
            else:
                run, run_start = s, j
            if run > best[0]:
                best = (run, run_start, j, k)
    score, start, end, k = best
    if start == -1:
        return (0, -1, -1, -1, -1)
    return (score, start, end, start - k, end - k)


def merge_alignment(
    qalns: Any, talns: Any, qstarts: Any, tstarts: Any, offsets: Any, contig: Any
) -> tuple[str, str, int, int, int, int]:
    qalns = as_list(qalns, as_bytes)
    talns = as_list(talns, as_bytes)
    qstarts = as_list(qstarts, as_int32)
    tstarts = as_list(tstarts, as_int32)
    offsets = as_list(offsets, as_int32)
    contig = as_bytes(contig)
    n = len(qalns)
    if n == 0:
        raise ValueError("merge_alignment: no reads")
    for name, values in (
        ("talns", talns),
        ("qstarts", qstarts),
        ("tstarts", tstarts),
        ("offsets", offsets),
    ):
        if len(values) < n:
            raise ValueError(f"merge_alignment: {name} has fewer entries than qalns")

    tstart = min(tstarts[:n])
    tend = max(tstarts[i] + sum(c != GAP for c in talns[i]) - 1 for i in range(n))
    if not INT32_MIN <= tend <= INT32_MAX:
        raise PrefixValueError("merge_alignment: ")

    # Claimed columns: scaffold position -> (query letter, target letter, contig position).
    # A deletion's query letter is None so that any contig byte, "-" and NUL included,
    # stays a letter of its own.
    claimed: dict[int, tuple[int | None, int, int]] = {}
    insertions: dict[int, bytes] = {}
    for i in range(n):
        r, s, run = qstarts[i], tstarts[i], b""
        for k, qr, tr in _columns(qalns[i], talns[i]):
            if not qr and not tr:
                continue
            if qr and not tr:
                p = offsets[i] + r
                if 1 <= p <= len(contig):
                    run += contig[p - 1 : p]
                r += 1
                continue
            if s not in claimed:
                if qr:
                    p = offsets[i] + r
                    if p < 1 or p > len(contig):
                        raise ValueError("merge_alignment: read offset outside contig")
                    claimed[s] = (contig[p - 1], talns[i][k], p)
                else:
                    claimed[s] = (None, talns[i][k], 0)
                if run:
                    insertions[s] = run
            run = b""
            r += qr
            s += 1

    qrow, trow = bytearray(), bytearray()
    qfirst = qlast = -1
    for s in range(tstart, tend + 1):
        if s in insertions:
            qrow += insertions[s]
            trow += b"-" * len(insertions[s])
        if s not in claimed:
            raise ValueError("merge_alignment: uncovered scaffold column (coverage gap)")
        qletter, tletter, p = claimed[s]
        qrow.append(GAP if qletter is None else qletter)
        trow.append(tletter)
        if qletter is not None and qletter != GAP:
            if qfirst < 0:
                qfirst = p
            qlast = p
    return (as_text(bytes(qrow)), as_text(bytes(trow)), qfirst, qlast, tstart, tend)


# --- TSV rows ----------------------------------------------------------------

_MISSING = object()


def format_rows(records: Any, columns: Any) -> str:
    if not is_sequence(records) or not is_sequence(columns):
        raise TypeError("incompatible function arguments")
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
            # Neither a missing key nor a lookup that raises is a failure.
            try:
                value = dict.__getitem__(record, key) if exact_dict else record[key]
            except BaseException:  # noqa: BLE001 - any lookup failure is an empty field
                value = _MISSING
            if value is _MISSING or value is None:
                fields.append("")
                continue
            text = value if type(value) is str else str(value)
            str.encode(text, "utf-8")  # a lone surrogate raises here, as in the module
            fields.append(text)
        lines.append("\t".join(fields) + "\n")
    return "".join(lines)


FUNCTIONS = {
    name: globals()[name]
    for name in (
        "format_rows",
        "common_prefix",
        "common_suffix",
        "project_region",
        "transfer_regions",
        "translate",
        "detect_coding_frame",
        "reverse_complement",
        "back_translate",
        "segment_cigars",
        "aln_identity",
        "d_local_align",
        "merge_alignment",
    )
}

__all__ = [
    "FUNCTIONS",
    "INT32_MAX",
    "INT32_MIN",
    "PrefixValueError",
    "as_bytes",
    "as_int32",
    *FUNCTIONS,
]

"""Fuzz targets: one per module function, each turning the fuzzer's bytes into
arguments and checking the module against the reference of the rules
(differential.check).

Arguments are drawn to reach the interesting corners: rows over a small
alphabet with many gaps, coordinates near the rows and at the 32-bit limits,
strings given as str, bytes or bytearray, and, for format_rows, object graphs
whose protocol methods raise, lie or mutate what is being read.
"""

from __future__ import annotations

import collections
import contextlib
import re
import struct

import atheris
from differential import Mismatch, check

from testkit import rules
from testkit.hostile import (
    Boom,
    Clearing,
    Counting,
    EqLies,
    EqRaises,
    FloatWithRepr,
    HashRaises,
    IntWithStr,
    MissingRaises,
    PlainSub,
    Record,
    Seq,
    Shown,
    StrRaises,
    Tagged,
)
from testkit.rules import INT32_MAX, INT32_MIN

FDP = atheris.FuzzedDataProvider

ROW_ALPHABET = b"ACGTacgtN.--"  # gaps weighted up
SEQ_ALPHABET = b"ACGTacgtNnU-*MWX"
EXTREMES = (INT32_MIN, INT32_MIN + 1, -1, 0, 1, INT32_MAX - 1, INT32_MAX)


# --- argument makers ---------------------------------------------------------


def pick(fdp: FDP, choices):
    return choices[fdp.ConsumeIntInRange(0, len(choices) - 1)]


def raw(fdp: FDP, alphabet: bytes, maxlen: int) -> bytes:
    n = fdp.ConsumeIntInRange(0, maxlen)
    if fdp.ConsumeIntInRange(0, 7) == 7:
        return fdp.ConsumeBytes(n)  # any byte at all, NUL and non-UTF-8 included
    return bytes(alphabet[b % len(alphabet)] for b in fdp.ConsumeBytes(n))


def as_string_arg(fdp: FDP, b: bytes):
    """The same bytes as bytes, bytearray or str (latin-1 text widens to UTF-8)."""
    kind = fdp.ConsumeIntInRange(0, 63)
    if kind < 32:
        return b
    if kind < 44:
        return bytearray(b)
    if kind < 63:
        return b.decode("latin-1")
    return b.decode("latin-1") + "\ud800"  # a lone surrogate: refused by the binding


def coord(fdp: FDP, lo: int = -3, hi: int = 45) -> int:
    kind = fdp.ConsumeIntInRange(0, 99)
    if kind < 70:
        return fdp.ConsumeIntInRange(lo, hi)
    if kind < 88:
        base = pick(fdp, EXTREMES)
        return min(INT32_MAX, max(INT32_MIN, base + fdp.ConsumeIntInRange(-40, 40)))
    if kind < 99:
        return fdp.ConsumeIntInRange(INT32_MIN, INT32_MAX)
    return pick(fdp, (INT32_MAX + 1, INT32_MIN - 1, 2**63))  # refused


def rows(fdp: FDP, maxlen: int = 40):
    q = raw(fdp, ROW_ALPHABET, maxlen)
    if fdp.ConsumeIntInRange(0, 3) == 3:
        t = raw(fdp, ROW_ALPHABET, maxlen)  # any length
    else:
        t = bytes(ROW_ALPHABET[b % len(ROW_ALPHABET)] for b in fdp.ConsumeBytes(len(q)))
    return as_string_arg(fdp, q), as_string_arg(fdp, t)


# --- targets -----------------------------------------------------------------


def fuzz_common_prefix(data: bytes) -> None:
    fdp = FDP(data)
    a = raw(fdp, b"ACab\xc3\xa9\xa8", 30)
    b = a[: fdp.ConsumeIntInRange(0, len(a))] + raw(fdp, b"ACab\xc3\xa9\xa8", 10)
    check("common_prefix", (as_string_arg(fdp, a), as_string_arg(fdp, b)))


def fuzz_common_suffix(data: bytes) -> None:
    fdp = FDP(data)
    a = raw(fdp, b"ACab\xc3\xa9\xa8", 30)
    b = raw(fdp, b"ACab\xc3\xa9\xa8", 10) + a[fdp.ConsumeIntInRange(0, len(a)) :]
    check("common_suffix", (as_string_arg(fdp, a), as_string_arg(fdp, b)))


def fuzz_translate(data: bytes) -> None:
    fdp = FDP(data)
    nt = as_string_arg(fdp, raw(fdp, SEQ_ALPHABET, 60))
    if fdp.ConsumeBool():
        check("translate", (nt,))
    else:
        check("translate", (nt, coord(fdp, -5, 70)))


def fuzz_detect_coding_frame(data: bytes) -> None:
    fdp = FDP(data)
    alphabet = pick(fdp, (SEQ_ALPHABET, b"TAGAtaga", b"TAAGN"))
    check("detect_coding_frame", (as_string_arg(fdp, raw(fdp, alphabet, 60)),))


def fuzz_reverse_complement(data: bytes) -> None:
    fdp = FDP(data)
    check("reverse_complement", (as_string_arg(fdp, raw(fdp, SEQ_ALPHABET, 80)),))


def fuzz_back_translate(data: bytes) -> None:
    fdp = FDP(data)
    aa = as_string_arg(fdp, raw(fdp, b"ARNDCQEGHILKMFPSTWYVmX*-\xe9", 40))
    if fdp.ConsumeBool():
        check("back_translate", (aa,))
    else:
        check("back_translate", (aa, as_string_arg(fdp, raw(fdp, b"N-xX\xff\xc3\xa9", 5))))


def fuzz_project_region(data: bytes) -> None:
    fdp = FDP(data)
    q, t = rows(fdp)
    check("project_region", (q, t, coord(fdp), coord(fdp), coord(fdp), coord(fdp)))


def fuzz_transfer_regions(data: bytes) -> None:
    fdp = FDP(data)
    q, t = rows(fdp)
    n = fdp.ConsumeIntInRange(0, 8)
    starts = [coord(fdp) for _ in range(n)]
    ends = [coord(fdp) for _ in range(max(0, n + pick(fdp, (0, 0, 0, 0, 0, 1, 2, -1))))]
    qs, ts = coord(fdp), coord(fdp)
    kinds = (fdp.ConsumeIntInRange(0, 7), fdp.ConsumeIntInRange(0, 7))

    def shaped(values, kind):
        if kind == 0:
            return tuple(values)
        if kind == 1:
            return (v for v in values)  # a generator: made anew for each side
        return list(values)

    check(
        "transfer_regions",
        (q, t, qs, ts, starts, ends),
        build=lambda: (q, t, qs, ts, shaped(starts, kinds[0]), shaped(ends, kinds[1])),
    )


def fuzz_aln_identity(data: bytes) -> None:
    fdp = FDP(data)
    q, t = rows(fdp)
    check("aln_identity", (q, t, coord(fdp), coord(fdp), coord(fdp)))


def fuzz_segment_cigars(data: bytes) -> None:
    fdp = FDP(data)
    q, t = rows(fdp, 50)

    def boundary():
        return 0 if fdp.ConsumeIntInRange(0, 4) == 0 else coord(fdp, -2, 60)

    args = (
        q,
        t,
        coord(fdp, -2, 10),
        coord(fdp, -2, 20),
        coord(fdp, -2, 70),
        boundary(),
        boundary(),
        boundary(),
    )
    check("segment_cigars", args)


def fuzz_d_local_align(data: bytes) -> None:
    fdp = FDP(data)
    alphabet = pick(fdp, (b"ACGTacgt", b"ACGTN-", b"AC", b"ac\xe9\xc9AC"))
    interior = as_string_arg(fdp, raw(fdp, alphabet, 40))
    d = as_string_arg(fdp, raw(fdp, alphabet, 20))
    check("d_local_align", (interior, d))


def fuzz_merge_alignment(data: bytes) -> None:
    fdp = FDP(data)
    contig = raw(fdp, b"ACGTacgt-\x00N.", 40)
    n = (fdp.ConsumeIntInRange(0, 5) + 1) % 6  # 0 reads only now and then
    # Mostly reads that fit the contig and chain along the scaffold, so that the
    # stitching itself runs; otherwise coordinates anywhere, the 32-bit limits included.
    wild = fdp.ConsumeIntInRange(0, 7) == 7
    near_limit = fdp.ConsumeIntInRange(0, 9) == 9
    qalns, talns, qstarts, tstarts, offsets = [], [], [], [], []
    next_t = fdp.ConsumeIntInRange(95, 105)
    for _ in range(n):
        q = raw(fdp, b"ACGTAACGT--", 16)
        if fdp.ConsumeIntInRange(0, 5) == 5:
            t = raw(fdp, b"ACGTAACGT--", 16)
        else:
            t = bytes(b"ACGTTACGT-"[b % 10] for b in fdp.ConsumeBytes(len(q)))
        letters_q = sum(c != 45 for c in q)
        letters_t = sum(c != 45 for c in t)
        qalns.append(q)
        talns.append(t)
        if wild:
            qstarts.append(coord(fdp))
            tstarts.append(coord(fdp, 90, 120))
            offsets.append(coord(fdp))
            continue
        qs = fdp.ConsumeIntInRange(1, 3)
        qstarts.append(qs)
        top = len(contig) - letters_q - qs + 1
        offsets.append(
            fdp.ConsumeIntInRange(1 - qs, top) if top >= 1 - qs else fdp.ConsumeIntInRange(-2, 5)
        )
        if near_limit:
            tstarts.append(pick(fdp, (INT32_MIN, INT32_MAX - 20)) + fdp.ConsumeIntInRange(0, 20))
        else:
            tstarts.append(next_t - fdp.ConsumeIntInRange(0, 2))
            next_t = tstarts[-1] + max(0, letters_t - fdp.ConsumeIntInRange(0, 3))
    if fdp.ConsumeIntInRange(0, 7) == 7:
        order = list(range(n))
        order.reverse()  # first-read-wins: the same reads in the other priority
        for lst in (qalns, talns, qstarts, tstarts, offsets):
            lst[:] = [lst[i] for i in order]
    # Now and then one list comes up short.
    lists = [qalns, talns, qstarts, tstarts, offsets]
    if n and fdp.ConsumeIntInRange(0, 15) == 15:
        lists[fdp.ConsumeIntInRange(1, 4)].pop()
    if fdp.ConsumeIntInRange(0, 5) == 5:
        qalns[:] = [as_string_arg(fdp, x) for x in qalns]
        talns[:] = [as_string_arg(fdp, x) for x in talns]
    check("merge_alignment", (qalns, talns, qstarts, tstarts, offsets, as_string_arg(fdp, contig)))


# --- format_rows over hostile objects ----------------------------------------


KEY_NAMES = ("a", "b", "sequence_id", "é", "")


def _key(fdp: FDP):
    kind = fdp.ConsumeIntInRange(0, 11)
    if kind < 6:
        return pick(fdp, KEY_NAMES)
    if kind == 6:
        return fdp.ConsumeIntInRange(-1, 3)
    if kind == 7:
        return [1]  # unhashable
    if kind == 8:
        return HashRaises()
    if kind == 9:
        return EqRaises() if fdp.ConsumeBool() else EqLies()
    if kind == 10:
        return None
    return ("a", 1)


def _number(fdp: FDP):
    """Exact ints, bools and floats (which may be rendered without str()) and their subclasses."""
    kind = fdp.ConsumeIntInRange(0, 9)
    if kind == 0:
        return fdp.ConsumeIntInRange(-(2**63), 2**63 - 1)
    if kind == 1:
        return pick(fdp, (2**63, -(2**63) - 1, 2**64, -(2**64), 10**4400, 0, -1))
    if kind <= 4:
        return struct.unpack("<d", fdp.ConsumeBytes(8).ljust(8, b"\0"))[0]
    if kind == 5:
        return fdp.ConsumeIntInRange(-(10**6), 10**6) / pick(fdp, (1, 3, 7, 1000, 1e20, 1e-20))
    if kind == 6:
        return IntWithStr(fdp.ConsumeIntInRange(-9, 9))
    if kind == 7:
        return FloatWithRepr(fdp.ConsumeIntInRange(-9, 9) / 4)
    if kind == 8:
        return pick(fdp, (True, False))
    return pick(fdp, (1e16, 1e15, 9999999999999998.0, 1e-4, 1e-5, 5e-324, 1e22, 0.1, -0.0))


def _value(fdp: FDP, ctx, depth=0):
    kind = fdp.ConsumeIntInRange(0, 19)
    if kind >= 18:
        return _number(fdp)
    if kind == 0:
        return None
    if kind <= 3:
        return fdp.ConsumeUnicode(fdp.ConsumeIntInRange(0, 8))  # may hold surrogates
    if kind == 4:
        return pick(fdp, ("x\ty", "line\nbreak", "", "ü€𝄞", "None", "x" * 300, "é" * 150, "\0" * 7))
    if kind == 5:
        return fdp.ConsumeIntInRange(-(2**70), 2**70)
    if kind == 6:
        return pick(fdp, (0.0, 1.5, -0.0, float("nan"), float("inf"), 1e300))
    if kind == 7:
        return fdp.ConsumeBool()
    if kind == 8:
        return fdp.ConsumeBytes(3)
    if kind == 9:
        return StrRaises()
    if kind == 10:
        return Shown(42)  # str() turns this into a TypeError
    if kind == 11:
        return Tagged("t")
    if kind == 12:
        return Shown(Tagged("given"))  # str() gives a str subclass
    if kind == 13:
        return ctx.setdefault("counter", Counting())
    if kind == 14:
        what = pick(fdp, ("records", "columns", "record"))
        return Clearing(lambda: ctx.get(what))
    if kind == 15 and depth < 2:
        return [_value(fdp, ctx, depth + 1) for _ in range(fdp.ConsumeIntInRange(0, 2))]
    return "\ud800" if fdp.ConsumeIntInRange(0, 3) == 0 else "plain"


def _record(fdp: FDP, ctx, keys):
    kind = fdp.ConsumeIntInRange(0, 13)
    pairs = [
        (
            _key(fdp) if fdp.ConsumeIntInRange(0, 3) == 0 else pick(fdp, keys or [0]),
            _value(fdp, ctx),
        )
        for _ in range(fdp.ConsumeIntInRange(0, 4))
    ]

    def fill(d):
        for k, v in pairs:
            # Unhashable or raising keys stay out.
            with contextlib.suppress(Exception):
                d[k] = v
        return d

    if kind <= 4:
        rec = fill({})
        ctx.setdefault("record", rec)
        return rec
    if kind == 5:
        return fill(PlainSub())
    if kind == 6:
        return fill(MissingRaises())
    if kind == 7:
        return fill(collections.defaultdict(lambda: "dflt"))
    if kind == 8:
        return tuple(v for _, v in pairs)
    if kind == 9:
        return [v for _, v in pairs]
    if kind == 10:
        return Record(fill({}), pick(fdp, keys or [None]))
    if kind == 11:
        return None
    if kind == 12:
        return "ab"
    return object()


def _container(fdp: FDP, items, kind_hint):
    kind = fdp.ConsumeIntInRange(0, 11)
    if kind <= 4:
        return list(items)
    if kind == 5:
        return tuple(items)
    if kind == 6:
        return Seq(items, length=len(items) + fdp.ConsumeIntInRange(1, 3))
    if kind == 7:
        return Seq(items, length=max(0, len(items) - fdp.ConsumeIntInRange(1, 2)))
    if kind == 8:
        return Seq(
            items,
            len_exc=Boom("len") if fdp.ConsumeIntInRange(0, 3) == 0 else None,
            fail_at=fdp.ConsumeIntInRange(0, max(0, len(items))),
            exc=Boom("getitem"),
        )
    if kind == 9:
        return Seq(items, length=pick(fdp, (-1, 2**63, 10**6)))
    if kind == 10:
        # Not sequences: dict, set, generator, None are refused by the binding.
        return pick(fdp, ({}, set(), None, (x for x in ()), frozenset()))
    return "ab" if kind_hint == "columns" else range(3)


def build_format_rows(data: bytes):
    fdp = FDP(data)
    ctx: dict = {}
    keys = [_key(fdp) for _ in range(fdp.ConsumeIntInRange(0, 5))]
    columns = _container(fdp, keys, "columns")
    hashable = [k for k in keys if isinstance(k, (str, int))]
    records = _container(
        fdp, [_record(fdp, ctx, hashable) for _ in range(fdp.ConsumeIntInRange(0, 5))], "records"
    )
    ctx["records"] = records if isinstance(records, list) else None
    ctx["columns"] = columns if isinstance(columns, list) else None
    return records, columns


def fuzz_format_rows(data: bytes) -> None:
    check("format_rows", (), build=lambda: build_format_rows(data))


# --- the annotate job's row against its plain reference --------------------------

REGION_CHOICES = ("fwr1", "cdr1", "fwr2", "cdr2", "fwr3", "cdr3", "fwr4", "junction", "x", "locus")


def _scaffold_or_none(fdp: FDP):
    """A scaffold drawn from the bytes, or None when the row refuses it (checked to be
    exactly the scaffolds the loader refuses too)."""
    from velm_markup.annotate import Region, Scaffold, native_scaffold

    seq = raw(fdp, b"ACGTACGTNn", 60).decode("latin-1")
    n = len(seq)
    v_end, j_start, j_end = (fdp.ConsumeIntInRange(-1, n + 2) for _ in range(3))
    regions = []
    for _ in range(fdp.ConsumeIntInRange(0, 5)):
        start = fdp.ConsumeIntInRange(1, n + 3)
        regions.append(
            Region(pick(fdp, REGION_CHOICES), start, start + fdp.ConsumeIntInRange(0, 12))
        )
    scaf = Scaffold("s", "IGH", "V", "J", "C", v_end, j_start, j_end, seq, tuple(regions))
    valid = seq.isascii() and 0 < v_end < j_start <= j_end <= n
    try:
        native_scaffold(scaf)
    except ValueError:
        if valid:
            raise
        return None
    if not valid:
        raise AssertionError(f"the row accepts a scaffold the loader refuses: {scaf}")
    return scaf


def _query_line(fdp: FDP, seq: str, order: list[int]) -> str:
    """A query aligned to a window of the scaffold with edits, or any text at all."""
    if not seq or fdp.ConsumeIntInRange(0, 9) == 0:
        return fdp.ConsumeUnicodeNoSurrogates(fdp.ConsumeIntInRange(0, 80))
    t0 = fdp.ConsumeIntInRange(0, len(seq) - 1)
    t1 = fdp.ConsumeIntInRange(t0 + 1, len(seq))
    q, t = [], []
    for c in seq[t0:t1]:
        op = pick(fdp, "MMMMXDI-")
        if op in "D-":
            q.append("-")
            t.append(c if op == "D" else "-")
            if op == "-":
                q.append(c)
                t.append(c)
            continue
        if op == "I":
            q.append(pick(fdp, "ACGT"))
            t.append("-")
        q.append(pick(fdp, "ACGTn") if op == "X" else c)
        t.append(c)
    qaln, taln = "".join(q), "".join(t)
    left = raw(fdp, b"ACGTN", 6).decode("latin-1")
    query = left + qaln.replace("-", "") + raw(fdp, b"ACGT", 6).decode("latin-1")
    rc = fdp.ConsumeBool()
    f = [
        "q",
        rules.reverse_complement(query) if rc else query,
        "T" if rc else "F",
        "s",
        str(len(left) + 1),
        str(t0 + 1),
        qaln,
        taln,
    ]
    for _ in range(fdp.ConsumeIntInRange(0, 2) if fdp.ConsumeIntInRange(0, 3) == 0 else 0):
        f[fdp.ConsumeIntInRange(0, 7)] = pick(fdp, ["", "0", "x", "T", "-", "99", "\u00e9", "\r"])
    extra = [pick(fdp, ["", "7", "+2", "1.5", "x", "T"])] if len(order) > 8 else []
    fields = [*f, *extra]
    return "\t".join(fields[i] for i in order)


def fuzz_annotate_row(data: bytes) -> None:
    from testkit.annotate import ReferenceJob
    from velm_markup.annotate import QUERY_COLUMNS, AnnotateJob, Reference
    from velm_markup.inputs import Chunk

    fdp = FDP(data)
    scaf = _scaffold_or_none(fdp)
    if scaf is None:
        return
    names = list(QUERY_COLUMNS) + (["duplicate_count"] if fdp.ConsumeBool() else [])
    order = list(range(len(names)))
    for i in range(len(order) - 1, 0, -1):  # a shuffle the bytes decide
        j = fdp.ConsumeIntInRange(0, i)
        order[i], order[j] = order[j], order[i]
    header = [names[i] for i in order]
    lines = [_query_line(fdp, scaf.sequence, order) for _ in range(fdp.ConsumeIntInRange(1, 3))]
    n_genes = fdp.ConsumeIntInRange(0, 2)
    d_genes = tuple((f"D{i}", raw(fdp, b"ACGT", 16).decode("latin-1")) for i in range(n_genes))
    ref = Reference({"s": scaf}, d_genes)
    given = scaf if fdp.ConsumeBool() else None
    outcomes = []
    for job in (AnnotateJob(ref), ReferenceJob(ref)):
        job.bind("fuzz", header)
        done = job.process(Chunk(1, lines), given)
        outcomes.append((done.text, done.failures))
    if outcomes[0] != outcomes[1]:
        raise Mismatch(
            f"annotate {header} {lines!r} {scaf} given={given is not None}\n"
            f"  row:       {outcomes[0]!r}\n  reference: {outcomes[1]!r}"
        )


def _mutated(fdp: FDP, seq: str, letters: str = "ACGTN") -> str:
    out = []
    for c in seq:
        op = fdp.ConsumeIntInRange(0, 15)
        if op == 0:
            continue  # deleted
        out.append(pick(fdp, letters) if op == 1 else c)
        if op == 2:
            out.append(pick(fdp, letters))  # inserted
    return "".join(out)


def _letters(fdp: FDP, alphabet: str, maxlen: int) -> str:
    return "".join(
        alphabet[b % len(alphabet)] for b in fdp.ConsumeBytes(fdp.ConsumeIntInRange(0, maxlen))
    )


def _pieces(fdp: FDP, seq: str) -> str:
    a = fdp.ConsumeIntInRange(0, len(seq))
    return seq[a : fdp.ConsumeIntInRange(a, len(seq))]


def fuzz_read_aligner(data: bytes) -> None:
    """The native read aligner and QUERIES rows against the test kit's, on small germline
    sets whose alleles share stretches (ties, near-ties) and carry anchor codons
    anywhere, and reads cut from them."""
    from types import SimpleNamespace

    from testkit import readalign as reference
    from testkit.hits import native_hits
    from testkit.native_aligner import ReadAligner
    from testkit.queryrow import query_fields
    from velm_markup.germline import Group

    fdp = FDP(data)
    loci = ["IGH", "TRB"]
    groups: dict[str, list[Group]] = {"V": [], "J": [], "C": []}
    for segment, most, size in (("V", 4, 120), ("J", 3, 40), ("C", 2, 60)):
        base = _letters(fdp, "ACGT", size) or "ACGTACGTACGTA"
        for i in range(fdp.ConsumeIntInRange(1 if segment == "V" else 0, most)):
            seq = base if i == 0 else _mutated(fdp, base, "ACGTNRY")
            if seq:
                g = Group([f"{segment}{i}"], pick(fdp, loci), segment, seq)
                # an anchor codon anywhere in the allele, or none
                at = fdp.ConsumeIntInRange(-1, max(-1, len(seq) - 3))
                if segment == "V":
                    g.cys = at if at >= 0 else None
                elif segment == "J":
                    g.motif = at if at >= 0 else None
                groups[segment].append(g)
    germline = SimpleNamespace(by_segment=groups)
    reads = []
    for _ in range(fdp.ConsumeIntInRange(1, 3)):
        parts = [_letters(fdp, "ACGTN", 8)]
        for segment in ("V", "J", "C"):
            if groups[segment] and fdp.ConsumeBool():
                g = pick(fdp, groups[segment])
                parts += [_mutated(fdp, _pieces(fdp, g.sequence)), _letters(fdp, "ACGT", 6)]
        read = "".join(parts)
        reads.append(rules.reverse_complement(read) if fdp.ConsumeBool() else read)

    def key(h):
        def hit(x):
            if x is None:
                return None
            return ([g.names for g in x.groups], x.score, x.qbeg, x.qend, x.tbeg, x.tend,
                    x.qrow, x.trow)  # fmt: skip

        return (h.rev_comp, h.seq, h.locus, hit(h.v), hit(h.j), hit(h.c))

    def run(align, read):
        try:
            return ("ok", key(align(read)))
        except ValueError:
            return ("ValueError", None)

    ours, theirs = ReadAligner(germline), reference.ReadAligner(germline)
    if fdp.ConsumeIntInRange(0, 7) == 0:
        # A letter the aligner does not take: refused, whatever the byte.
        bad = reads[0] + chr(fdp.ConsumeIntInRange(0, 0x10FFFF) if fdp.ConsumeBool() else 0)
        if not set(bad) <= set(reference.ALPHABET):
            try:
                ours.native.align(bad)
            except (ValueError, TypeError):  # TypeError: a lone surrogate is no str to pass
                pass
            else:
                raise Mismatch(f"read {bad!r} with a letter outside the alphabet was aligned")

    def row(read):
        try:
            q = ours.query_row(read)
        except ValueError:
            return ("ValueError", None)
        fields = (q.scaffold, q.qstart, q.tstart, q.qaln, q.taln, q.locus, q.v_score, q.j_score)
        return ("ok", [q.rev_comp, *fields])

    def reference_row(read):
        try:
            return ("ok", query_fields("", read, theirs.align(read))[2:])
        except ValueError:
            return ("ValueError", None)

    for read in reads:
        got = run(lambda r: native_hits(ours, r), read)
        want = run(theirs.align, read)
        if got != want:
            raise Mismatch(f"read {read!r} against {groups}\n  native: {got}\n  reference: {want}")
        got, want = row(read), reference_row(read)
        if got != want:
            raise Mismatch(f"row of {read!r} against {groups}\n  ours: {got}\n  reference: {want}")


def fuzz_best_alleles(data: bytes) -> None:
    """The native read aligner's V and J calls against an exhaustive scan (testkit/
    exhaustive.py): every allele of best score, with every tie, on germline sets of
    near-identical alleles and reads cut from them with edits."""
    from testkit.exhaustive import Exhaustive
    from testkit.hits import native_hits
    from testkit.native_aligner import ReadAligner
    from velm_markup.germline import Group

    fdp = FDP(data)
    groups: dict[str, list[Group]] = {"V": [], "J": [], "C": []}
    for segment, most, size in (("V", 6, 150), ("J", 3, 45)):
        base = _letters(fdp, "ACGT", size)
        base += "GATTACACCGTAGGCTTAACGGATCCATGCAAGT"[: max(0, 24 - len(base))]
        seen = set()
        for i in range(fdp.ConsumeIntInRange(1, most)):
            seq = base if i == 0 else _mutated(fdp, base)
            # The germline set joins identical alleles first; a V or J is some k-mers long.
            if len(seq) >= 20 and seq not in seen:
                seen.add(seq)
                groups[segment].append(Group([f"{segment}{i}"], "IGH", segment, seq))
    from types import SimpleNamespace

    aligner = ReadAligner(SimpleNamespace(by_segment=groups))
    scan = Exhaustive(
        (g.names[0], g.locus, g.segment, g.sequence) for gs in groups.values() for g in gs
    )
    v, j = pick(fdp, groups["V"]), pick(fdp, groups["J"]) if groups["J"] else None
    read = _letters(fdp, "ACGT", 10) + _mutated(fdp, _pieces(fdp, v.sequence))
    read += _letters(fdp, "ACGT", 12) + (_mutated(fdp, j.sequence) if j else "")
    if fdp.ConsumeBool():
        read = rules.reverse_complement(read)
    hits = native_hits(aligner, read)
    fwd, rev = scan.best_v(read)
    mine, other = (rev, fwd) if hits.rev_comp else (fwd, rev)
    got = frozenset(n for g in hits.v.groups for n in g.names) if hits.v else frozenset()
    if got != mine.names or (got and mine.score < other.score):
        raise Mismatch(
            f"read {read!r} against {groups}\n  V called: {sorted(got)} (rev_comp "
            f"{hits.rev_comp})\n  best: {sorted(mine.names)} {mine.score}, other strand "
            f"{sorted(other.names)} {other.score}"
        )
    if hits.v is not None:
        got_j = frozenset(n for g in hits.j.groups for n in g.names) if hits.j else frozenset()
        best_j = scan.best_j(hits.seq, hits.v.qend, "IGH")
        if got_j != best_j.names:
            raise Mismatch(
                f"read {read!r} against {groups}\n  J called: {sorted(got_j)}\n"
                f"  best past the V's end {hits.v.qend}: {sorted(best_j.names)} {best_j.score}"
            )


_READS_FILE: list[str] = []


def fuzz_readers(data: bytes) -> None:
    """FASTA and FASTQ bytes of any kind, read in chunks of a drawn size: every record is
    one read or one failure, at the line the test kit's whole-file reading begins it on."""
    import os
    import tempfile

    from testkit import fastx
    from velm_markup.readers import ReadsReader, parse_records

    if not data:
        return
    fastq, chunk_rows = bool(data[0] & 1), 1 + (data[0] >> 1) % 4
    content = data[1:]
    if not _READS_FILE:
        fd, path = tempfile.mkstemp(prefix="velm-fuzz-reads-")
        os.close(fd)
        _READS_FILE.append(path)
    with open(_READS_FILE[0], "wb") as f:
        f.write(content)
    lines: list[int] = []
    with ReadsReader(_READS_FILE[0], fastq) as reader:
        for block in reader.blocks(chunk_rows):
            reads, failures = parse_records(block.decode(), fastq)
            lines += [r.line for r in reads] + [f[0] for f in failures]
            for r in reads:
                if not r.sequence.isascii() or r.sequence != r.sequence.upper():
                    raise Mismatch(f"a read's sequence is not upper-case ASCII: {r.sequence!r}")
    expected = [r.line for r in fastx.records(content, fastq)]
    if sorted(lines) != expected:
        raise Mismatch(f"records at lines {sorted(lines)}, the whole file has {expected}")


def fuzz_audit_cigar(data: bytes) -> None:
    """The audit's native reading of a CIGAR against the test kit's: the same parts, or none
    from both; the native one alone refuses counts summing past 2**40 (the reference reads
    any number) and letters that are not ASCII."""
    from testkit import cigar as reference
    from velm_markup.audit.cigar import parse_cigar

    text = raw(FDP(data), b"0123456789MIDNSHP=X", 40).decode("latin-1")
    mine, theirs = parse_cigar(text), reference.parse_cigar(text)
    if mine is None:
        if theirs is not None and text.isascii():
            assert sum(int(n) for n in re.findall(r"\d+", text)) > 2**40, text
        return
    assert theirs is not None, text
    for part in ("lead_s", "lead_n", "lead_d", "trail_d", "trail_s", "trail_n", "eq_x"):
        assert getattr(mine, part) == getattr(theirs, part), (text, part)
    for part in ("n_first", "matches", "body"):
        assert getattr(mine, part) == getattr(theirs, part), (text, part)
    for swapped in (False, True):
        assert mine.query_letters(swapped) == theirs.query_letters(swapped), text


TARGETS = {
    "annotate_row": fuzz_annotate_row,
    "audit_cigar": fuzz_audit_cigar,
    "read_aligner": fuzz_read_aligner,
    "readers": fuzz_readers,
    "format_rows": fuzz_format_rows,
    "common_prefix": fuzz_common_prefix,
    "common_suffix": fuzz_common_suffix,
    "project_region": fuzz_project_region,
    "transfer_regions": fuzz_transfer_regions,
    "translate": fuzz_translate,
    "detect_coding_frame": fuzz_detect_coding_frame,
    "reverse_complement": fuzz_reverse_complement,
    "back_translate": fuzz_back_translate,
    "segment_cigars": fuzz_segment_cigars,
    "aln_identity": fuzz_aln_identity,
    "d_local_align": fuzz_d_local_align,
    "merge_alignment": fuzz_merge_alignment,
}

# Run by name only (`--targets best_alleles`), not in the default run nor the smoke run:
# they measure what the aligner is known to miss, until the candidate search holds.
MEASURES = {
    "best_alleles": fuzz_best_alleles,
}

"""Completing a read's AIRR row in plain Python: the reference the native completion
(velm_markup._reads.RowCompleter) is held to, row for row.

The annotate row knows the read's scaffold, not the alleles it was built from: the J's
and V's positions move onto each allele's own, the called D's letters go into
germline_alignment, np1 and np2 are filled, FWR4 where the J's alignment stops short of
the allele's end, and the V's IMGT gaps go into the alignment rows.
"""

from __future__ import annotations

import bisect
import re
from dataclasses import dataclass, fields
from typing import Any

import _markup
from testkit import rules
from testkit.queryrow import _Columns
from velm_markup.annotate import COLUMNS
from velm_markup.reads import EXTRA_COLUMNS, READS_COLUMNS

_C = {c: i for i, c in enumerate(READS_COLUMNS)}

_CIGAR_HEAD = re.compile(r"(\d+S)?(\d+N)?(.*)")


def _int(text: str) -> int | None:
    return int(text) if text else None


def _gap_cuts(taln: str, tstart: int, v_end: int, imgt: _Imgt) -> list[tuple[int, str]]:
    """Where the V's IMGT gaps go in the alignment's rows: before the columns of the germline
    positions that follow them (positions from tstart, counted on taln's residues). IMGT
    gaps number the V: only a gap before a V base of the scaffold (1-based position at
    most v_end) is written, never one in the D region or the J."""
    inside = bisect.bisect_left(imgt.positions, v_end)  # gaps before 0-based v_end - 1 or less
    positions, dots = imgt.positions[:inside], imgt.dots[:inside]
    first = bisect.bisect_right(positions, tstart - 1)  # the first after taln's first residue
    cuts = []
    if "-" not in taln:  # the k-th residue is at column k
        for i in range(first, len(positions)):
            col = positions[i] - (tstart - 1)
            if col >= len(taln):
                break
            cuts.append((col, dots[i]))
        return cuts
    columns = _Columns(taln)
    for i in range(first, len(positions)):
        col = columns.of(positions[i] - (tstart - 1))
        if col < 0:
            break
        cuts.append((col, dots[i]))
    return cuts


def _cut(text: str, cuts: list[tuple[int, str]]) -> str:
    """The row with each cut's dots inserted before its column."""
    out, last = [], 0
    for col, dots in cuts:
        out.append(text[last:col])
        out.append(dots)
        last = col
    out.append(text[last:])
    return "".join(out)


def _gapped_start(gapped: str, tstart: int) -> int:
    """Gapped positions before the ungapped position tstart (1-based, at least 1)."""
    imgt = _imgt(gapped)
    return tstart - 1 + imgt.before[min(tstart, len(imgt.index))]


def _shift_mutations(text: str, offset: int) -> str:
    """Substitutions such as A11G with their positions moved by offset."""
    return ",".join(f"{m[0]}{int(m[1:-1]) + offset}{m[-1]}" for m in text.split(",") if len(m) >= 3)


# Per segment: the columns of its CIGAR, germline start and end, and substitutions.
_SEGMENT_COLUMNS = {
    seg: tuple(_C[f"{seg}_{k}"] for k in ("cigar", "germline_start", "germline_end", "mutations"))
    for seg in ("v", "j")
}


def _shift_segment(fields: list[str], segment: str, offset: int) -> None:
    """A segment's CIGAR skip, germline positions and substitutions moved by offset."""
    at_cigar, at_start, at_end, at_mutations = _SEGMENT_COLUMNS[segment]
    cigar = fields[at_cigar]
    if not offset or not cigar:
        return
    m = _CIGAR_HEAD.match(cigar)
    assert m is not None
    clip, skip, rest = m.groups()
    skip_n = (int(skip[:-1]) if skip else 0) + offset
    fields[at_cigar] = f"{clip or ''}{f'{skip_n}N' if skip_n else ''}{rest}"
    for col in (at_start, at_end):
        if fields[col]:
            fields[col] = str(int(fields[col]) + offset)
    if fields[at_mutations]:
        fields[at_mutations] = _shift_mutations(fields[at_mutations], offset)


def _d_germline(
    fields: list[str], d_alleles: dict[str, str], v_end: int, taln: str, tstart: int
) -> None:
    """The called D's germline bases in germline_alignment, in place of the D region's N:
    the D region's columns start after the V's last residue and hold no gap before the
    read's bases end."""
    c = _C
    d = d_alleles.get(fields[c["d_call"]].split(",")[0])
    v_end_q = _int(fields[c["v_sequence_end"]])
    ds = _int(fields[c["d_sequence_start"]])
    dgs = _int(fields[c["d_germline_start"]])
    dge = _int(fields[c["d_germline_end"]])
    if d is None or v_end_q is None or ds is None or dgs is None or dge is None:
        return
    col = _Columns(taln).of(v_end - tstart)  # the V's last residue
    at = col + 1 + ds - (v_end_q + 1)
    germ = fields[c["germline_alignment"]]
    bases = d[dgs - 1 : dge]
    if at >= 0 and at + len(bases) <= len(germ) and germ[at : at + len(bases)].strip("N") == "":
        fields[c["germline_alignment"]] = germ[:at] + bases + germ[at + len(bases) :]


@dataclass(frozen=True)
class _Imgt:
    """A V's IMGT gaps, by ungapped position."""

    index: list[int]  # for each ungapped position, the number of gap dots right before it
    positions: list[int]  # 0-based ungapped positions with dots before them, ascending
    dots: list[str]  # the dots before each of those
    before: list[int]  # dots before the first k ungapped positions, k = 0 .. len(index)


_IMGT_CACHE: dict[str, _Imgt] = {}
_RESIDUE = re.compile(r"\.*[^.]")  # a residue and the gap dots right before it


def _imgt(gapped: str) -> _Imgt:
    imgt = _IMGT_CACHE.get(gapped)
    if imgt is None:
        index = [len(m) - 1 for m in _RESIDUE.findall(gapped)]  # trailing dots: no residue
        positions = [p for p, n in enumerate(index) if n]
        before = [0]
        for n in index:
            before.append(before[-1] + n)
        imgt = _IMGT_CACHE[gapped] = _Imgt(
            index, positions, ["." * index[p] for p in positions], before
        )
    return imgt


def complete(
    fields: list[str],
    cx: Context,
    d_alleles: dict[str, str],
) -> None:
    """The fields the annotate job cannot know, set in a row of READS_COLUMNS."""
    c = _C
    # The scaffold's J starts at the J's first aligned base, its V after v_pad N bases:
    # the skips and the germline positions count from each allele's first base.
    _shift_segment(fields, "j", cx.j_offset)
    _shift_segment(fields, "v", -cx.v_pad)
    taln, tstart = cx.taln, cx.tstart
    seq = rules.reverse_strand(cx.sequence) if cx.rev_comp else cx.sequence
    # D: the row lists every group of the locus with the best score (d_ties)
    if fields[c["d_call"]]:
        _d_germline(fields, d_alleles, cx.v_end, taln, tstart)
    v_end = _int(fields[c["v_sequence_end"]])
    j_start = _int(fields[c["j_sequence_start"]])
    if v_end is not None and j_start is not None:
        d_start = _int(fields[c["d_sequence_start"]])
        d_end = _int(fields[c["d_sequence_end"]])
        if d_start is not None and d_end is not None:
            np1, np2 = seq[v_end : d_start - 1], seq[d_end : j_start - 1]
            fields[c["np2"]], fields[c["np2_length"]] = np2, str(len(np2))
        else:
            np1 = seq[v_end : j_start - 1]
        fields[c["np1"]], fields[c["np1_length"]] = np1, str(len(np1))
    cdr3_end, j_end = _int(fields[c["cdr3_end"]]), _int(fields[c["j_sequence_end"]])
    if not fields[c["fwr4"]] and cdr3_end is not None and j_end is not None:
        # FWR4 runs from the W/F codon to the J's last aligned base when the read's J
        # alignment stops short of the allele's end.
        start = cdr3_end + 1
        if start <= j_end:
            nt = seq[start - 1 : j_end]
            fields[c["fwr4"]], fields[c["fwr4_aa"]] = nt, _markup.translate(nt)
            fields[c["fwr4_start"]], fields[c["fwr4_end"]] = str(start), str(j_end)
    # CDR3 is the junction less its two anchor codons: it ends where FWR4 starts, also
    # when the read holds a base there that the germline does not.
    cdr3_start, cdr3_end = _int(fields[c["cdr3_start"]]), _int(fields[c["cdr3_end"]])
    fwr4_start = _int(fields[c["fwr4_start"]])
    if (
        cdr3_start is not None
        and cdr3_end is not None
        and fwr4_start is not None
        and fwr4_start > cdr3_end + 1
    ):
        nt = seq[cdr3_start - 1 : fwr4_start - 1]
        fields[c["cdr3"]], fields[c["cdr3_aa"]] = nt, _markup.translate(nt)
        fields[c["cdr3_end"]] = str(fwr4_start - 1)
    gapped = cx.gapped
    if gapped is not None and fields[c["germline_alignment"]]:
        cuts = _gap_cuts(taln, tstart, cx.v_end, _imgt(gapped))
        fields[c["sequence_alignment"]] = _cut(fields[c["sequence_alignment"]], cuts)
        fields[c["germline_alignment"]] = _cut(fields[c["germline_alignment"]], cuts)
        # IMGT-gapped rows start at the V's first gapped position: germline the read does
        # not reach is padded with '.' in the read's row, as IMGT-style files do.
        lead = _gapped_start(gapped, tstart)
        if lead:
            fields[c["sequence_alignment"]] = "." * lead + fields[c["sequence_alignment"]]
            fields[c["germline_alignment"]] = gapped[:lead] + fields[c["germline_alignment"]]
        _changeo_rows(fields)


def _changeo_rows(fields: list[str]) -> None:
    """Gapped rows in Change-O's convention (its CreateGermlines.py documents it): the
    germline it rebuilds is the gapped V from position 1 to v_germline_end, np1 N, the
    D's germline bases, np2 N and the J's germline bases, and must be as long as
    sequence_alignment. So the V's columns run from the first gapped position to its last
    base with the read's insertions dropped, then come the read's bases between V and J,
    then the J's columns without insertions; nothing past the J."""
    c = _C
    v_first, v_last = _int(fields[c["v_sequence_start"]]), _int(fields[c["v_sequence_end"]])
    j_first, j_last = _int(fields[c["j_sequence_start"]]), _int(fields[c["j_sequence_end"]])
    if v_first is None or v_last is None or j_first is None or j_last is None:
        return
    if v_last >= j_first:
        return
    qrow, grow = fields[c["sequence_alignment"]], fields[c["germline_alignment"]]
    # the column of each read base, the first at v_first
    column = {
        v_first + k: col for k, col in enumerate(i for i, q in enumerate(qrow) if q not in "-.")
    }
    v_cut, j_cut, j_stop = column[v_last] + 1, column[j_first], column[j_last] + 1
    v = [(q, g) for q, g in zip(qrow[:v_cut], grow[:v_cut], strict=True) if g != "-"]
    mid = [(q, g) for q, g in zip(qrow[v_cut:j_cut], grow[v_cut:j_cut], strict=True) if q != "-"]
    j = [(q, g) for q, g in zip(qrow[j_cut:j_stop], grow[j_cut:j_stop], strict=True) if g != "-"]
    kept = v + mid + j
    fields[c["sequence_alignment"]] = "".join(q for q, _ in kept)
    fields[c["germline_alignment"]] = "".join(g for _, g in kept)
    fields[c["v_germline_start"]], fields[c["v_germline_end"]] = "1", str(len(v))


@dataclass(frozen=True)
class Context:
    """What completing one row needs to know of its read and its scaffold."""

    sequence: str  # the read as given
    rev_comp: bool  # aligned reverse-complemented
    tstart: int  # the query row's first scaffold position, 1-based
    taln: str  # the query row's scaffold side
    j_offset: int  # germline bases of the J before the scaffold's J
    v_pad: int  # N bases before the V on the scaffold
    v_end: int  # the V's last germline base on the scaffold
    gapped: str | None  # the V's IMGT-gapped sequence


@dataclass
class RowFailure:
    index: int
    message: str


@dataclass
class Completed:
    rows: list[str | None]
    failures: list[RowFailure]


class RowCompleter:
    """The native RowCompleter's interface, on the rows of READS_COLUMNS."""

    def __init__(self, *, columns: list[str], filled: list[str], d_alleles: dict[str, str]) -> None:
        assert list(columns) == READS_COLUMNS and list(filled) == list(EXTRA_COLUMNS)
        self.d_alleles = d_alleles

    def complete(self, text: str, **values: list[Any]) -> Completed:
        rows = text.split("\n")[:-1] if text else []
        names = [f.name for f in fields(Context)]
        per_row = [dict(zip(values, v, strict=True)) for v in zip(*values.values(), strict=True)]
        assert len(rows) == len(per_row)
        out = Completed([], [])
        for i, (row, given) in enumerate(zip(rows, per_row, strict=True)):
            cx = Context(**{n: given[n + "s" if n + "s" in given else n] for n in names})
            try:
                out.rows.append(complete_row(row, cx, self.d_alleles))
            except (ValueError, IndexError) as exc:
                out.rows.append(None)
                out.failures.append(RowFailure(i, str(exc)))
        return out


def complete_row(row: str, cx: Context, d_alleles: dict[str, str]) -> str:
    """The annotate row of a read (COLUMNS, the scores, then passed-through fields)
    completed into READS_COLUMNS (then the passed-through fields)."""
    out = row.split("\t")
    n = len(COLUMNS)
    fields = out[:n] + out[n : n + 2] + [""] * len(EXTRA_COLUMNS) + out[n + 2 :]
    complete(fields, cx, d_alleles)
    return "\t".join(fields)

"""The columns a finished AIRR row determines, each as the AIRR schema (or Change-O, for
the D mask) defines it; `derive(row)` gives them all, as text ('' where the row cannot).

The alignment's columns are cut into segments by the query positions the row gives: a
column belongs to V while it holds a query letter up to `v_sequence_end` (and the
spacers and gaps among them), to D from `d_sequence_start` to `d_sequence_end`, to J from
`j_sequence_start` to `j_sequence_end`. Translations are in the V's frame: IMGT position
1 is a codon's first base, so the alignment's frame is set by `v_germline_start`; a
codon of IMGT spacers is `.`, one with a gap or an N is `X`.
"""

from __future__ import annotations

from bisect import bisect_left, bisect_right
from collections.abc import Mapping
from itertools import accumulate

from ..columns import DERIVE_COLUMNS
from .mutations import _CODE, observed

NAMES = DERIVE_COLUMNS
GAPS = ".-"
_COMP = str.maketrans("ACGTNacgtn", "TGCANtgcan")


def _int(row: Mapping[str, str], name: str) -> int | None:
    text = (row.get(name) or "").strip()
    return int(text) if text.lstrip("-").isdigit() else None


_AMINO = {**_CODE, "...": "."}


def translate(aligned: str, phase: int) -> str:
    """Codons from column `phase` on: spacers `.`, gaps or Ns `X`, else the amino acid."""
    up = aligned.upper()
    return "".join([_AMINO.get(up[at : at + 3], "X") for at in range(phase, len(up) - 2, 3)])


def columns_of(sequence_alignment: str, row: Mapping[str, str]) -> list[int]:
    """The query position (1-based, in the row's coordinates) of each alignment column's
    letter; a spacer or gap takes the position of the letter before it."""
    start = _int(row, "v_sequence_start") or 1
    lead = len(sequence_alignment) - len(sequence_alignment.lstrip("."))
    letters = (c not in GAPS for c in sequence_alignment[lead:])
    return [start - 1] * lead + list(accumulate(letters, initial=start - 1))[1:]


def _span(positions: list[int], lo: int | None, hi: int | None) -> tuple[int, int] | None:
    if lo is None or hi is None or hi < lo:
        return None
    a, b = bisect_left(positions, lo), bisect_right(positions, hi)  # positions never fall
    return (a, b) if a < b else None


def imgt_start(row: Mapping[str, str]) -> bool:
    """Column 0 is IMGT position 1: a row padded with leading `.` (whether its
    v_germline_start counts from the padding or from its first letter), or one whose V
    alignment starts at the V's first base."""
    seq = row.get("sequence_alignment") or ""
    return seq.startswith(".") or (_int(row, "v_germline_start") or 1) == 1


def frame(row: Mapping[str, str]) -> int:
    """The alignment column where its first whole codon of the V's frame begins."""
    if imgt_start(row):
        return 0
    start = _int(row, "v_germline_start") or 1
    return (3 - (start - 1) % 3) % 3


def segments(row: Mapping[str, str]) -> dict[str, tuple[int, int]]:
    """The alignment columns [a, b) of each segment the row places."""
    seq = row.get("sequence_alignment") or ""
    positions = columns_of(seq, row)
    out = {}
    for s in "vdj":
        hi = _int(row, f"{s}_sequence_end")
        got = _span(positions, _int(row, f"{s}_sequence_start"), hi)
        if got is not None:
            a, b = got
            if s == "v":  # the V's spacers and gaps after its last letter are the V's
                a = 0
                while b < len(seq) and seq[b] in GAPS and positions[b] == hi:
                    b += 1
            out[s] = (a, b)
    return out


def _letters(text: str) -> int:
    return len(text) - text.count(".") - text.count("-")


def _alignments(row: Mapping[str, str], out: dict[str, str]) -> dict[str, tuple[int, int]]:
    seq, germ = row.get("sequence_alignment") or "", row.get("germline_alignment") or ""
    if not seq or len(seq) != len(germ):
        return {}
    phase = frame(row)
    out["sequence_alignment_aa"] = translate(seq, phase)
    out["germline_alignment_aa"] = translate(germ, phase)
    segs = segments(row)
    for s, (a, b) in segs.items():
        for what, text in (("sequence", seq[a:b]), ("germline", germ[a:b])):
            out[f"{s}_{what}_alignment"] = text
            out[f"{s}_{what}_alignment_aa"] = translate(text, (phase - a) % 3)
    if "v" in segs:
        v = segs["v"]
        lead = len(seq) - len(seq.lstrip("."))  # padding for germline bases before the read
        shift = _letters(seq[lead : v[1]]) - _letters(germ[lead : v[1]])
        out["v_frameshift"] = "T" if shift % 3 else "F"
        if "j" in segs:
            out["germline_alignment_d_mask"] = d_mask(row, germ, v[1], segs["j"])
    return segs


def _between(row: Mapping[str, str]) -> int | None:
    """Change-O's count of the columns between V and J: np1, the D's germline bases, np2."""
    np1, np2 = _int(row, "np1_length"), _int(row, "np2_length")
    d0, d1 = _int(row, "d_germline_start"), _int(row, "d_germline_end")
    if np1 is None or (np2 is None and d0 is not None):
        return None
    return np1 + (np2 or 0) + (d1 - d0 + 1 if d0 is not None and d1 is not None else 0)


def d_mask(row: Mapping[str, str], germline: str, v_end: int, j: tuple[int, int]) -> str:
    """Change-O's D mask: the columns between the V's and the J's all N.

    As CreateGermlines builds it: the J is the j_germline_end - j_germline_start + 1
    columns that end the alignment (or end where the J's query positions end, when a C
    follows it), and before it np1_length + the D's germline length + np2_length columns
    are masked. A row without those lengths is cut where its query positions leave V and
    reach J.
    """
    between, j0, j1 = _between(row), _int(row, "j_germline_start"), _int(row, "j_germline_end")
    j_start = j[0]
    if between is not None and j0 is not None and j1 is not None:
        j_end = j[1] if _int(row, "c_sequence_start") is not None else len(germline)
        j_start = j_end - (j1 - j0 + 1)
        v_end = j_start - between
        if v_end < 0 or j_start < v_end:
            return ""
    return germline[:v_end] + "N" * max(0, j_start - v_end) + germline[max(v_end, j_start) :]


def _oriented(row: Mapping[str, str]) -> str:
    seq = row.get("sequence") or ""
    if (row.get("rev_comp") or "").strip() in ("T", "TRUE", "True", "true"):
        return seq.translate(_COMP)[::-1]
    return seq


def cdr3_parts(row: Mapping[str, str]) -> dict[str, str]:
    """The CDR3's bases from the V, N1 (V to D, or V to J), D, N2 and J, by position."""
    c0, c1 = _int(row, "cdr3_start"), _int(row, "cdr3_end")
    v_end, j_start = _int(row, "v_sequence_end"), _int(row, "j_sequence_start")
    if c0 is None or c1 is None or v_end is None or j_start is None:
        return {}
    d0, d1 = _int(row, "d_sequence_start"), _int(row, "d_sequence_end")
    seq = _oriented(row)
    has_d = d0 is not None and d1 is not None

    def cut(lo: int, hi: int) -> str:
        lo, hi = max(lo, c0), min(hi, c1)
        return seq[lo - 1 : hi] if hi >= lo else ""

    parts = {"cdr3_v": cut(c0, v_end), "cdr3_j": cut(j_start, c1)}
    if has_d:
        assert d0 is not None and d1 is not None
        parts.update(
            cdr3_np1=cut(v_end + 1, d0 - 1), cdr3_d=cut(d0, d1), cdr3_np2=cut(d1 + 1, j_start - 1)
        )
    else:
        parts["cdr3_np1"] = cut(v_end + 1, j_start - 1)
    return parts


def _mutations(row: Mapping[str, str], out: dict[str, str]) -> None:
    seq = row.get("sequence_alignment") or ""
    germ = out["germline_alignment_d_mask"] or row.get("germline_alignment") or ""
    if not seq or len(seq) != len(germ) or not imgt_start(row):
        return
    c = observed(seq, germ)
    out["v_replacement_count"], out["v_silent_count"] = str(c.v_replacement), str(c.v_silent)
    out["v_mutation_count"] = str(c.v_replacement + c.v_silent)
    out["v_aa_substitution_count"] = str(c.aa_substitutions)
    for region in c.replacement:
        out[f"{region}_replacement_count"] = str(c.replacement[region])
        out[f"{region}_silent_count"] = str(c.silent[region])


def derive(row: Mapping[str, str]) -> dict[str, str]:
    """Every column of NAMES for one row, as text; '' where the row does not determine it."""
    out = dict.fromkeys(NAMES, "")
    _alignments(row, out)
    junction_aa, junction = row.get("junction_aa") or "", row.get("junction") or ""
    if junction_aa or junction:
        out["junction_aa_length"] = str(len(junction_aa) if junction_aa else len(junction) // 3)
    out.update(cdr3_parts(row))
    _mutations(row, out)
    return out

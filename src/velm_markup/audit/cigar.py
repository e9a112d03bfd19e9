"""A CIGAR as the audit compares it: its clips and skips apart from its body."""

from __future__ import annotations

import re

from .. import _rows

# A CIGAR cut into its parts: leading clip and germline skip, body, trailing clip and skip;
# the body kept as text with `=`/`X` runs merged into `M`, so two bodies compare as strings
# (`12M1D40M`). Read natively: it is what the audit reads most of a row.
Cigar = _rows.Cigar


def _trail(text: str, after: int) -> str:
    """The trailing S and N operations of a CIGAR, none of them before `after` (the head):
    matched on the reversed text, which costs a fifth of a search for `...$`."""
    if not text or text[-1] not in "SN":
        return ""
    m = _TAIL_REVERSED.match(text[::-1])
    start = len(text) - m.end() if m else len(text)
    return text[start:] if start >= after else ""


_CIGAR_HEAD = re.compile(r"(?:\d+[SN])+")
_TAIL_REVERSED = re.compile(r"(?:[SN]\d+)+")
NUMBER = re.compile(r"\d+")
SWAP = str.maketrans("ID", "DI")
_CONSERVED_JUNCTION = re.compile(r"C[^*]*[WF]")


def parse_cigar(text: str) -> Cigar | None:
    """The CIGAR's parts; None for a text that is not one (ASCII digits and operations)."""
    return _rows.read_cigar(text) if text.isascii() else None


_RUN = re.compile(r"(.)\1*")


def in_style_of(derived: str, file: Cigar, qaln: str, taln: str) -> str:
    """The derived CIGAR written the way the file writes its own: `=`/`X` runs where the file
    uses them (from the columns `qaln`/`taln` it was derived from), the trailing soft clip
    left out where the file leaves it out."""
    mine = Cigar(derived)
    text = derived
    if file.eq_x:
        ops = []
        for q, g in zip(qaln, taln, strict=True):
            if q == "-":
                if g != "-":
                    ops.append("D")
            elif g == "-":
                ops.append("I")
            else:
                ops.append("=" if q.upper() == g.upper() else "X")
        body = "".join(f"{len(m.group())}{m.group(1)}" for m in _RUN.finditer("".join(ops)))
        head = _CIGAR_HEAD.match(derived)
        lead = head.group() if head else ""
        text = lead + body + _trail(derived, len(lead))
        if Cigar(text).body != mine.body:  # never write what the columns do not give
            text = derived
    if file.trail_s is None and mine.trail_s is not None:
        text = text[: len(text) - len(f"{mine.trail_s}S")] if text.endswith("S") else text
    return text

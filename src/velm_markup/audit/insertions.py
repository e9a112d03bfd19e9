"""Rows that leave out the query's insertions, with the letters put back where the CIGARs
say they stand.

IMGT-gapped rows in Change-O's convention (its IgBLAST reader writes them so, and so does
`annotate` for a gapped V) keep the germline's columns and leave out each query letter a
segment's CIGAR counts as an insertion; AIRR allows it. Such rows are no stretch of
`sequence` as they stand. Their letters are put back, each before the column of the next
query letter, from the CIGARs' query positions; the rows are read when that gives
`sequence`'s stretch exactly, so a CIGAR whose insertion stands elsewhere than the letters
the rows lack does not fit, and rows that drop other letters stay unreadable.
"""

from __future__ import annotations

import re

from ..alignment import Rows
from .cigar import Cigar

_OP = re.compile(r"(\d+)([MIDNSHP=X])")


def inserted_positions(start: int, cigar: Cigar) -> list[int]:
    """`sequence` positions (1-based) of the letters a segment's CIGAR, whose first query
    letter is at `start`, counts as inserted."""
    out: list[int] = []
    at = start
    for count, op in _OP.findall(cigar.body):
        n = int(count)
        if op == "I":
            out.extend(range(at, at + n))
        if op in "MI=X":
            at += n
    return out


def with_insertions(rows: Rows, seq: str, first: int, inserted: set[int]) -> Rows | None:
    """The rows with every letter of `inserted` they lack put back, when the rows' first
    query letter is `sequence` position `first`; None unless a letter was put back and the
    rows then spell `sequence` from `first` on."""
    q, t, g = [], [], []
    pos = first  # the `sequence` position of the next query letter
    added = 0
    for qc, tc, gc in zip(rows.qaln, rows.taln, rows.gapped, strict=True):
        if qc != "-":
            # a letter the CIGAR inserts here, but the rows hold a germline letter against
            # the next query letter: the rows left the inserted one out
            while pos in inserted and tc != "-" and pos <= len(seq):
                q.append(seq[pos - 1])
                t.append("-")
                g.append("-")
                pos += 1
                added += 1
            pos += 1
        q.append(qc)
        t.append(tc)
        g.append(gc)
    qaln = "".join(q)
    residues = qaln.replace("-", "")
    if not added or seq[first - 1 : first - 1 + len(residues)].upper() != residues.upper():
        return None
    return Rows(
        qaln=qaln,
        taln="".join(t),
        gapped="".join(g),
        lead_germline=rows.lead_germline,
        lead_gapped=rows.lead_gapped,
        residues=residues,
    )

"""A segment the rows cannot settle, checked by re-aligning its query against its germline.

Rows that leave out query letters (IMGT-gapped rows drop insertions) place nothing on
`sequence`, yet their germline row is whole. The V's query letters are `sequence` between
the V's coordinates, its germline letters the germline row's from the V's germline start:
the file's CIGAR, laid over both, must align them. A CIGAR whose insertions and deletions
balance, but stand where the other belongs (`1I...1D` for `1D...1I`), leaves the letters
between them misaligned; swapping them aligns them. A swap the coordinates alone show
(`6D` where they need six more query letters) is settled only when the swapped CIGAR lays
the letters with exactly the identical letters the file's `=` runs count. A gapless walk is
enough to tell the two apart, so no gapped aligner is called.
"""

from __future__ import annotations

import re
from operator import eq

from ..alignment import Rows
from .cigar import SWAP, Cigar
from .state import RowState

_OP = re.compile(r"(\d+)([MIDNSHP=X])")
# The swapped CIGAR must align this many more letters than the file's before it is blamed.
MIN_GAIN = 3


def replay(body: str, query: str, germline: str) -> int | None:
    """Identical letters when `body` (M/I/D) aligns `query` to `germline` from their starts;
    None when it runs past either."""
    qi = gi = same = 0
    for count, op in _OP.findall(body):
        n = int(count)
        if op == "M":
            if qi + n > len(query) or gi + n > len(germline):
                return None
            same += sum(map(eq, query[qi : qi + n], germline[gi : gi + n]))
            qi, gi = qi + n, gi + n
        elif op == "I":
            qi += n
        elif op == "D":
            gi += n
    return same if qi <= len(query) and gi <= len(germline) else None


class Realign(RowState):
    """The V CIGAR of rows that drop query letters, re-aligned over its own letters."""

    def _realign_v(self, rows: Rows, v_origin: int | None) -> None:
        cig = self.file_cigars.get("v")
        start, end = self.coords["v_sequence_start"], self.coords["v_sequence_end"]
        if cig is None or v_origin is None or start is None or end is None or start < 1:
            return
        balanced = "I" in cig.body and "D" in cig.body
        if not balanced and ("v_cigar" not in self.unsettled or cig.matches is None):
            return  # a swap only the coordinates show needs the letters to confirm it
        query = self.seq[start - 1 : end].upper()
        germline = rows.taln.replace("-", "").upper()
        # The germline row's first letter is gene position v_origin + lead_germline.
        skip = cig.lead_n + cig.lead_d - (v_origin + rows.lead_germline - 1)
        if skip < 0 or len(query) != end - start + 1:
            return
        germline = germline[skip:]
        swapped_body = cig.body.translate(SWAP)
        mine = replay(swapped_body, query, germline)
        if not balanced:
            # The swap the coordinates show, confirmed when it lays the letters as the
            # file's own `=`/`X` counts say, and the file's CIGAR does not.
            if mine != cig.matches or replay(cig.body, query, germline) == cig.matches:
                return
        elif mine is None:
            return
        else:
            theirs = replay(cig.body, query, germline)
            if theirs is None or mine < theirs + MIN_GAIN:
                return
        text = self.get("v_cigar")
        fixed = text.translate(SWAP)
        if not balanced or Cigar(fixed).query_letters() == cig.query_letters():
            self.derived["v_cigar"] = fixed
            self.unsettled.discard("v_cigar")  # the letters settle it
            self.contradict("v_cigar", "cigar_indel_swapped", fixed)

"""IMGT regions carried onto the query, the junction's place and the frame calls."""

from __future__ import annotations

import re

import _markup

from ..alignment import Rows
from .fields import (
    IMGT_V_REGIONS,
    JUNCTION_IMGT_START,
    MAX_POSITION,
    NOTHING_TO_DERIVE,
    TOOL_DEPENDENT,
)
from .state import RowState

_CONSERVED_JUNCTION = re.compile(r"C[^*]*[WF]")
_J_MOTIF = re.compile(r"[WF]G(?:.G|.?$)")  # the J's Trp/Phe, Gly-X-Gly (the rows may end in it)
FRAME_FIELDS = ("vj_in_frame", "stop_codon", "productive")


def _has_indel(rows: Rows) -> bool:
    """Whether a query letter is missing against the germline, or faces no germline letter."""
    # Columns gapped in both rows (IMGT spacers) add no operation to a CIGAR.
    whole = _markup.segment_cigars(rows.qaln, rows.taln, 1, 1, 0, MAX_POSITION, 0, 0)
    ops = whole.get("v_cigar", "")
    return "I" in ops or "D" in ops


def _stop_outside(seq: str, frame: int, first: int, qlast: int) -> bool:
    """Whether a stop codon of the frame lies outside the aligned codons (those from 0-based
    `first` ending by 1-based `qlast`), wholly or in part."""
    inside = range((first - frame) // 3, max(0, (qlast - frame) // 3))
    aa = _markup.translate(seq, frame)
    return any(a == "*" and k not in inside for k, a in enumerate(aa))


def _j_anchor(rows: Rows, k: int, qstart: int) -> int | None:
    """`sequence` position of the query letter on the first base of the J's conserved Trp/Phe
    codon (the J motif W/F-G-X-G in the germline row from query letter k, the J's first), or
    None."""
    col = rows.column(k)
    cols = [c for c in range(col, len(rows.taln)) if rows.taln[c] != "-"]
    letters = "".join(rows.taln[c] for c in cols)
    best = None
    for frame in range(3):
        m = _J_MOTIF.search(_markup.translate(letters, frame=frame))
        if m is not None:
            at = frame + 3 * m.start()
            if best is None or at < best:
                best = at
    if best is None or rows.qaln[cols[best]] == "-":
        return None
    c = cols[best]
    return qstart + c - rows.qaln.count("-", 0, c)


class RegionChecks(RowState):
    """The IMGT regions and the frame calls."""

    def _regions(
        self, rows: Rows, seq: str, qstart: int, qlast: int, v_origin: int | None, junction: str
    ) -> None:
        """IMGT regions carried onto the query through the gapped germline row; CDR3, FWR4 and
        the frame fields from the junction found at IMGT position 310."""
        if v_origin != 1 or "." not in rows.gapped:
            return  # the germline row is not in IMGT numbering from position 1
        t0 = 1 + rows.lead_gapped
        t_last = t0 + len(rows.gapped) - rows.gapped.count("-") - 1
        starts = [r[1] for r in IMGT_V_REGIONS] + [JUNCTION_IMGT_START]
        ends = [r[2] for r in IMGT_V_REGIONS] + [JUNCTION_IMGT_START + 2]
        placed = _markup.transfer_regions(rows.qaln, rows.gapped, qstart, t0, starts, ends)
        for (name, lo, hi), (q1, q2) in zip(IMGT_V_REGIONS, placed[:-1], strict=True):
            if q1 > 0 and lo >= t0 and hi <= t_last:
                self._region(name, seq, q1, q2)
        j1 = placed[-1][0]
        at_310 = seq[j1 - 1 : j1 - 1 + len(junction)] if j1 > 0 else ""
        if not junction or at_310.upper() != junction.upper():
            return
        j_end = j1 + len(junction) - 1
        if j_end > qlast:
            return
        self._frame(rows, seq, qstart, qlast, j1, j_end, junction)

    def _frame(
        self, rows: Rows, seq: str, qstart: int, qlast: int, j1: int, j_end: int, junction: str
    ) -> None:
        """Frame calls from the V's frame (the junction's first codon, IMGT 104) and the J's
        codon phase (its conserved Trp/Phe codon, found in the germline row); the junction
        must end on that codon, a check of its own."""
        j_start = self.coords["j_sequence_start"]
        anchor = None
        if j_start is not None and j1 < j_start <= qlast:
            # Only the J's own germline letters: a D or N stretch can spell the motif too.
            anchor = _j_anchor(rows, j_start - qstart, qstart)
        if anchor is None:
            # Without the J's codon the frame rests on the junction's length alone, which is
            # the junction's claim, not the alignment's.
            for field in FRAME_FIELDS:
                self.cannot(field, NOTHING_TO_DERIVE)
            self._cdr3_fwr4(seq, j1, j_end, qlast, False)
            return
        if anchor + 2 != j_end and (anchor + 2 - j1 + 1) >= 6:
            self.contradict("junction", "junction_end", seq[j1 - 1 : anchor + 2])
        elif anchor + 2 == j_end:
            self.agree("junction")
        in_frame = (anchor - j1) % 3 == 0
        if _has_indel(rows):
            # Tools judge frame and stops on indel-corrected rows, each its own way:
            # only rows without an indel give one answer.
            for field in FRAME_FIELDS:
                self.cannot(field, TOOL_DEPENDENT)
            self._cdr3_fwr4(seq, j1, anchor + 2, qlast, in_frame)
            return
        frame = (j1 - 1) % 3
        first = qstart - 1
        first += (frame - first) % 3
        stop = "*" in _markup.translate(seq[first:qlast])
        self._compare_bool("vj_in_frame", in_frame)
        self._compare_bool("stop_codon", stop)
        if not in_frame or stop:
            self._compare_bool("productive", False)
        elif _stop_outside(seq, frame, first, qlast):
            # A stop in codons the alignment leaves out: V(D)J bases to some tools.
            self.cannot("productive", TOOL_DEPENDENT)
        elif _CONSERVED_JUNCTION.fullmatch(_markup.translate(seq[j1 - 1 : anchor + 2])):
            # Some tools also want the junction's conserved Cys and Trp/Phe: with them
            # there, every tool calls the row productive.
            self._compare_bool("productive", True)
        self._cdr3_fwr4(seq, j1, anchor + 2, qlast, in_frame)

    def _cdr3_fwr4(self, seq: str, j1: int, j_end: int, qlast: int, in_frame: bool) -> None:
        """CDR3 is the junction without its anchor codons; FWR4 runs from the J anchor on."""
        if j_end - j1 + 1 < 6:
            return
        self._region("cdr3", seq, j1 + 3, j_end - 3)
        j_stop = self.coords["j_sequence_end"]
        last = j_stop if j_stop is not None and j_end < j_stop <= qlast else qlast
        if in_frame:
            self._region("fwr4", seq, j_end - 2, last)

    def _region(self, name: str, seq: str, q1: int, q2: int) -> None:
        self._compare_text(name, seq[q1 - 1 : q2], "region_sequence", spacers=True)
        self._compare_int(f"{name}_start", q1, "region_position")
        self._compare_int(f"{name}_end", q2, "region_position")

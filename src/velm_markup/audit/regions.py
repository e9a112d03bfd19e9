"""IMGT regions carried onto the query, the junction's place and the frame calls."""

from __future__ import annotations

import re

import _markup

from ..alignment import Rows
from .fields import IMGT_V_REGIONS, JUNCTION_IMGT_START, MAX_POSITION
from .state import RowState

_CONSERVED_JUNCTION = re.compile(r"C[^*]*[WF]")


def _has_indel(rows: Rows) -> bool:
    """Whether a query letter is missing against the germline, or faces no germline letter."""
    # Columns gapped in both rows (IMGT spacers) add no operation to a CIGAR.
    whole = _markup.segment_cigars(rows.qaln, rows.taln, 1, 1, 0, MAX_POSITION, 0, 0)
    ops = whole.get("v_cigar", "")
    return "I" in ops or "D" in ops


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
        # The junction sits on the V's codon 104: its frame is the V's, and its
        # length says whether J is in that frame.
        j_end = j1 + len(junction) - 1
        if j_end > qlast:
            return
        if _has_indel(rows):
            # Tools judge frame and stops on indel-corrected rows, each its own way:
            # only rows without an indel give one answer.
            self._cdr3_fwr4(seq, j1, j_end, qlast, len(junction) % 3 == 0)
            return
        in_frame = len(junction) % 3 == 0
        frame = (j1 - 1) % 3
        first = qstart - 1
        first += (frame - first) % 3
        stop = "*" in _markup.translate(seq[first:qlast])
        self._compare_bool("vj_in_frame", in_frame)
        self._compare_bool("stop_codon", stop)
        if not in_frame or stop:
            self._compare_bool("productive", False)
        elif _CONSERVED_JUNCTION.fullmatch(_markup.translate(junction)):
            # Some tools also want the junction's conserved Cys and Trp/Phe: with them
            # there, every tool calls the row productive.
            self._compare_bool("productive", True)
        self._cdr3_fwr4(seq, j1, j_end, qlast, in_frame)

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

"""One row's audit: every check, in order."""

from __future__ import annotations

from .. import _rows
from .coordinates import CoordinateChecks
from .fields import POSITIONS, ROWS_LENGTH_DIFFER, SEGMENTS, read_bool, read_int
from .leader import LeaderRows
from .readings import Readings


class RowAudit(Readings, CoordinateChecks, LeaderRows):
    """Everything derived and compared for one row."""

    def run(self) -> None:
        get = self.get
        sequence = get("sequence")
        rev = read_bool(get("rev_comp"))
        seq = _rows.reverse_strand(sequence) if rev is not None and rev[0] else sequence
        self.seq = seq
        self.coords = {f: read_int(get(f)) for f in POSITIONS}
        self._zero_based()
        self._positions()
        self._region_positions()
        for s in SEGMENTS:
            self._cigar_against_coordinates(s)
        # Only now: a CIGAR is never checked against coordinates read off itself.
        self._coordinates_from_cigars()
        junction = get("junction")
        self._junction(junction)
        if seq and seq.isascii():  # the module counts bytes, Python characters
            placed = self._from_alignments(seq)
            if placed is not None:
                p = placed
                self._regions(p.rows, seq, p.qstart, p.qlast, p.v_origin, junction)
            elif ("germline_alignment", ROWS_LENGTH_DIFFER) in self.unusable:
                self._from_leader(seq, junction)
        self._cigar_forms()

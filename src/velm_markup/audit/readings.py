"""How a row's coordinates are read before anything is checked: 1-based and closed as the
AIRR schema says, or 0-based and end-exclusive where the row shows it (CIGARs that span
`end - start` letters, with a start of 0 or more than one such witness); and taken from the
CIGARs where the file gives none.
"""

from __future__ import annotations

from .cigar import SWAP, parse_cigar
from .fields import REGIONS, SEGMENTS, read_int
from .state import RowState

ZERO_BASED = "zero_based_end_exclusive"


class Readings(RowState):
    """The row's coordinate reading, and the checks that need no alignment rows."""

    def _zero_based(self) -> bool:
        """Read the row's positions as 0-based and end-exclusive when it shows that reading:
        every CIGAR with coordinates spans `end - start` query letters, and the row says so
        more than once (a sequence start of 0, two such CIGARs, or a CIGAR whose leading
        clip is its start), so that one CIGAR a letter short is not taken for a reading."""
        coords, get = self.coords, self.get
        witnesses = 0
        for s in SEGMENTS:
            start, end = coords[f"{s}_sequence_start"], coords[f"{s}_sequence_end"]
            text = get(f"{s}_cigar")
            if start is None or end is None or not text:
                continue
            cig = self.file_cigars[s] = parse_cigar(text)
            if cig is None:
                continue
            if cig.query_letters() != end - start:
                return False
            witnesses += 1 + (cig.lead_s == start > 0)
        if not witnesses:
            return False
        if witnesses < 2 and not any(coords[f"{s}_sequence_start"] == 0 for s in SEGMENTS):
            return False
        for field, value in coords.items():
            if value is not None and field.endswith("_start"):
                coords[field] = value + 1
        self.zero_based = True
        return True

    def _coordinates_from_cigars(self) -> None:
        """Where the file gives no coordinates, a CIGAR's clip and query letters place its
        segment, once its letters and clips add up to `sequence`'s length."""
        n = len(self.seq)
        for s in SEGMENTS:
            field = f"{s}_cigar"
            start, end = f"{s}_sequence_start", f"{s}_sequence_end"
            if self.coords[start] is not None or self.coords[end] is not None:
                continue
            text = self.get(field)
            cig = parse_cigar(text)
            if cig is None or not n:
                continue
            letters = cig.query_letters()
            trail = cig.trail_s
            if trail is not None and cig.lead_s + letters + trail != n:
                swapped = cig.query_letters(swapped=True)
                if cig.lead_s + swapped + trail == n:
                    self.derived[field] = text.translate(SWAP)
                    self.unsettled.add(field)  # the length fits; where the indels go, not known
                    self.contradict(field, "cigar_indel_swapped", self.derived[field])
                    letters = swapped
                else:
                    self.contradict(field, "cigar_query_length")
                    continue
            if cig.lead_s + letters > n:
                continue
            if letters:
                self.coords[start], self.coords[end] = cig.lead_s + 1, cig.lead_s + letters
                if s != "v" and self.coords[f"{s}_germline_start"] is None:
                    self.coords[f"{s}_germline_start"] = cig.lead_n + 1

    def _region_positions(self) -> None:
        """Each region the file writes with its positions: its letters at those positions."""
        seq = self.seq.upper()
        for r in REGIONS:
            text = self.get(r)
            if not text:  # most files write no regions: spare them the rest
                continue
            text = text.replace(".", "").replace("-", "").upper()
            start, end = read_int(self.get(f"{r}_start")), read_int(self.get(f"{r}_end"))
            if not text or start is None or end is None:
                continue
            if self.zero_based:
                start += 1
            if seq[start - 1 : end] == text and start >= 1:
                self.agree(f"{r}_start")
                self.agree(f"{r}_end")
            elif (at := seq.find(text)) >= 0 and seq.find(text, at + 1) < 0:
                if at + 1 != start:  # the derived start in the file's own reading
                    self.contradict(f"{r}_start", "region_position", at + (not self.zero_based))
                if at + len(text) != end:
                    self.contradict(f"{r}_end", "region_position", at + len(text))

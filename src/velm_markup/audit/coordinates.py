"""Checks that need no alignment rows: positions inside `sequence`, each CIGAR against its
segment's coordinates, the junction's translation and length, how CIGARs are written."""

from __future__ import annotations

import _markup

from .cigar import SWAP, parse_cigar
from .fields import SEGMENTS
from .state import RowState


def _partial_codon(nt: str) -> str:
    """The letters a tool may write for a trailing partial codon: X or _, or the amino acid
    every completion of the two bases gives (GG -> G); empty when the codons are whole."""
    rest = nt[len(nt) - len(nt) % 3 :]
    if not rest:
        return ""
    if len(rest) == 2:
        completions = {_markup.translate(rest + b) for b in "ACGT"}
        if len(completions) == 1:
            return "X_" + completions.pop()
    return "X_"


class CoordinateChecks(RowState):
    """Checks of the file's own values against each other."""

    def _cigar_forms(self) -> None:
        """The ways of writing a CIGAR, counted for each CIGAR something was checked against."""
        for s, cig in self.file_cigars.items():
            field = f"{s}_cigar"
            if cig is None or field not in self.checked:
                continue
            if cig.eq_x:
                self.convention(field, "=/X for M")
            if cig.n_first:
                self.convention(field, "N before S")
            if cig.trail_n:
                self.convention(field, "trailing N written")
            if cig.lead_d or cig.trail_d:
                self.convention(field, "edge deletion as D")

    def _positions(self) -> None:
        """Every sequence position inside `sequence`; it is 1-based and closed."""
        n = len(self.seq)
        for s in SEGMENTS:
            for end in ("start", "end"):
                field = f"{s}_sequence_{end}"
                text = self.get(field)
                if not text:
                    continue
                value = self.coords[field]
                if value is not None and n and 1 <= value <= n:
                    if self.zero_based and end == "start":
                        self.convention(field, "0-based end-exclusive")
                    else:
                        self.agree(field)
                elif n:
                    self.contradict(field, "position_outside_sequence")

    def _cigar_against_coordinates(self, s: str) -> None:
        """The CIGAR's query span against the segment's own sequence coordinates."""
        field = f"{s}_cigar"
        text = self.get(field)
        if not text:
            return
        # parsed already where the coordinates' reading needed it
        cig = self.file_cigars[s] if s in self.file_cigars else parse_cigar(text)
        self.file_cigars[s] = cig
        if cig is None:
            self.contradict(field, "cigar_syntax")
            return
        start, end = self.coords[f"{s}_sequence_start"], self.coords[f"{s}_sequence_end"]
        if start is None or end is None:
            return
        span = end - start + 1
        letters = cig.query_letters()
        if letters != span:
            if cig.lead_s + 1 == start and cig.query_letters(swapped=True) == span:
                # The swap fits the coordinates: the file's own CIGAR, swapped, is the fix.
                swapped = text.translate(SWAP)
                self.derived[field] = swapped
                self.unsettled.add(field)  # the span fits; the rows would say where
                self.contradict(field, "cigar_indel_swapped", swapped)
            else:
                self.contradict(field, "cigar_query_length")
        elif cig.lead_s + 1 != start:
            self.contradict(field, "cigar_query_start")
        else:
            self.agree(field)
        g_start = self.coords[f"{s}_germline_start"]
        if s != "v" and g_start is not None and cig.lead_n != g_start - 1:
            # D, J and C genes carry no IMGT spacers: their numbering is the CIGAR's.
            self.contradict(field, "cigar_germline_start")
        n = len(self.seq)
        if n and letters == span and cig.lead_s + 1 == start:
            if cig.trail_s is None:
                if end < n:
                    self.convention(field, "trailing S omitted")
            elif cig.trail_s != n - end:
                self.contradict(field, "cigar_trailing_clip")

    def _junction(self, junction: str) -> None:
        if not junction:
            return
        aa = _markup.translate(junction)
        self._compare_text(
            "junction_aa", aa, "junction_aa_translation", partial=_partial_codon(junction)
        )
        self.derived["junction_length"] = len(junction)
        self._compare_int("junction_length", len(junction), "junction_length")

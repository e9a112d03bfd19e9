"""Segments read off the alignment rows: CIGARs, identities, substitutions and germline
ends, from a segment's own pair or from the columns of the whole pair."""

from __future__ import annotations

import re
from dataclasses import dataclass

import _markup

from .. import _rows
from ..alignment import Rows, read_alignment
from .cigar import NUMBER, SWAP, Cigar
from .fields import (
    GERMLINE_SPACER_IN_GENE,
    MAX_POSITION,
    ROWS_DROP_LETTERS,
    ROWS_LENGTH_DIFFER,
    ROWS_REPEAT_OVERLAP,
    ROWS_UNUSABLE,
    SEGMENTS,
    STRAND_CONTRADICTS_REV_COMP,
    TOOL_DEPENDENT,
)
from .insertions import inserted_positions, with_insertions
from .realign import Realign


def _ascii_rows(sequence_alignment: str, germline_alignment: str) -> Rows | None:
    """The pair in the module's terms, when there is one and it is ASCII (the module counts
    bytes, Python characters)."""
    if not (sequence_alignment and sequence_alignment.isascii() and germline_alignment.isascii()):
        return None
    return read_alignment(sequence_alignment, germline_alignment)


def _spacers_facing_letters(qaln: str, gapped: str) -> bool:
    """Whether a query letter faces an IMGT spacer `.` of the germline row."""
    return "." in gapped and any(g == "." and q != "-" for q, g in zip(qaln, gapped, strict=True))


def _edge_deletions_fit(rows: Rows, a: int, b: int, cig: Cigar) -> bool:
    """Whether the rows hold the deletions a CIGAR writes at its edges: query gaps facing
    germline letters right before column a and right after column b-1."""
    if not (cig.lead_d or cig.trail_d):
        return True
    q, t = rows.qaln, rows.taln
    lead = a - len(q[:a].rstrip("-"))
    trail = len(q[b:]) - len(q[b:].lstrip("-"))
    return (
        cig.lead_d <= lead
        and t[a - cig.lead_d : a].count("-") == 0
        and cig.trail_d <= trail
        and t[b : b + cig.trail_d].count("-") == 0
    )


@dataclass(frozen=True)
class Placed:
    """The whole pair placed on `sequence`: its first and last query letters' positions, and
    the germline position of its first column when the row fixes it."""

    rows: Rows
    qstart: int
    qlast: int
    v_origin: int | None


class SegmentChecks(Realign):
    """What the rows say about each segment."""

    def _from_alignments(self, seq: str) -> Placed | None:
        """Segments from their own pairs, then from the whole pair; where the whole pair lies."""
        done = self._segment_pairs(seq)
        rows = self._pair("", "sequence_alignment", "germline_alignment")
        return None if rows is None else self._from_rows(rows, seq, done)

    def _pair(self, s: str, query: str, germline: str) -> Rows | None:
        """A pair of rows in the module's terms; rows of different lengths are unusable."""
        sa, ga = self.get(query), self.get(germline)
        if sa and ga and len(sa) != len(ga):
            self.unusable_rows(germline, ROWS_LENGTH_DIFFER)
        return _ascii_rows(sa, ga)

    def _misplaced(self, rows: Rows, seq: str, query: str) -> None:
        """Name why rows are not a stretch of `sequence`: they sit on the other strand than
        `rev_comp` says, or they leave out letters (some tools drop insertions)."""
        residues = rows.residues.upper()
        if residues in seq.upper():
            return  # there, but more than once: the rows are not at fault
        sequence = self.get("sequence")
        other = sequence if sequence != seq else _rows.reverse_strand(sequence)
        if residues in other.upper():
            self.unusable_rows("rev_comp", STRAND_CONTRADICTS_REV_COMP)
        elif query == "sequence_alignment" and residues in (self._with_repeats(seq) or ("",))[0]:
            self.unusable_rows(query, ROWS_REPEAT_OVERLAP)
        else:
            self.unusable_rows(query, ROWS_DROP_LETTERS)

    def _with_repeats(self, seq: str) -> tuple[str, dict[str, tuple[int, int]]] | None:
        """`sequence` as rows that write each segment's letters whole would hold it, where
        segments overlap (the letters they share twice), with each segment's stretch in it
        and its first `sequence` position; None when no segments overlap."""
        spans = sorted(
            (start, end, s)
            for s in SEGMENTS
            if (start := self.coords[f"{s}_sequence_start"]) is not None
            and (end := self.coords[f"{s}_sequence_end"]) is not None
            and 1 <= start <= end <= len(seq)
        )
        parts, at, last, overlap = [], {}, 0, False
        size = 0
        for start, end, s in spans:
            if start <= last:
                overlap = True
            else:
                parts.append(seq[last : start - 1])  # the letters between two segments
                size += start - 1 - last
            at[s] = (size, start)
            parts.append(seq[start - 1 : end])
            size += end - start + 1
            last = max(last, end)
        return ("".join(parts).upper(), at) if overlap else None

    def _segment_pairs(self, seq: str) -> set[str]:
        """Segments whose own alignment pair (`v_sequence_alignment`, ...) the row carries."""
        done = set()
        for s in SEGMENTS:
            query = f"{s}_sequence_alignment"
            rows = self._pair(s, query, f"{s}_germline_alignment")
            start, end = self.coords[f"{s}_sequence_start"], self.coords[f"{s}_sequence_end"]
            if rows is None or start is None or end is None or start < 1:
                continue
            done.add(s)
            # The pair must spell the segment's stretch of `sequence`; a pair that leaves
            # out query letters gives no positions.
            if end - start + 1 == len(rows.residues) and seq.upper().startswith(
                rows.residues.upper(), start - 1
            ):
                self._segment(s, rows, 0, len(rows.qaln), start, self._v_origin(rows), True)
            else:
                self._misplaced(rows, seq[start - 1 :] if start <= len(seq) else "", query)
        return done

    def _compare_cigar(
        self, s: str, derived: str, mine: Cigar, n_known: bool, identical: int | None
    ) -> None:
        """The file's CIGAR against the rows' own; `identical` counts the rows' equal letters."""
        field = f"{s}_cigar"
        self.derived[field] = derived
        self.unsettled.discard(field)
        have = self.file_cigars.get(s)
        if have is None:
            return
        if have.body != mine.body:
            if have.body.translate(SWAP) == mine.body:
                self.contradict(field, "cigar_indel_swapped", derived)
            elif have.query_letters() != mine.query_letters():
                self.contradict(field, "cigar_letters", derived)
            else:
                self.contradict(field, "cigar_operations", derived)
            return
        if have.matches is not None and identical is not None and have.matches != identical:
            self.contradict(field, "cigar_match_mismatch", derived)
        elif have.lead_s != mine.lead_s:
            self.contradict(field, "cigar_query_start", derived)
        elif n_known and have.lead_n + have.lead_d != mine.lead_n + mine.lead_d:
            self.contradict(field, "cigar_germline_start", derived)
        else:
            self.agree(field)

    # -- what the rows give -------------------------------------------------------------------

    def _locate(self, rows: Rows, seq: str) -> int | None:
        """1-based position in `seq` of the rows' first query letter; None unless one stretch."""
        residues = rows.residues.upper()
        useq = seq.upper()
        starts = [
            v for s in SEGMENTS if (v := self.coords[f"{s}_sequence_start"]) is not None and v > 0
        ]
        if starts and useq.startswith(residues, min(starts) - 1):
            return min(starts)
        at = useq.find(residues)
        if at < 0 or useq.find(residues, at + 1) >= 0:
            return None
        return at + 1

    def _from_rows(self, rows: Rows, seq: str, done: set[str]) -> Placed | None:
        """Every segment the whole pair covers (unless it has a pair of its own), the regions."""
        qstart = self._locate(rows, seq)
        if qstart is None:
            restored = self._insertions_put_back(rows, seq)
            if restored is not None:
                rows, qstart = restored
        if qstart is None:
            # No position can be read off rows that are not one stretch of `sequence`.
            self._misplaced(rows, seq, "sequence_alignment")
            if ("sequence_alignment", ROWS_REPEAT_OVERLAP) in self.unusable:
                self._segments_in_repeats(rows, seq, done)
            if ("sequence_alignment", ROWS_DROP_LETTERS) in self.unusable:
                self._segments_around_drops(rows, seq, done)
                if "v_cigar" not in self.derived or "v_cigar" in self.unsettled:
                    self._realign_v(rows, self._v_origin(rows))
            return None
        qlast = qstart + len(rows.residues) - 1
        v_origin = self._v_origin(rows)
        for s in SEGMENTS:
            start, end = self.coords[f"{s}_sequence_start"], self.coords[f"{s}_sequence_end"]
            if s in done or start is None or end is None or not qstart <= start <= end <= qlast:
                continue
            a, b = rows.column(start - qstart), rows.column(end - qstart) + 1
            self._segment(s, rows, a, b, start, v_origin)
        return Placed(rows, qstart, qlast, v_origin)

    def _insertions_put_back(self, rows: Rows, seq: str) -> tuple[Rows, int] | None:
        """Rows that leave out the insertions their CIGARs count, with them put back, and
        where they then start; each segment with one agrees only up to that convention."""
        starts = {}
        for s in SEGMENTS:
            start, cig = self.coords[f"{s}_sequence_start"], self.file_cigars.get(s)
            if start is not None and start >= 1 and cig is not None:
                starts[s] = (start, inserted_positions(start, cig))
        if not starts:
            return None
        inserted = {p for _, ps in starts.values() for p in ps}
        first = min(start for start, _ in starts.values())
        restored = with_insertions(rows, seq, first, inserted)
        qstart = None if restored is None else self._locate(restored, seq)
        if restored is None or qstart is None:
            return None
        for s, (_, ps) in starts.items():
            if ps:
                self.convention(f"{s}_cigar", "insertions left out of the rows")
        return restored, qstart

    def _segments_in_repeats(self, rows: Rows, seq: str, done: set[str]) -> None:
        """Segments of rows that write each segment whole, repeating where they overlap."""
        found = self._with_repeats(seq)
        if found is None:
            return
        text, at = found
        off = text.find(rows.residues.upper())
        v_origin = self._v_origin(rows)
        for s, (k, start) in at.items():
            end = self.coords[f"{s}_sequence_end"]
            k -= off
            if s in done or end is None or k < 0 or k + end - start >= len(rows.residues):
                continue
            a, b = rows.column(k), rows.column(k + end - start) + 1
            self._segment(s, rows, a, b, start, v_origin)

    def _segments_around_drops(self, rows: Rows, seq: str, done: set[str]) -> None:
        """Segments whose letters the rows keep whole, where the rows drop letters elsewhere.

        A segment's letters must stand once in the rows, no further back than the letters
        the rows drop in all: the rows start where the first segment starts.
        """
        spans = {}
        for s in SEGMENTS:
            start, end = self.coords[f"{s}_sequence_start"], self.coords[f"{s}_sequence_end"]
            if s not in done and start is not None and end is not None and 1 <= start <= end:
                spans[s] = (start, min(end, len(seq)))
        if not spans:
            return
        first = min(a for a, _ in spans.values())
        dropped = max(b for _, b in spans.values()) - first + 1 - len(rows.residues)
        residues = rows.residues.upper()
        v_origin = self._v_origin(rows)
        for s, (start, end) in spans.items():
            letters = seq[start - 1 : end].upper()
            k = residues.find(letters)
            if k < 0 or residues.find(letters, k + 1) >= 0:
                continue
            if 0 <= start - first - k <= dropped:
                a, b = rows.column(k), rows.column(k + len(letters) - 1) + 1
                self._segment(s, rows, a, b, start, v_origin)

    def _segment(
        self,
        s: str,
        rows: Rows,
        a: int,
        b: int,
        start: int,
        v_origin: int | None,
        own_pair: bool = False,
    ) -> None:
        """CIGAR, identity, substitutions and germline end of the segment in columns a..b-1,
        whose first query letter is `sequence` position `start`."""
        qs = rows.qaln[a:b]
        ts, spacers = self._germline_row(s, rows, a, b)
        have = self.file_cigars.get(s)
        g_first = self._germline_first(s, rows, a, b, v_origin, have)
        # Substitutions are numbered on the germline: where the rows cannot place the V's
        # first column, it is the V's stated germline start (only the CIGAR's skip, which
        # would restate it, is left out).
        number_from = g_first or (s == "v" and self.coords["v_germline_start"]) or 1
        cig = _markup.segment_cigars(qs, ts, start, number_from, len(self.seq), MAX_POSITION, 0, 0)
        cigar = cig.get("v_cigar")
        if cigar is None:
            return
        if g_first is None:  # the germline skip is unknown: leave it out rather than guess
            cigar = re.sub(r"^(\d+S)?\d+N", r"\1", cigar)
        mine = Cigar(cigar)
        identity = _markup.aln_identity(qs, ts, 1, 1, MAX_POSITION)
        germline = len(ts) - ts.count("-")
        identical = round(identity * germline) if identity >= 0 and not spacers else None
        if have is not None and (have.lead_d or have.trail_d) and identity >= 0:
            # The edge deletions the file writes (and the rows hold) are germline letters of
            # the segment that the query lacks.
            identity = identity * germline / (germline + have.lead_d + have.trail_d)
            germline += have.lead_d + have.trail_d
        d_in_rows = s != "d" or own_pair or self._d_gene_in_rows(identical)
        if not d_in_rows and (have is None or have.body != mine.body):
            # The D columns may hold germline other than the D gene (the stretch between
            # V and J): what the rows give there is the rows' reading, not the D's.
            for field in ("d_cigar", "d_identity", "d_germline_end"):
                self.cannot(field, TOOL_DEPENDENT)
            return
        self._compare_cigar(s, cigar, mine, g_first is not None, identical)
        if have is not None:
            # Styled only if --overwrite writes it: most rows never need it.
            self.rewrite[f"{s}_cigar"] = (cigar, have, qs, ts)
        if spacers:
            for field in (f"{s}_identity", f"{s}_mutations"):
                self.cannot(field, ROWS_UNUSABLE)
        elif not d_in_rows:
            self.cannot("d_identity", TOOL_DEPENDENT)
        else:
            self._segment_letters(s, cig.get("v_mutations", ""), mine, identity, germline)
        if g_first is not None:
            trail_d = have.trail_d if have is not None else 0
            self._germline_positions(s, rows, a, b, g_first, v_origin, ts, trail_d)

    def _germline_row(self, s: str, rows: Rows, a: int, b: int) -> tuple[str, bool]:
        """The germline row of columns a..b-1, and whether it holds spacers facing letters."""
        qs, ts = rows.qaln[a:b], rows.taln[a:b]
        spacers = s != "v" and _spacers_facing_letters(qs, rows.gapped[a:b])
        if spacers:
            # D, J and C genes have no IMGT spacers: a `.` facing a query letter stands where
            # the gene has a letter, and the germline row is at fault, not the CIGAR. The
            # column is an aligned pair of unknown identity.
            self.unusable_rows("germline_alignment", GERMLINE_SPACER_IN_GENE)
            ts = "".join(
                "N" if g == "." and q != "-" else t
                for q, g, t in zip(qs, rows.gapped[a:b], ts, strict=True)
            )
        return ts, spacers

    def _germline_first(
        self, s: str, rows: Rows, a: int, b: int, v_origin: int | None, have: Cigar | None
    ) -> int | None:
        """The germline position of the segment's first column, when the row gives it."""
        if s == "v":
            before = a - rows.taln.count("-", 0, a)
            g_first = None if v_origin is None else v_origin + rows.lead_germline + before
        else:
            g_first = self.coords[f"{s}_germline_start"]
            if g_first is not None and have is not None:
                g_first += have.lead_d  # the file's germline start is its edge deletion's
        if have is not None and not _edge_deletions_fit(rows, a, b, have):
            self.contradict(f"{s}_cigar", "cigar_operations")
        return None if g_first is not None and g_first < 1 else g_first

    def _segment_letters(
        self, s: str, mutations: str, mine: Cigar, identity: float, germline: int
    ) -> None:
        """The segment's substitutions (V and J) and identity against the file's."""
        if s in "vj":
            self._compare_text(f"{s}_mutations", mutations, "substitutions")
        if identity >= 0:
            # M, I and D: every column but spacers
            columns = sum(map(int, NUMBER.findall(mine.body)))
            self._compare_identity(f"{s}_identity", identity, identity * germline / columns)

    def _d_gene_in_rows(self, identical: int | None) -> bool:
        """Whether the D columns of `germline_alignment` hold the D gene.

        A D identity measures the query's D letters against the called D gene. Some tools
        (`annotate` among them) leave the germline stretch between V and J in those columns
        rather than the D gene; the row shows the gene is there only when its D CIGAR counts
        identical letters (`=`/`X`) and the rows have that many.
        """
        have = self.file_cigars.get("d")
        return have is not None and have.matches is not None and have.matches == identical

    def _v_origin(self, rows: Rows) -> int | None:
        """Germline position of the uncut germline row's first column, when the row fixes it.

        The row starts where the V alignment starts (`v_germline_start`). In IMGT-gapped
        rows that position is gapped numbering, which equals the ungapped one only at 1.
        A row padded from the V's first base, whose padding holds exactly the germline
        letters before `v_germline_start`, starts at position 1: the start then counts the
        first aligned letter, not the padding.
        """
        start = self.coords["v_germline_start"]
        if start is None or start < 1:
            return None
        if rows.lead_germline and start == rows.lead_germline + 1:
            return 1
        if start == 1 or "." not in rows.gapped:
            return start
        return None

    def _germline_positions(
        self,
        s: str,
        rows: Rows,
        a: int,
        b: int,
        g_first: int,
        v_origin: int | None,
        ts: str,
        trail_d: int,
    ) -> None:
        """The segment's germline end against its columns, ungapped or IMGT-gapped.

        The start is where the derivation begins (`*_germline_start`, or for V the rows'
        first column), so only the end is checked.
        """
        g_last = g_first + len(ts) - ts.count("-") - 1 + trail_d
        gapped_last = None
        if s == "v" and v_origin is not None:
            head = rows.gapped[:a]
            span = rows.gapped[a:b]
            gapped_last = (
                v_origin
                + rows.lead_gapped
                + len(head)
                - head.count("-")
                + len(span)
                - span.count("-")
                - 1
            )
        field = f"{s}_germline_end"
        have = self.coords[field]
        if have is None:
            return
        if have == g_last:
            self.agree(field)
        elif have == gapped_last:
            self.convention(field, "IMGT-gapped numbering")
        else:
            self.contradict(field, "germline_position", g_last)

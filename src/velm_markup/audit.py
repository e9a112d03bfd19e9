"""`velm-markup audit`: an AIRR rearrangement file checked against its alignments, and completed.

For each row the job derives, through `_markup`, what the row's alignment and
`junction` determine: per-segment CIGARs, identities and substitution lists,
`junction_aa` and `junction_length`, `productive`, `stop_codon` and
`vj_in_frame`, and the IMGT regions with their positions. Each derived value
is compared with the file's own and the comparison is classified as

* `agree`;
* `convention`: the same fact written another way (`=`/`X` for `M`, an omitted
  trailing soft clip, a percent identity, letter case, ...); the name of the
  convention is counted;
* `contradict`: the file's value is not what its own row says; the kind is named
  and the pair goes to the report;
* `not_derivable`: the row lacks what the derivation needs;
* `filled`: the file leaves the field empty and the derived value fills it.

A value the file has is written back as its text; with `overwrite`, a value that
contradicts is replaced by the derived one where there is one. Fields the file
lacks are appended as columns. The alignment bytes are read in one place,
`alignment.read_alignment`; see there what `.` and `-` mean.
"""

from __future__ import annotations

import logging
import re
from collections.abc import Callable, Mapping
from typing import Any

import _markup

from .alignment import Rows, read_alignment
from .inputs import Chunk
from .records import (
    FALSE_TEXT,
    TRUE_TEXT,
    ChunkResult,
    RecordError,
    airr_type,
    check_passthrough,
    passthrough_checks,
)

log = logging.getLogger(__name__)

REPORT_COLUMNS = ("line", "sequence_id", "field", "kind", "file_value", "derived_value")
OUTCOMES = ("agree", "convention", "contradict", "not_derivable", "filled")

SEGMENTS = ("v", "d", "j", "c")
REGIONS = ("fwr1", "cdr1", "fwr2", "cdr2", "fwr3", "cdr3", "fwr4")
# IMGT unique numbering of the V regions, in positions of the gapped germline.
IMGT_V_REGIONS = (
    ("fwr1", 1, 78),
    ("cdr1", 79, 114),
    ("fwr2", 115, 165),
    ("cdr2", 166, 195),
    ("fwr3", 196, 312),
)
JUNCTION_IMGT_START = 310  # the first base of the conserved Cys codon, IMGT codon 104

DERIVED: tuple[str, ...] = (
    tuple(f"{s}_{what}" for s in SEGMENTS for what in ("cigar", "identity"))
    + (
        "v_mutations",
        "j_mutations",
        "junction_aa",
        "junction_length",
        "productive",
        "stop_codon",
        "vj_in_frame",
    )
    + tuple(f"{r}{suffix}" for r in REGIONS for suffix in ("", "_start", "_end"))
)
# Fields only checked, never written: positions the row itself gives. A germline start is
# where a derivation begins, so it is not checked.
CHECKED: tuple[str, ...] = tuple(
    f"{s}_{what}" for s in SEGMENTS for what in ("sequence_start", "sequence_end", "germline_end")
)
# The positions the audit reads.
POSITIONS: tuple[str, ...] = CHECKED + tuple(f"{s}_germline_start" for s in SEGMENTS)
FIELDS = DERIVED + CHECKED
# Tally keys: "field<TAB>outcome", and "field<TAB>convention:name" / "field<TAB>contradict:kind".
_KEYS = {f: {o: f"{f}\t{o}" for o in OUTCOMES} for f in FIELDS}

IDENTITY_TOLERANCE = 0.001
MAX_POSITION = 2**31 - 1

_CIGAR = re.compile(r"(?:\d+[MIDNSHP=X])*")
_CIGAR_OP = re.compile(r"(\d+)([MIDNSHP=X])")


def unquote(text: str) -> str:
    """A field as written by a CSV writer that quotes every value (R's write.table does)."""
    if len(text) >= 2 and text[0] == '"' and text[-1] == '"':
        return text[1:-1].replace('""', '"')
    return text


def _int(text: str) -> int | None:
    if not text:
        return None
    digits = text[1:] if text[:1] in "+-" else text
    if not (digits.isascii() and digits.isdigit()):
        return None
    value = int(text)
    return value if -MAX_POSITION <= value <= MAX_POSITION else None


def _bool(text: str) -> tuple[bool, bool] | None:
    """(value, written as T/F) of a boolean field, or None when empty or unreadable."""
    if text in TRUE_TEXT:
        return True, text == "T"
    if text in FALSE_TEXT:
        return False, text == "F"
    return None


class Cigar:
    """A CIGAR cut into its parts: leading clip and germline skip, body, trailing clip and skip.

    The body is kept as text with `=`/`X` runs merged into `M`, so two bodies compare as
    strings: `12M1D40M`.
    """

    __slots__ = ("lead_s", "lead_n", "body", "trail_s", "trail_n", "eq_x", "n_first", "matches")

    def __init__(self, text: str) -> None:
        head = _CIGAR_HEAD.match(text)
        tail = _CIGAR_TAIL.search(text, head.end() if head else 0)
        lead = head.group() if head else ""
        trail = tail.group() if tail else ""
        body = text[len(lead) : len(text) - len(trail)]
        self.lead_s = sum(map(int, _S_COUNT.findall(lead)))
        self.lead_n = sum(map(int, _N_COUNT.findall(lead)))
        self.n_first = self.lead_s > 0 and self.lead_n > 0 and lead.index("N") < lead.index("S")
        self.trail_s = sum(map(int, _S_COUNT.findall(trail))) if "S" in trail else None
        self.trail_n = sum(map(int, _N_COUNT.findall(trail))) if "N" in trail else None
        self.eq_x = "=" in body or "X" in body
        # With =/X the CIGAR also claims how many aligned letters are identical.
        self.matches = sum(map(int, _EQ_COUNT.findall(body))) if self.eq_x else None
        self.body = _M_RUN.sub(_merged, body)

    def query_letters(self, swapped: bool = False) -> int:
        take = "MD" if swapped else "MI"
        return sum(int(n) for n, op in _CIGAR_OP.findall(self.body) if op in take)


def _merged(m: re.Match[str]) -> str:
    return f"{sum(map(int, _NUMBER.findall(m.group())))}M"


_CIGAR_HEAD = re.compile(r"(?:\d+[SN])+")
_CIGAR_TAIL = re.compile(r"(?:\d+[SN])+$")
_S_COUNT = re.compile(r"(\d+)S")
_N_COUNT = re.compile(r"(\d+)N")
_EQ_COUNT = re.compile(r"(\d+)=")
_NUMBER = re.compile(r"\d+")
_M_RUN = re.compile(r"(?:\d+[M=X])+")
_SWAP = str.maketrans("ID", "DI")
_CONSERVED_JUNCTION = re.compile(r"C[^*]*[WF]")


def parse_cigar(text: str) -> Cigar | None:
    return Cigar(text) if text and _CIGAR.fullmatch(text) else None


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


def _ascii_rows(sequence_alignment: str, germline_alignment: str) -> Rows | None:
    """The pair in the module's terms, when there is one and it is ASCII (the module counts
    bytes, Python characters)."""
    if not (sequence_alignment and sequence_alignment.isascii() and germline_alignment.isascii()):
        return None
    return read_alignment(sequence_alignment, germline_alignment)


def _has_indel(rows: Rows) -> bool:
    """Whether a query letter is missing against the germline, or faces no germline letter."""
    # Columns gapped in both rows (IMGT spacers) add no operation to a CIGAR.
    whole = _markup.segment_cigars(rows.qaln, rows.taln, 1, 1, 0, MAX_POSITION, 0, 0)
    ops = whole.get("v_cigar", "")
    return "I" in ops or "D" in ops


class RowAudit:
    """Everything derived and compared for one row."""

    def __init__(self, get: Callable[[str], str]) -> None:
        self.get = get
        self.derived: dict[str, Any] = {}
        # Fields checked; conventions and contradictions (kind, derived value) met on the way.
        self.checked: set[str] = set()
        self.conventions: dict[str, list[str]] = {}
        self.contradictions: dict[str, list[tuple[str, Any]]] = {}

    # -- recording ----------------------------------------------------------------------------

    def agree(self, field: str) -> None:
        self.checked.add(field)

    def convention(self, field: str, name: str) -> None:
        self.checked.add(field)
        self.conventions.setdefault(field, []).append(name)

    def contradict(self, field: str, kind: str, derived: Any = None) -> None:
        """One contradiction per field and kind: the coordinates and the rows may both show it."""
        self.checked.add(field)
        found = self.contradictions.setdefault(field, [])
        for i, (k, d) in enumerate(found):
            if k == kind:
                if d is None:
                    found[i] = (kind, derived)
                return
        found.append((kind, derived))

    # -- the row ------------------------------------------------------------------------------

    def run(self) -> None:
        get = self.get
        sequence = get("sequence")
        rev = _bool(get("rev_comp"))
        seq = _markup.reverse_complement(sequence) if rev is not None and rev[0] else sequence
        self.seq = seq
        self.coords = {f: _int(get(f)) for f in POSITIONS}
        self.file_cigars: dict[str, Cigar | None] = {}
        self._positions()
        for s in SEGMENTS:
            self._cigar_against_coordinates(s)
        junction = get("junction")
        self._junction(junction)
        if seq and seq.isascii():  # the module counts bytes, Python characters
            self._from_alignments(seq, junction)
        self._cigar_forms()

    def _from_alignments(self, seq: str, junction: str) -> None:
        done = self._segment_pairs(seq)
        rows = _ascii_rows(self.get("sequence_alignment"), self.get("germline_alignment"))
        if rows is not None:
            self._from_rows(rows, seq, junction, done)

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

    def _segment_pairs(self, seq: str) -> set[str]:
        """Segments whose own alignment pair (`v_sequence_alignment`, ...) the row carries."""
        done = set()
        for s in SEGMENTS:
            rows = _ascii_rows(
                self.get(f"{s}_sequence_alignment"), self.get(f"{s}_germline_alignment")
            )
            start, end = self.coords[f"{s}_sequence_start"], self.coords[f"{s}_sequence_end"]
            if rows is None or start is None or end is None or start < 1:
                continue
            done.add(s)
            # The pair must spell the segment's stretch of `sequence`; a pair that leaves
            # out query letters gives no positions.
            if end - start + 1 == len(rows.residues) and seq.upper().startswith(
                rows.residues.upper(), start - 1
            ):
                self._segment(s, rows, 0, len(rows.qaln), start, self._v_origin(rows))
        return done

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
                    self.agree(field)
                elif n:
                    self.contradict(field, "position_outside_sequence")

    def _cigar_against_coordinates(self, s: str) -> None:
        """The CIGAR's query span against the segment's own sequence coordinates."""
        field = f"{s}_cigar"
        text = self.get(field)
        if not text:
            return
        cig = self.file_cigars[s] = parse_cigar(text)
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
                self.contradict(field, "cigar_indel_swapped")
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

    # -- comparisons --------------------------------------------------------------------------

    def _compare_text(
        self, field: str, derived: str, kind: str, *, partial: str = "", spacers: bool = False
    ) -> None:
        self.derived[field] = derived
        have = self.get(field)
        if not have:
            return
        if have == derived:
            self.agree(field)
        elif spacers and "." in have and have.replace(".", "").upper() == derived.upper():
            self.convention(field, "IMGT spacers kept")
        elif have.upper() == derived.upper():
            self.convention(field, "letter case")
        elif (
            partial
            and len(have) == len(derived) + 1
            and have[-1].upper() in partial
            and have[:-1].upper() == derived.upper()
        ):
            self.convention(field, "partial codon written")
        else:
            self.contradict(field, kind, derived)

    def _compare_int(self, field: str, derived: int, kind: str) -> None:
        self.derived[field] = derived
        have = self.get(field)
        if not have:
            return
        if _int(have) == derived:
            self.agree(field)
        else:
            self.contradict(field, kind, derived)

    def _compare_bool(self, field: str, derived: bool) -> None:
        self.derived[field] = "T" if derived else "F"
        have = _bool(self.get(field))
        if have is None:
            return
        if have[0] != derived:
            self.contradict(field, field, "T" if derived else "F")
        elif have[1]:
            self.agree(field)
        else:
            self.convention(field, "boolean spelling")

    def _compare_identity(self, field: str, derived: float, over_columns: float) -> None:
        self.derived[field] = round(derived, 6)
        text = self.get(field)
        if not text:
            return
        try:
            have = float(text)
        except ValueError:
            self.contradict(field, "identity", round(derived, 6))
            return
        names = []
        if have > 1.0 + 1e-9:
            have /= 100.0
            names.append("percent")
        if abs(have - derived) <= IDENTITY_TOLERANCE:
            pass
        elif abs(have - over_columns) <= IDENTITY_TOLERANCE:
            names.append("identity over alignment columns")
        else:
            self.contradict(field, "identity", round(derived, 6))
            return
        if names:
            for name in names:
                self.convention(field, name)
        else:
            self.agree(field)

    def _compare_cigar(
        self, s: str, derived: str, mine: Cigar, n_known: bool, identical: int
    ) -> None:
        """The file's CIGAR against the rows' own; `identical` counts the rows' equal letters."""
        field = f"{s}_cigar"
        self.derived[field] = derived
        have = self.file_cigars.get(s)
        if have is None:
            return
        if have.body != mine.body:
            if have.body.translate(_SWAP) == mine.body:
                self.contradict(field, "cigar_indel_swapped", derived)
            elif have.query_letters() != mine.query_letters():
                self.contradict(field, "cigar_letters", derived)
            else:
                self.contradict(field, "cigar_operations", derived)
            return
        if have.matches is not None and have.matches != identical:
            self.contradict(field, "cigar_match_mismatch", derived)
        elif have.lead_s != mine.lead_s:
            self.contradict(field, "cigar_query_start", derived)
        elif n_known and have.lead_n != mine.lead_n:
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

    def _from_rows(self, rows: Rows, seq: str, junction: str, done: set[str]) -> None:
        """Every segment the whole pair covers (unless it has a pair of its own), the regions."""
        qstart = self._locate(rows, seq)
        if qstart is None:
            # The rows leave out query letters `sequence` has (some tools drop
            # insertions from IMGT-gapped rows): no position can be read off them.
            return
        qlast = qstart + len(rows.residues) - 1
        v_origin = self._v_origin(rows)
        for s in SEGMENTS:
            start, end = self.coords[f"{s}_sequence_start"], self.coords[f"{s}_sequence_end"]
            if s in done or start is None or end is None or not qstart <= start <= end <= qlast:
                continue
            a, b = rows.column(start - qstart), rows.column(end - qstart) + 1
            self._segment(s, rows, a, b, start, v_origin)
        self._regions(rows, seq, qstart, qlast, v_origin, junction)

    def _segment(
        self, s: str, rows: Rows, a: int, b: int, start: int, v_origin: int | None
    ) -> None:
        """CIGAR, identity, substitutions and germline end of the segment in columns a..b-1,
        whose first query letter is `sequence` position `start`."""
        qs, ts = rows.qaln[a:b], rows.taln[a:b]
        if s == "v":
            before = a - rows.taln.count("-", 0, a)
            g_first = None if v_origin is None else v_origin + rows.lead_germline + before
        else:
            g_first = self.coords[f"{s}_germline_start"]
        if g_first is not None and g_first < 1:
            g_first = None
        cig = _markup.segment_cigars(qs, ts, start, g_first or 1, len(self.seq), MAX_POSITION, 0, 0)
        cigar = cig.get("v_cigar")
        if cigar is None:
            return
        if g_first is None:  # the germline skip is unknown: leave it out rather than guess
            cigar = re.sub(r"^(\d+S)?\d+N", r"\1", cigar)
        mine = Cigar(cigar)
        identity = _markup.aln_identity(qs, ts, 1, 1, MAX_POSITION)
        germline = len(ts) - ts.count("-")
        self._compare_cigar(
            s, cigar, mine, g_first is not None, round(identity * germline) if identity >= 0 else 0
        )
        if s in "vj":
            self._compare_text(f"{s}_mutations", cig.get("v_mutations", ""), "substitutions")
        if identity >= 0:
            # M, I and D: every column but spacers
            columns = sum(map(int, _NUMBER.findall(mine.body)))
            self._compare_identity(f"{s}_identity", identity, identity * germline / columns)
        if g_first is not None:
            self._germline_positions(s, rows, a, b, g_first, v_origin)

    def _v_origin(self, rows: Rows) -> int | None:
        """Germline position of the uncut germline row's first column, when the row fixes it.

        The row starts where the V alignment starts (`v_germline_start`). In IMGT-gapped
        rows that position is gapped numbering, which equals the ungapped one only at 1.
        """
        start = self.coords["v_germline_start"]
        if start is None or start < 1:
            return None
        if start == 1 or "." not in rows.gapped:
            return start
        return None

    def _germline_positions(
        self, s: str, rows: Rows, a: int, b: int, g_first: int, v_origin: int | None
    ) -> None:
        """The segment's germline end against its columns, ungapped or IMGT-gapped.

        The start is where the derivation begins (`*_germline_start`, or for V the rows'
        first column), so only the end is checked.
        """
        ts = rows.taln[a:b]
        g_last = g_first + len(ts) - ts.count("-") - 1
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


class AuditJob:
    """Audits an AIRR rearrangement table chunk by chunk; picklable, for worker processes."""

    name = "audit"

    def __init__(self, overwrite: bool = False) -> None:
        self.overwrite = overwrite
        self.columns: list[str] = []
        self._nfields = 0
        self._index: dict[str, int] = {}
        self._added: list[str] = []
        self._checks: list[tuple[int, str, str]] = []
        self._quoted = False
        self._file_fields: list[str] = []

    def bind(self, source: str, header: list[str]) -> None:
        """Read the header: the file's columns (unquoted) and the derived ones it lacks."""
        names = [unquote(h) for h in header]
        self._quoted = names != header
        self._nfields = len(header)
        self._index = {}
        for i, c in enumerate(names):
            self._index.setdefault(c, i)
        self._added = [c for c in DERIVED if c not in self._index]
        self._file_fields = [c for c in FIELDS if c in self._index]
        self.columns = names + self._added
        self._checks = passthrough_checks(enumerate(names))
        if "sequence_id" not in self._index:
            log.warning("%s: no sequence_id column", source)

    def types(self) -> dict[str, str]:
        return {c: airr_type(c) for c in self.columns}

    def process(self, chunk: Chunk) -> ChunkResult:
        rows: list[list[Any]] = []
        failures: list[tuple[int, str, str]] = []
        report: list[tuple[Any, ...]] = []
        tally: dict[str, int] = {}
        nfields = self._nfields
        sid_at = self._index.get("sequence_id", -1)
        for lineno, line in enumerate(chunk.lines, chunk.first):
            if not line or line.isspace():
                continue
            fields = line.split("\t")
            if self._quoted or '"' in line:
                fields = [unquote(f) for f in fields]
            sid = fields[sid_at] if 0 <= sid_at < len(fields) else ""
            try:
                if len(fields) != nfields:
                    raise RecordError(f"{len(fields)} fields, the header has {nfields}")
                if "\r" in line:
                    raise RecordError("a field holds a carriage return")
                if self._checks:
                    check_passthrough(fields, self._checks)
                row, lines = self._audit(fields, lineno, sid, tally)
            except RecordError as exc:
                failures.append((lineno, sid, str(exc)))
                continue
            except Exception as exc:  # never lose a record to a fault of ours: report it
                log.exception("line %d: unexpected error", lineno)
                failures.append((lineno, sid, f"unexpected {type(exc).__name__}: {exc}"))
                continue
            rows.append(row)
            report.extend(lines)
        return ChunkResult(rows, failures, report, tally)

    def _audit(
        self, fields: list[str], lineno: int, sid: str, counts: dict[str, int]
    ) -> tuple[list[Any], list[tuple[Any, ...]]]:
        """The row to write and its report lines; its outcomes are added to `counts`."""
        index = self._index

        def get(name: str) -> str:
            i = index.get(name)
            return fields[i] if i is not None else ""

        audit = RowAudit(get)
        audit.run()
        derived = audit.derived
        checked, conventions = audit.checked, audit.conventions
        contradictions = audit.contradictions
        row: list[Any] = [f if f != "" else None for f in fields]
        lines: list[tuple[Any, ...]] = []
        # The fields the file has, then those only the row gives.
        for field in self._file_fields + [f for f in derived if f not in index]:
            at = index.get(field)
            have = fields[at] if at is not None else ""
            value = derived.get(field)
            if field in contradictions:
                outcome = "contradict"
                for kind, d in contradictions[field]:
                    lines.append((lineno, sid, field, kind, have, d if d is not None else value))
                    key = f"{field}\tcontradict:{kind}"
                    counts[key] = counts.get(key, 0) + 1
                if self.overwrite and value is not None and at is not None:
                    row[at] = value
            elif field in conventions:
                outcome = "convention"
                for name in dict.fromkeys(conventions[field]):
                    key = f"{field}\tconvention:{name}"
                    counts[key] = counts.get(key, 0) + 1
            elif field in checked or (not have and value == "" and at is not None):
                outcome = "agree"  # an empty list: the file's empty field says the same
            elif not have and value is not None:
                outcome = "filled"
                if at is not None:
                    row[at] = value
            else:
                outcome = "not_derivable"
            key = _KEYS[field][outcome]
            counts[key] = counts.get(key, 0) + 1
        for field in self._added:
            row.append(derived.get(field))
        return row, lines


def _fields_of(tally: Mapping[str, int]) -> dict[str, dict[str, Any]]:
    out: dict[str, dict[str, Any]] = {}
    for key, n in tally.items():
        field, _, what = key.partition("\t")
        entry = out.setdefault(
            field, dict.fromkeys(OUTCOMES, 0) | {"conventions": {}, "contradictions": {}}
        )
        if what.startswith("convention:"):
            entry["conventions"][what[11:]] = entry["conventions"].get(what[11:], 0) + n
        elif what.startswith("contradict:"):
            entry["contradictions"][what[11:]] = entry["contradictions"].get(what[11:], 0) + n
        else:
            entry[what] += n
    order = {f: i for i, f in enumerate(FIELDS)}
    return dict(sorted(out.items(), key=lambda kv: order.get(kv[0], len(order))))


def summary_json(tally: Mapping[str, int]) -> dict[str, Any]:
    """Per field: the count of each outcome, and of each convention and contradiction kind."""
    return {"fields": _fields_of(tally)}


def summary_table(tally: Mapping[str, int]) -> str:
    """A line per field: agree / convention / contradict / not derivable / filled; the kinds."""
    fields = _fields_of(tally)
    width = max([len("field")] + [len(f) for f in fields])
    names = ("agree", "convention", "contradict", "not derivable", "filled")
    lines = [f"{'field':<{width}}  " + " ".join(names) + "  details"]
    for field, e in fields.items():
        counts = " ".join(f"{e[o]:>{len(n)}}" for o, n in zip(OUTCOMES, names, strict=True))
        details = [f"{k} {n}" for k, n in sorted(e["conventions"].items())]
        details += [f"{k} {n}" for k, n in sorted(e["contradictions"].items())]
        lines.append(f"{field:<{width}}  {counts}  {'; '.join(details)}".rstrip())
    return "\n".join(lines)

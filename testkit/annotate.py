"""The annotate job in plain Python: the reference the compiled row is held to.

The package annotates with its compiled row (velm_markup._rows); this is the
same job written step by step over the `_markup` functions, rendered by the
plain-Python `rules.format_rows`, and wording its own rejects. The property
tests and the fuzz target run both over the same lines and compare the bytes
of the rows and the text of every reject.

For every query the job

* carries the scaffold's region annotations (FWRs, CDRs, junction) onto the
  query (`transfer_regions`),
* cuts the V, J and C CIGARs and substitution lists (`segment_cigars`),
* measures the V, J and C identities (`aln_identity`),
* places the best D gene in the stretch between V and J (`d_local_align`),
* translates the query in the frame fixed by its V or J alignment
  (`translate`, `detect_coding_frame` when neither segment is present).
"""

from __future__ import annotations

import re
from collections.abc import Sequence
from dataclasses import dataclass
from typing import Any, NamedTuple

import _markup
from testkit import rules
from velm_markup.annotate import QUERY_COLUMNS, Reference, Scaffold
from velm_markup.inputs import Chunk, require_columns
from velm_markup.records import ChunkResult, RecordError, check_passthrough, passthrough_checks

# The 14 columns every AIRR rearrangement file must carry, in schema order.
REQUIRED_COLUMNS = (
    "sequence_id",
    "sequence",
    "rev_comp",
    "productive",
    "v_call",
    "d_call",
    "j_call",
    "sequence_alignment",
    "germline_alignment",
    "junction",
    "junction_aa",
    "v_cigar",
    "d_cigar",
    "j_cigar",
)
REGION_NAMES = ("fwr1", "cdr1", "fwr2", "cdr2", "fwr3", "cdr3", "fwr4")
SEGMENTS = ("v", "d", "j", "c")

COLUMNS: tuple[str, ...] = (
    REQUIRED_COLUMNS
    + (
        "c_call",
        "c_cigar",
        "locus",
        "sequence_aa",
        "vj_in_frame",
        "stop_codon",
        "junction_length",
        "d_score",
    )
    + tuple(f"{s}_identity" for s in SEGMENTS)
    + tuple(
        f"{s}_{what}_{end}"
        for s in SEGMENTS
        for what in ("sequence", "germline")
        for end in ("start", "end")
    )
    + tuple(f"{r}{suffix}" for r in REGION_NAMES for suffix in ("", "_aa", "_start", "_end"))
    # Not AIRR fields: the substitution lists, e.g. "A12G,C40T".
    + ("v_mutations", "j_mutations")
    + ("complete_vdj", "productive_reason")
)
_COL = {name: i for i, name in enumerate(COLUMNS)}
_REGION_COLUMNS = (*REGION_NAMES, "junction")

# A D gene must score at least this much (+1 match, -1 mismatch) to be called: shorter
# hits turn up by chance between V and J. The command's default.
D_MIN_SCORE = 6

# ASCII white space and the separator controls: a line of these holds no record.
_BLANKS = " \t\n\v\f\r\x1c\x1d\x1e\x1f"

# The head of a CIGAR that segment_cigars wrote: leading clip, germline skip
# and the first operation's letter.
_CIGAR_HEAD = re.compile(r"(?:(\d+)S)?(?:(\d+)N)?\d+([MID])")
_CIGAR_OP = re.compile(r"(\d+)([MID])")

MAX_POSITION = 2**31 - 1


@dataclass(frozen=True)
class _Segment:
    """A scaffold segment and the output columns it fills."""

    key: str  # the segment_cigars key of its CIGAR
    first: int  # scaffold positions, 1-based closed
    last: int
    call: str
    at_call: int
    at_cigar: int
    at_identity: int
    at_coords: int  # sequence_start, sequence_end, germline_start, germline_end follow each other


def _segment(s: str, first: int, last: int, call: str) -> _Segment:
    return _Segment(
        f"{s}_cigar",
        first,
        last,
        call,
        _COL[f"{s}_call"],
        _COL[f"{s}_cigar"],
        _COL[f"{s}_identity"],
        _COL[f"{s}_sequence_start"],
    )


class _Query(NamedTuple):
    """A query record's fields, checked, and what the steps of its annotation share."""

    lay: _Layout
    sequence: str  # as read
    rev_comp: str
    qstart: int
    tstart: int
    qaln: str
    taln: str
    seq: str  # as aligned: reverse-complemented when rev_comp is T
    nq: int  # query residues in the alignment
    t_last: int  # scaffold position of the last target residue


class _Layout:
    """Everything about one scaffold that does not change from query to query."""

    def __init__(self, scaf: Scaffold) -> None:
        self.scaf = scaf
        self.segments = (
            _segment("v", 1, scaf.v_end, scaf.v_call),
            _segment("j", scaf.j_start, scaf.j_end, scaf.j_call),
            _segment("c", scaf.j_end + 1, len(scaf.sequence), scaf.c_call),
        )
        self.region_starts = [r.start for r in scaf.regions]
        self.region_ends = [r.end for r in scaf.regions]
        # For each region: its scaffold span, its first output column (-1 for a
        # region AIRR lacks) and whether it is the junction. A region fills four
        # columns (sequence, translation, start, end), the junction two (sequence,
        # translation). The fast path reads the same tuples.
        self.region_cols = [
            (
                r.start,
                r.end,
                _COL[r.name] if r.name in _REGION_COLUMNS else -1,
                r.name == "junction",
            )
            for r in scaf.regions
        ]
        blank: list[Any] = [None] * len(COLUMNS)
        blank[_LOCUS] = scaf.locus
        self.blank = blank


def _anchor_frame(cigar: str, lead: int, skip: int, first_op: str, seg_first: int) -> int:
    """Frame offset (query - scaffold) mod 3 at the segment's first aligned column."""
    q, p = lead + 1, seg_first + skip
    if first_op != "M":
        for n, op in _CIGAR_OP.findall(cigar):
            if op == "M":
                break
            if op == "I":
                q += int(n)
            else:
                p += int(n)
    return (q - p) % 3


def _digits_value(text: str) -> int:
    """The value of ASCII digits, or one past the largest position for too many of them."""
    digits = text.lstrip("0")
    return int(digits or "0") if len(digits) <= 10 else MAX_POSITION + 1


def _bad_position(text: str, what: str) -> RecordError:
    if not (text.isascii() and text.isdigit()):
        return RecordError(f"{what} is not a positive integer: {text!r}")
    return RecordError(f"{what} {text.lstrip('0') or '0'} is out of range")


def _departure(what: str, row_residues: str, text: str, start: int) -> RecordError:
    agree = _markup.common_prefix(row_residues, text[start - 1 :])
    return RecordError(f"{what} row departs from its sequence at position {start + agree}")


class Junction(NamedTuple):
    nt: str  # the read's junction
    start: int  # its region on the scaffold, 1-based closed
    end: int


def _frame(q: _Query, frames: list[int | None]) -> int:
    """The row's reading frame: the V's, else the J's, else the read's own best."""
    for frame in frames[:2]:
        if frame is not None:
            return frame
    return _markup.detect_coding_frame(q.seq)


def _productive(
    row: list[Any],
    q: _Query,
    spans: list[tuple[int, int] | None],
    frames: list[int | None],
    junction: Junction | None,
) -> None:
    """productive, its reasons and complete_vdj, by the AIRR reading of productive: an
    in-frame junction, no stop codon anywhere in the read's V(D)J and the junction's
    conserved Cys and Trp/Phe (the germline's amino acids at its two ends) kept.

    The read's V(D)J runs from the base facing the V's first germline base (the
    scaffold's first that is not N; the bases before the alignment faced one for one) to
    the base facing the J's last (likewise, where no C is aligned after it)."""
    scaf, seq = q.lay.scaf.sequence, q.seq
    germ_first = len(scaf) - len(scaf.lstrip("N")) + 1
    reasons = []
    if junction is None:
        reasons.append("no_junction")
    elif not (frames[0] is not None and frames[0] == frames[1] and len(junction.nt) % 3 == 0):
        reasons.append("out_of_frame")
    j_span = spans[1] if len(spans) > 1 else None
    c_span = spans[2] if len(spans) > 2 else None
    if j_span is not None:
        first = max(1, q.qstart - (q.tstart - germ_first))
        last = j_span[1]
        if c_span is None and q.t_last < q.lay.scaf.j_end:
            last = min(len(seq), last + q.lay.scaf.j_end - q.t_last)
        frame = _frame(q, frames)
        codons = [seq[i : i + 3] for i in range(frame, len(seq) - 2, 3)]
        starts = range(frame, len(seq) - 2, 3)
        if any(
            first - 1 <= at and at + 3 <= last and _markup.translate(c) == "*"
            for at, c in zip(starts, codons, strict=True)
        ):
            reasons.append("stop_codon")
    if junction is not None:
        translate = _markup.translate
        for name, at, read in (
            ("cys_lost", junction.start - 1, junction.nt[:3]),
            ("trp_phe_lost", junction.end - 3, junction.nt[-3:]),
        ):
            germ = scaf[at : at + 3] if at >= 0 else ""
            aa = translate(germ)
            kept = {aa, "W", "F"} if aa in ("W", "F") and name == "trp_phe_lost" else {aa}
            if len(read) < 3 or (len(germ) == 3 and aa != "X" and translate(read) not in kept):
                reasons.append(name)
    row[3] = "F" if reasons else "T"
    row[_COL["productive_reason"]] = ",".join(reasons)
    row[_COL["complete_vdj"]] = "T" if _complete_vdj(q, spans, junction, germ_first) else "F"


def _complete_vdj(
    q: _Query, spans: list[tuple[int, int] | None], junction: Junction | None, germ_first: int
) -> bool:
    """The AIRR rule: the read covers the V from its first germline base to the J's last
    whole codon (in the frame of its W/F codon, of the J's end without a junction)."""
    if spans[0] is None or len(spans) < 2 or spans[1] is None:
        return False
    if q.tstart > germ_first and q.qstart - (q.tstart - germ_first) < 1:
        return False
    end = q.lay.scaf.j_end
    if junction is not None:
        end -= (end - junction.end) % 3
    q_last = q.qstart - 1 + q.nq
    return q.t_last >= end or q_last + end - q.t_last <= len(q.seq)


class ReferenceJob:
    """The annotate job, plain: bind a header, then process chunks of lines."""

    name = "annotate"

    def __init__(self, ref: Reference) -> None:
        self.ref = ref
        self.layouts = {name: _Layout(s) for name, s in ref.scaffolds.items()}
        self.columns: list[str] = list(COLUMNS)
        self._in: tuple[int, ...] = ()
        self._nfields = 0
        self._through: list[int] = []
        self._checks: list[tuple[int, str, str]] = []
        self._given: _Layout | None = None

    def bind(self, source: str, header: list[str]) -> None:
        index = require_columns(source, header, QUERY_COLUMNS)
        self._in = tuple(index[c] for c in QUERY_COLUMNS)
        self._nfields = len(header)
        through = [(i, c) for i, c in enumerate(header) if c not in QUERY_COLUMNS and c not in _COL]
        self._through = [i for i, _ in through]
        self.columns = list(COLUMNS) + [c for _, c in through]
        self._checks = passthrough_checks(through)

    def process(self, chunk: Chunk, scaffold: Scaffold | None = None) -> ChunkResult:
        """Rows rendered as TSV text, and (line, sequence_id, reason) of every rejected line;
        against `scaffold` when given, whatever a line's scaffold field says."""
        self._given = None if scaffold is None else _Layout(scaffold)
        rows: list[list[Any]] = []
        failures: list[tuple[int, str, str]] = []
        nfields, sid_at = self._nfields, self._in[0]
        for lineno, line in enumerate(chunk.lines, chunk.first):
            if not line.strip(_BLANKS):
                continue
            try:
                line.encode("utf-8")
            except UnicodeEncodeError:
                failures.append((lineno, "", "the line is not valid UTF-8 text"))
                continue
            fields = line.split("\t")
            try:
                if len(fields) != nfields:
                    raise RecordError(f"{len(fields)} fields, the header has {nfields}")
                if "\r" in line:
                    raise RecordError("a field holds a carriage return")
                row = self._annotate(fields)
                check_passthrough(fields, self._checks)
                row.extend([fields[i] for i in self._through])
                rows.append(row)
            except RecordError as exc:
                failures.append((lineno, fields[sid_at] if len(fields) > sid_at else "", str(exc)))
        text = rules.format_rows(rows, range(len(self.columns)))
        return ChunkResult([], failures, text=text)

    def _annotate(self, fields: Sequence[str]) -> list[Any]:
        q = self._read_query(fields)
        row = q.lay.blank[:]
        row[0:4] = fields[self._in[0]], q.sequence, q.rev_comp, "F"
        row[7:9] = q.qaln, q.taln
        spans, frames = self._place_segments(row, q)
        self._place_d(row, q.seq, spans[0], spans[1])
        junction = self._place_regions(
            row, q.lay, q.seq, q.qaln, q.taln, q.qstart, q.tstart, q.t_last
        )
        self._place_frame(row, q, frames, junction)
        _productive(row, q, spans, frames, junction)
        return row

    def _read_query(self, fields: Sequence[str]) -> _Query:
        """The query's fields, checked; every reason for rejecting a record is worded here."""
        _, i_seq, i_rc, i_scaf, i_qs, i_ts, i_qaln, i_taln = self._in
        sequence, rev_comp = fields[i_seq], fields[i_rc]
        lay = self._given or self.layouts.get(fields[i_scaf])
        if lay is None:
            raise RecordError(f"unknown scaffold {fields[i_scaf]!r}")
        if rev_comp != "T" and rev_comp != "F":
            raise RecordError(f"rev_comp must be T or F, not {rev_comp!r}")
        qs, ts = fields[i_qs], fields[i_ts]
        if not (qs.isdigit() and qs.isascii()):
            raise _bad_position(qs, "qstart")
        if not (ts.isdigit() and ts.isascii()):
            raise _bad_position(ts, "tstart")
        qstart, tstart = _digits_value(qs), _digits_value(ts)
        if not 0 < qstart <= MAX_POSITION:
            raise _bad_position(qs, "qstart")
        if not 0 < tstart <= MAX_POSITION:
            raise _bad_position(ts, "tstart")
        qaln, taln = fields[i_qaln], fields[i_taln]
        if not (sequence.isascii() and qaln.isascii() and taln.isascii()):
            # The module counts bytes: coordinates equal characters only for ASCII.
            raise RecordError("sequence or alignment is not ASCII")
        if len(qaln) != len(taln):
            raise RecordError(f"alignment rows differ in length ({len(qaln)} and {len(taln)})")
        q_res = qaln.replace("-", "")
        seq = rules.reverse_strand(sequence) if rev_comp == "T" else sequence
        if rev_comp == "T" and not seq.startswith(q_res, qstart - 1):
            # a table written before IUPAC codes were complemented: N in their place
            before = _markup.reverse_complement(sequence)
            seq = before if before.startswith(q_res, qstart - 1) else seq
        t_res = taln.replace("-", "")
        if not q_res or not t_res:
            raise RecordError("the alignment holds no query or no target residue")
        if not seq.startswith(q_res, qstart - 1):
            raise _departure("query", q_res, seq, qstart)
        if not lay.scaf.sequence.startswith(t_res, tstart - 1):
            raise _departure("target", t_res, lay.scaf.sequence, tstart)
        return _Query(
            lay,
            sequence,
            rev_comp,
            qstart,
            tstart,
            qaln,
            taln,
            seq,
            len(q_res),
            tstart + len(t_res) - 1,
        )

    @staticmethod
    def _place_segments(
        row: list[Any], q: _Query
    ) -> tuple[list[tuple[int, int] | None], list[int | None]]:
        """V, J and C: CIGARs, coordinates, identities, substitutions; their spans and frames."""
        scaf, qlen = q.lay.scaf, len(q.seq)
        cig = _markup.segment_cigars(
            q.qaln, q.taln, q.qstart, q.tstart, qlen, scaf.v_end, scaf.j_start, scaf.j_end
        )
        spans: list[tuple[int, int] | None] = []
        frames: list[int | None] = []
        for seg in q.lay.segments:
            cigar = cig.get(seg.key)
            if cigar is None:  # the segment holds no query residue
                spans.append(None)
                frames.append(None)
                continue
            # Leading clip, germline skip and first operation; then the trailing clip.
            m = _CIGAR_HEAD.match(cigar)
            assert m is not None, cigar
            lead_s, skip_s, first_op = m.groups()
            lead = int(lead_s) if lead_s else 0
            skip = int(skip_s) if skip_s else 0
            seq_start, seq_end = lead + 1, qlen
            if cigar[-1] == "S" and m.end() < len(cigar):
                body = cigar[:-1]
                seq_end -= int(body[len(body.rstrip("0123456789")) :])
            spans.append((seq_start, seq_end))
            lo, hi = seg.first, seg.last
            row[seg.at_call] = seg.call
            row[seg.at_cigar] = cigar
            g_first, g_last = max(q.tstart, lo), min(q.t_last, hi)
            at = seg.at_coords
            if g_first <= g_last:
                row[at : at + 4] = seq_start, seq_end, g_first - lo + 1, g_last - lo + 1
            else:
                row[at : at + 2] = seq_start, seq_end
            identity = _markup.aln_identity(q.qaln, q.taln, q.tstart, lo, hi)
            if identity >= 0:
                row[seg.at_identity] = identity
            if first_op == "M":
                frames.append((lead + 1 - lo - skip) % 3)
            elif "M" in cigar:
                frames.append(_anchor_frame(cigar, lead, skip, first_op, lo))
            else:
                frames.append(None)
        row[_V_MUT] = cig.get("v_mutations")
        row[_J_MUT] = cig.get("j_mutations")
        return spans, frames

    @staticmethod
    def _place_frame(
        row: list[Any], q: _Query, frames: list[int | None], junction: Junction | None
    ) -> None:
        """Translation in the frame of the V (else J) alignment, and the frame calls; the stop
        codon search covers the codons of the aligned query residues."""
        frame_v, frame_j = frames[0], frames[1]
        frame = _frame(q, frames)
        aa = _markup.translate(q.seq, frame)
        row[_SEQUENCE_AA] = aa
        first = q.qstart - 1
        first += (frame - first) % 3
        # A negative end would count from the string's end: no codon ends before it.
        stop = aa.find("*", (first - frame) // 3, max(0, (q.qstart - 1 + q.nq - frame) // 3)) >= 0
        in_frame = frame_v is not None and frame_v == frame_j
        row[_STOP] = "T" if stop else "F"
        row[_VJ_IN_FRAME] = "T" if in_frame else "F"

    def _place_d(
        self,
        row: list[Any],
        seq: str,
        v_span: tuple[int, int] | None,
        j_span: tuple[int, int] | None,
    ) -> None:
        """The best gapless hit of any D gene between the V and J alignments."""
        lo = v_span[1] if v_span is not None else 0
        hi = j_span[0] - 1 if j_span is not None else len(seq)
        if hi - lo < D_MIN_SCORE:  # no hit can score enough
            return
        interior = seq[lo:hi]
        best = None
        best_score = D_MIN_SCORE - 1
        for name, dseq in self.ref.d_genes:
            hit = _markup.d_local_align(interior, dseq)
            if hit[0] > best_score:
                best, best_score = (name, hit), hit[0]
        if best is None:
            return
        name, (score, i_start, i_end, d_start, d_end) = best
        length = i_end - i_start + 1
        s_start, s_end = lo + i_start + 1, lo + i_end + 1
        lead, trail = s_start - 1, len(seq) - s_end
        row[_D_CALL] = name
        row[_D_SCORE] = score
        row[_D_IDENTITY] = (score + length) // 2 / length
        row[_D_COORDS : _D_COORDS + 4] = s_start, s_end, d_start + 1, d_end + 1
        row[_D_CIGAR] = (
            (f"{lead}S" if lead else "")
            + (f"{d_start}N" if d_start else "")
            + f"{length}M"
            + (f"{trail}S" if trail else "")
        )

    @staticmethod
    def _place_regions(
        row: list[Any],
        lay: _Layout,
        seq: str,
        qaln: str,
        taln: str,
        qstart: int,
        tstart: int,
        t_last: int,
    ) -> Junction | None:
        """Regions the alignment spans end to end, carried onto the query; returns the junction."""
        placed = _markup.transfer_regions(
            qaln, taln, qstart, tstart, lay.region_starts, lay.region_ends
        )
        junction: Junction | None = None
        translate = _markup.translate
        for (r_start, r_end, at, is_junction), (q_start, q_end) in zip(
            lay.region_cols, placed, strict=True
        ):
            if q_start < 0 or r_start < tstart or r_end > t_last or at < 0:
                continue
            nt = seq[q_start - 1 : q_end]
            if is_junction:
                junction = Junction(nt, r_start, r_end)
                row[at : at + 2] = nt, translate(nt)
                row[_JUNCTION_LENGTH] = len(nt)
            else:
                row[at : at + 4] = nt, translate(nt), q_start, q_end
        return junction


_LOCUS, _SEQUENCE_AA, _STOP, _VJ_IN_FRAME = (
    _COL[c] for c in ("locus", "sequence_aa", "stop_codon", "vj_in_frame")
)
_V_MUT, _J_MUT = _COL["v_mutations"], _COL["j_mutations"]
_D_CALL, _D_CIGAR, _D_SCORE, _D_IDENTITY, _D_COORDS = (
    _COL[c] for c in ("d_call", "d_cigar", "d_score", "d_identity", "d_sequence_start")
)
_JUNCTION_LENGTH = _COL["junction_length"]

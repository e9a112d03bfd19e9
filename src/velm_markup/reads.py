"""The reads path: FASTA/FASTQ reads and a germline set in, QUERIES rows or AIRR rows out.

Each read is aligned (readalign) against its V and J; its alignment is written
against a scaffold built from its alleles: the V up to its last aligned base, a
stretch of N as long as the bases between V and J (the D region, which belongs
to no segment), and the J from its first aligned base. A scaffold is named after
what builds it, e.g. `IGHV3-23*01,IGHV3-23D*01:296+14+IGHJ4*02:5`, so a QUERIES
table written by `align` can be annotated again from the names and the germline
set. The read's row and scaffold are made natively with its alignment
(`_reads.QueryRows`); the annotate job then annotates the row, and the few fields it
cannot know (the alleles' own positions, the D's letters, IMGT gaps, np1/np2) are
set natively too (`_reads.RowCompleter`). For reads, all of it is one native job
(`_reads.ReadsJob`), called once a chunk; a QUERIES table named after germline alleles
goes through the annotate job and the completer. This module reads the records, runs
the jobs over chunks and words what they refuse.
"""

from __future__ import annotations

import logging
from collections.abc import Sequence
from typing import Any, BinaryIO, NamedTuple

from . import _reads, _rows
from .annotate import COLUMNS, D_MIN_SCORE, QUERY_COLUMNS, AnnotateJob, Reference
from .columns import READS_COLUMNS as _READS_COLUMNS
from .germline import Germline, Group
from .inputs import Chunk, TableReader, open_stream
from .readers import Read, ReadsReader, parse_records, read_bases
from .readers import kind_of as kind_of  # the cluster path's import
from .records import ChunkResult, airr_type
from .titles import PLAIN, Titles, titled

log = logging.getLogger(__name__)

SCORE_COLUMNS = ("v_score", "j_score")
# The align command's table: a QUERIES table, with the locus and the alignment scores.
ALIGN_COLUMNS = QUERY_COLUMNS + ("locus",) + SCORE_COLUMNS
# The reads path's own columns after the scores, which completing a row fills.
EXTRA_COLUMNS = _READS_COLUMNS[len(COLUMNS) + len(SCORE_COLUMNS) :]
READS_COLUMNS = list(_READS_COLUMNS)
if READS_COLUMNS[len(COLUMNS) : len(COLUMNS) + 2] != list(SCORE_COLUMNS):
    raise ImportError("the column table puts the reads' scores elsewhere than after the row's")
_NUCLEOTIDES = frozenset(_reads.ALPHABET)  # the letters the aligner takes
_MAX_SCAFFOLDS = 4096  # scaffolds kept built; past this the cache starts afresh


# --- scaffolds -----------------------------------------------------------------------------


class Built(NamedTuple):  # one per read: a tuple is the cheapest to build
    """A scaffold, in the compiled row's form, and what `complete` needs to know of it."""

    scaffold: _rows.Scaffold
    v: Group | None
    j_offset: int  # germline bases of the J before the scaffold's J
    locus: str
    # N bases before the V, so that the scaffold's reading frame (from its position 1)
    # is the V's codon phase: scaffold positions are germline positions plus this
    v_pad: int = 0
    v_end: int = 0  # the V's last germline base in the scaffold


class NameParts(NamedTuple):
    v_call: str
    v_end: int
    np: int
    j_call: str  # empty without a J
    j_start: int
    c_call: str  # empty without a C
    c_start: int = 1  # 2: the C's first base is the J's last, shared at the splice


def name_parts(name: str) -> NameParts | None:
    """What a scaffold's name says (`V:v_end+np`, then `+J:j_start`, then `+C`, or
    `+C:2` for a C whose first base is the J's last); None for a name of too few or too
    many parts, or positions that are not numbers."""
    parts = name.split("+")
    try:
        v_call, v_end_text = parts[0].rsplit(":", 1)
        v_end, np = int(v_end_text), int(parts[1])
        j_call, j_start = "", 1
        c_call = parts[3] if len(parts) == 4 else ""
        c_start = 1
        if ":" in c_call:
            c_call, c_start_text = c_call.rsplit(":", 1)
            c_start = int(c_start_text)
        if len(parts) in (3, 4):
            j_call, j_start_text = parts[2].rsplit(":", 1)
            j_start = int(j_start_text)
        elif len(parts) != 2:
            return None
    except (ValueError, IndexError):
        return None
    return NameParts(v_call, v_end, np, j_call, j_start, c_call, c_start)


class Scaffolds:
    """Scaffolds by name, built from the germline set on first use."""

    def __init__(self, germline: Germline) -> None:
        from .readalign import query_rows

        self.germline = germline
        self.cache: dict[str, Built | None] = {}
        self._groups: dict[tuple[str, str], Group | None] = {}
        self._index = {
            id(g): i for seg in ("V", "J", "C") for i, g in enumerate(germline.by_segment[seg])
        }
        self.native = query_rows(germline)

    def get(self, name: str) -> Built | None:
        built = self.cache.get(name, False)
        if built is False:
            if len(self.cache) >= _MAX_SCAFFOLDS:
                self.cache.clear()
            built = self.cache[name] = self._build(name)
        return built  # type: ignore[return-value]

    def built(self, b: _reads.BuiltScaffold) -> Built:
        """A native scaffold with what completing needs of it."""
        v = self.germline.by_segment["V"][b.v]
        return Built(b.scaffold, v, b.j_offset, v.locus, b.v_pad, b.v_end)

    def _group(self, calls: str, segment: str) -> Group | None:
        """The group of a call's first allele; None unless every allele is of the set."""
        key = (calls, segment)
        found = self._groups.get(key, False)
        if found is not False:
            return found  # type: ignore[return-value]
        groups = [self.germline.by_name.get(n) for n in calls.split(",")]
        group = None if any(g is None or g.segment != segment for g in groups) else groups[0]
        if len(self._groups) >= _MAX_SCAFFOLDS:
            self._groups.clear()
        self._groups[key] = group
        return group

    def _build(self, name: str) -> Built | None:
        parts = name_parts(name)
        if parts is None:
            return None
        v_call, v_end, np, j_call, j_start, c_call, c_start = parts
        v = self._group(v_call, "V")
        j = self._group(j_call, "J") if j_call else None
        c = self._group(c_call, "C") if c_call else None
        # The positions' bounds are the native scaffold's to check; a number past 64 bits
        # is no position of any allele.
        if v is None or (j_call and j is None) or (c_call and c is None):
            return None
        if c_start not in (1, 2) or any(not -(2**63) <= x < 2**63 for x in (v_end, np, j_start)):
            return None
        built = self.native.scaffold(
            name=name,
            v_call=v_call,
            j_call=j_call,
            c_call=c_call,
            v=self._index[id(v)],
            v_end=v_end,
            np=np,
            j=self._index[id(j)] if j is not None else None,
            j_start=j_start,
            c=self._index[id(c)] if c is not None else None,
            c_start=c_start,
        )
        return self.built(built) if built is not None else None


# --- completing rows -----------------------------------------------------------------------

_C = {c: i for i, c in enumerate(READS_COLUMNS)}


def bare_row(sid: str, sequence: str, rev_comp: str, locus: str, scores: Sequence[str]) -> str:
    """The row of a read without a V: what is known, productive, complete_vdj and frame
    calls F (for want of a junction)."""
    row = [""] * len(READS_COLUMNS)
    row[_C["sequence_id"]], row[_C["sequence"]], row[_C["rev_comp"]] = sid, sequence, rev_comp
    for c in ("productive", "vj_in_frame", "stop_codon", "complete_vdj"):
        row[_C[c]] = "F"
    row[_C["productive_reason"]] = "no_junction"
    row[_C["locus"]] = locus
    row[_C["v_score"]], row[_C["j_score"]] = scores
    return "\t".join(row)


# --- the jobs ------------------------------------------------------------------------------


def _padded(tstart: str, pad: int) -> str:
    """A query's tstart moved onto the scaffold's positions (pad N bases before the V); a
    field that is not a position is handed on as it is, for the annotate job to refuse."""
    try:
        position = int(tstart)
    except ValueError:
        return tstart
    return str(position + pad) if position >= 1 else tstart


class _Completer:
    """Runs the annotate job over QUERIES rows and completes its rows: the one place that
    uses the annotate job's API."""

    def __init__(self, germline: Germline, d_min_score: int = D_MIN_SCORE) -> None:
        self.germline = germline
        self.d_min_score = d_min_score
        self.scaffolds = Scaffolds(germline)
        self.d_genes: dict[str, tuple[tuple[str, str], ...]] = {}
        for g in germline.by_segment["D"]:
            self.d_genes[g.locus] = self.d_genes.get(g.locus, ()) + ((g.call, g.sequence),)
        self._jobs: dict[tuple[str, tuple[str, ...]], AnnotateJob] = {}
        self.d_alleles = {n: g.sequence for g in germline.by_segment["D"] for n in g.names}
        self.native: Any = _reads.RowCompleter(
            columns=READS_COLUMNS, filled=list(EXTRA_COLUMNS), d_alleles=self.d_alleles
        )

    def _job(self, locus: str, through: list[str]) -> AnnotateJob:
        """The locus's annotate job, bound to the header once: each line gets its own
        scaffold, and the row lists D ties (every D of the locus with the best score)."""
        key = (locus, tuple(through))
        job = self._jobs.get(key)
        if job is None:
            job = self._jobs[key] = AnnotateJob(
                Reference({}, self.d_genes.get(locus, ())),
                d_ties=True,
                d_min_score=self.d_min_score,
            )
            # The locus is the annotate job's own column: it is not handed on.
            job.bind("reads", list(QUERY_COLUMNS) + [*SCORE_COLUMNS, *through])
        return job

    def rows(
        self,
        queries: list[tuple[int, list[str]]],
        through: list[str],
        built: dict[str, Built] | None = None,
    ) -> tuple[dict[int, str], list[tuple[int, str, str]]]:
        """Rows (READS_COLUMNS + through) by line, and failures, of (line, ALIGN_COLUMNS +
        through fields) queries; scaffolds by name from built, else from the names."""
        done: dict[int, str] = {}
        failures: list[tuple[int, str, str]] = []
        by_locus: dict[str, list[tuple[int, list[str], Built]]] = {}
        for line, f in queries:
            if not f[3]:
                done[line] = bare_row(f[0], f[1], f[2], f[8], f[9:11]) + "".join(
                    "\t" + t for t in f[11:]
                )
                continue
            b = built.get(f[3]) if built else None
            if b is None:
                b = self.scaffolds.get(f[3])
            if b is None:
                failures.append((line, f[0], f"unknown scaffold {f[3]!r}"))
                continue
            by_locus.setdefault(b.locus, []).append((line, f, b))
        for locus, group in by_locus.items():
            lines = [
                "\t".join(f[:5] + [_padded(f[5], b.v_pad)] + f[6:8] + f[9:]) for _, f, b in group
            ]
            result = self._job(locus, through).process(
                Chunk(0, lines), scaffolds=[b.scaffold for _, _, b in group]
            )
            failed = {i for i, _, _ in result.failures}
            for i, sid, reason in result.failures:
                failures.append((group[i][0], sid, reason))
            # The annotate job's columns: COLUMNS, then scores and through (locus is
            # computed, so it does not pass through); completing adds EXTRA_COLUMNS.
            kept = [x for i, x in enumerate(group) if i not in failed]
            completed = self.native.complete(
                result.text or "",
                sequences=[f[1] for _, f, _ in kept],
                rev_comps=[f[2] == "T" for _, f, _ in kept],
                tstarts=[int(f[5]) for _, f, _ in kept],
                talns=[f[7] for _, f, _ in kept],
                j_offsets=[b.j_offset for _, _, b in kept],
                v_pads=[b.v_pad for _, _, b in kept],
                v_ends=[b.v_end for _, _, b in kept],
                gapped=[b.v.gapped if b.v is not None else None for _, _, b in kept],
            )
            for (line, _, _), row in zip(kept, completed.rows, strict=True):
                if row is not None:
                    done[line] = row
            for failure in completed.failures:  # never lose a record to a fault of ours
                line, f, _ = kept[failure.index]
                log.error("line %d: unexpected row: %s", line, failure.message)
                failures.append((line, f[0], f"unexpected row: {failure.message}"))
        return done, failures


class _RowReject(NamedTuple):
    """The annotate row's reason of a refused read, as AnnotateJob.reason words it."""

    reason: _rows.Reason
    text: str
    first: int
    second: int


class ReadsJob:
    """Reads to AIRR rows (`annotate`), or to QUERIES rows (`align`); picklable.

    A chunk's reads cross into the native job (`_reads.ReadsJob`) once: it aligns each,
    builds its scaffold and annotate row and completes it, and returns the rows as text
    and a code for each read it refuses, which is worded here."""

    def __init__(
        self,
        germline: Germline,
        fastq: bool = False,
        align_only: bool = False,
        titles: Titles = PLAIN,
        d_min_score: int = D_MIN_SCORE,
    ) -> None:
        self.germline = germline
        self.d_min_score = d_min_score
        self.fastq = fastq
        self.align_only = align_only
        self.titles = titles  # what the reads' titles hold besides their ids
        self.name = "align" if align_only else "annotate"
        self.columns: list[str] = list(ALIGN_COLUMNS if align_only else READS_COLUMNS)
        self.columns += titles.columns
        self.stream: BinaryIO | None = None  # the input, when the command opened a pipe
        self._native: _reads.ReadsJob | None = None
        self._wording: AnnotateJob | None = None

    def __getstate__(self) -> dict[str, Any]:
        return {
            **self.__dict__,
            "stream": None,
            "_native": None,
            "_wording": None,
        }

    def reader(self, source: str) -> TableReader:
        if self.titles.contigs_json:
            from .singlecell import ContigsReader

            return ContigsReader(source)
        if self.stream is not None:
            decoded, _ = open_stream(self.stream, source)
            return ReadsReader.of_stream(decoded, source, self.fastq)
        return ReadsReader(source, self.fastq)

    def bind(self, source: str, header: list[str]) -> None:
        pass

    def types(self) -> dict[str, str]:
        return {c: self.titles.type_of(c) or airr_type(c) for c in self.columns}

    @property
    def library_seconds(self) -> float:
        """Seconds spent inside the aligner library's calls so far, in this process."""
        return self._native.library_seconds if self._native is not None else 0.0

    def process(self, chunk: Chunk) -> ChunkResult:
        reads, failures = titled(self.titles, *parse_records(chunk, self.fastq))
        if self.align_only:
            return self._align(reads, failures)
        sequences = [r.sequence for r in reads]  # checked and upper case
        # the titles' columns, passed through after the row's
        tails = ["".join("\t" + x for x in r.extra) for r in reads]
        done = self._job().process([r.sid for r in reads], sequences, tails)
        for rj in done.rejects:
            r = reads[rj.index]
            failures.append((r.line, r.sid, self._reason(rj, sequences[rj.index], r.line)))
        failures.sort()
        return ChunkResult([], failures, text=done.text)

    def fields(self, sequences: list[str], columns: list[str]) -> list[dict[str, str] | None]:
        """Each sequence's cells of the named columns, as its row would hold them; None for
        a sequence the job refuses (or that no record of reads would give). One call for
        all, without rendering the rows; the titles pass nothing through here."""
        if self.titles.columns:
            raise ValueError("ReadsJob.fields: the titles' columns pass through rows only")
        checked = [read_bases(s) for s in sequences]
        done = self._job().fields([s or "" for s in checked], columns)
        return done.rows

    def _job(self) -> _reads.ReadsJob:
        """The native job, built once a process."""
        if self._native is None:
            from .readalign import germline_set, library_path

            self._native = _reads.ReadsJob(
                library_path(),
                germline=germline_set(self.germline),
                columns=READS_COLUMNS,
                filled=list(EXTRA_COLUMNS),
                d_min_score=self.d_min_score,
                through=len(self.titles.columns),
            )
        return self._native

    def _reason(self, rj: _reads.ReadReject, sequence: str, line: int) -> str:
        """The one wording of every reason the native job refuses a read."""
        R = _reads.ReadReason
        match rj.reason:
            case R.EMPTY:
                return "empty sequence"
            case R.NOT_NUCLEOTIDE:
                bad = sorted(set(sequence) - _NUCLEOTIDES)[:3]
                return f"not a nucleotide sequence: {bad}"
            case R.UNKNOWN_SCAFFOLD:
                return f"unknown scaffold {rj.text!r}"
            case R.ANNOTATE:
                if self._wording is None:
                    self._wording = AnnotateJob(Reference({}, ()))
                    header = [*QUERY_COLUMNS, *SCORE_COLUMNS, *self.titles.columns]
                    self._wording.bind("reads", header)
                return self._wording.reason(_RowReject(rj.row, rj.text, rj.first, rj.second))
            case R.REFUSED:
                return rj.text
            case R.UNEXPECTED_ROW:
                log.error("line %d: unexpected row: %s", line, rj.text)
                return f"unexpected row: {rj.text}"
        log.error("line %d: unexpected %s: %s", line, rj.kind, rj.text)
        return f"unexpected {rj.kind}: {rj.text}"

    def _align(self, reads: list[Read], failures: list[tuple[int, str, str]]) -> ChunkResult:
        """The reads' QUERIES rows, as `align` writes them: one native call for the chunk."""
        sequences = [r.sequence for r in reads]  # checked and upper case
        done = self._job().queries(sequences)
        for rj in done.rejects:
            r = reads[rj.index]
            failures.append((r.line, r.sid, self._reason(rj, sequences[rj.index], r.line)))
        rows: list[list[Any]] = [
            [r.sid, r.sequence, q.rev_comp, q.scaffold, q.qstart, q.tstart, q.qaln, q.taln]
            + [q.locus, q.v_score, q.j_score, *r.extra]
            for r, q in zip(reads, done.rows, strict=True)
            if q is not None
        ]
        failures.sort()
        return ChunkResult(rows, failures)


class GermlineQueriesJob:
    """A QUERIES table whose scaffolds are named after germline alleles (as `align` writes
    it), annotated with the scaffolds rebuilt from the names."""

    name = "annotate"

    def __init__(self, germline: Germline, d_min_score: int = D_MIN_SCORE) -> None:
        self.germline = germline
        self.d_min_score = d_min_score
        self.columns: list[str] = list(READS_COLUMNS)
        self.stream: BinaryIO | None = None  # the input, when the command opened a pipe
        self._in: list[int] = []
        self._through: list[str] = []
        self._through_at: list[int] = []
        self._completer: _Completer | None = None

    def __getstate__(self) -> dict[str, Any]:
        return {**self.__dict__, "stream": None, "_completer": None}

    def reader(self, source: str) -> TableReader:
        if self.stream is not None:
            return TableReader.of_pipe(self.stream, source)
        return TableReader(source)

    def bind(self, source: str, header: list[str]) -> None:
        from .inputs import require_columns
        from .singlecell import refuse_contig_table

        refuse_contig_table(source, header)
        index = require_columns(source, header, QUERY_COLUMNS)
        self._nfields = len(header)
        self._in = [index[c] for c in QUERY_COLUMNS] + [
            index.get(c, -1) for c in ("locus", *SCORE_COLUMNS)
        ]
        known = set(ALIGN_COLUMNS) | set(READS_COLUMNS)
        self._through_at = [i for i, c in enumerate(header) if c not in known]
        self._through = [header[i] for i in self._through_at]
        self.columns = list(READS_COLUMNS) + self._through

    def types(self) -> dict[str, str]:
        return {c: airr_type(c) for c in self.columns}

    def process(self, chunk: Chunk) -> ChunkResult:
        if self._completer is None:
            self._completer = _Completer(self.germline, self.d_min_score)
        queries: list[tuple[int, list[str]]] = []
        failures: list[tuple[int, str, str]] = []
        for lineno, line in enumerate(chunk.lines, chunk.first):
            if not line.strip():
                continue
            fields = line.split("\t")
            if len(fields) != self._nfields:
                sid = fields[self._in[0]] if len(fields) > self._in[0] else ""
                failures.append(
                    (lineno, sid, f"{len(fields)} fields, the header has {self._nfields}")
                )
                continue
            row = [fields[i] if i >= 0 else "" for i in self._in]
            row += [fields[i] for i in self._through_at]
            queries.append((lineno, row))
        done, more = self._completer.rows(queries, self._through)
        failures = sorted(failures + more)
        text = "".join(done[line] + "\n" for line, _ in queries if line in done)
        return ChunkResult([], failures, text=text)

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
set natively too. All of it is one native job (`_reads.ReadsJob`), called once a
chunk, for reads and for a QUERIES table named after germline alleles alike. This
module reads the records, runs the job over chunks and words what it refuses.
"""

from __future__ import annotations

import logging
from collections.abc import Callable, Sequence
from typing import Any, BinaryIO, NamedTuple

from . import _reads, _rows
from .annotate import COLUMNS, D_MIN_SCORE, QUERY_COLUMNS, AnnotateJob, Reference
from .columns import READS_COLUMNS as _READS_COLUMNS
from .germline import Germline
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
# The QUERIES fields of a row the native job annotates, by the names it takes them by.
_QUERY_FIELDS = (*QUERY_COLUMNS, "locus", *SCORE_COLUMNS)
_KINDS = ("integer", "number", "boolean")


# --- the jobs ------------------------------------------------------------------------------


class _RowReject(NamedTuple):
    """The annotate row's reason of a refused read, as AnnotateJob.reason words it."""

    reason: _rows.Reason
    text: str
    first: int
    second: int


def _wording(source: str, extra: Sequence[str]) -> AnnotateJob:
    """An annotate job that only words refusals, bound as to a line of QUERIES fields,
    scores and the given columns after them."""
    job = AnnotateJob(Reference({}, ()))
    job.bind(source, [*QUERY_COLUMNS, *SCORE_COLUMNS, *extra])
    return job


def _reason(
    rj: _reads.ReadReject, sequence: str, line: int, words: Callable[[], AnnotateJob]
) -> str:
    """The one wording of every reason the native job refuses a read or a row; words
    gives the annotate job that words the annotate row's own reasons."""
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
            return words().reason(_RowReject(rj.row, rj.text, rj.first, rj.second))
        case R.REFUSED:
            return rj.text
        case R.UNEXPECTED_ROW:
            log.error("line %d: unexpected row: %s", line, rj.text)
            return f"unexpected row: {rj.text}"
    log.error("line %d: unexpected %s: %s", line, rj.kind, rj.text)
    return f"unexpected {rj.kind}: {rj.text}"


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
            failures.append((r.line, r.sid, _reason(rj, sequences[rj.index], r.line, self._words)))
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

    def _words(self) -> AnnotateJob:
        """The annotate job that words the row's refusals, as for a line of the reads'
        QUERIES fields, scores and titles' columns."""
        if self._wording is None:
            self._wording = _wording("reads", self.titles.columns)
        return self._wording

    def _align(self, reads: list[Read], failures: list[tuple[int, str, str]]) -> ChunkResult:
        """The reads' QUERIES rows, as `align` writes them: one native call for the chunk."""
        sequences = [r.sequence for r in reads]  # checked and upper case
        done = self._job().queries(sequences)
        for rj in done.rejects:
            r = reads[rj.index]
            failures.append((r.line, r.sid, _reason(rj, sequences[rj.index], r.line, self._words)))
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
    it), annotated with the scaffolds rebuilt from the names: a chunk's rows cross into
    the native reads job once, which words nothing; its refusals are worded here."""

    name = "annotate"

    def __init__(self, germline: Germline, d_min_score: int = D_MIN_SCORE) -> None:
        self.germline = germline
        self.d_min_score = d_min_score
        self.columns: list[str] = list(READS_COLUMNS)
        self.stream: BinaryIO | None = None  # the input, when the command opened a pipe
        self._in: list[int] = []
        self._through: list[str] = []
        self._through_at: list[int] = []
        self._typed: dict[str, list[int]] = {}
        self._reads = ReadsJob(germline, d_min_score=d_min_score)  # its native job
        self._wording: AnnotateJob | None = None

    def __getstate__(self) -> dict[str, Any]:
        return {**self.__dict__, "stream": None, "_wording": None}

    def reader(self, source: str) -> TableReader:
        if self.stream is not None:
            return TableReader.of_pipe(self.stream, source)
        return TableReader(source)

    def bind(self, source: str, header: list[str]) -> None:
        from .inputs import require_columns
        from .records import passthrough_checks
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
        checks = passthrough_checks(enumerate(self._through))
        self._typed = {f"{k}s": [i for i, _, t in checks if t == k] for k in _KINDS}
        self._wording = None

    def types(self) -> dict[str, str]:
        return {c: airr_type(c) for c in self.columns}

    def process(self, chunk: Chunk) -> ChunkResult:
        lines: list[int] = []
        rows: list[list[str]] = []
        through: list[list[str]] = []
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
            lines.append(lineno)
            rows.append([fields[i] if i >= 0 else "" for i in self._in])
            through.append([fields[i] for i in self._through_at])
        done = self._reads._job().annotate_queries(
            {c: [r[k] for r in rows] for k, c in enumerate(_QUERY_FIELDS)},
            through=through,
            **self._typed,
        )
        for rj in done.rejects:
            sid = rows[rj.index][0]
            failures.append((lines[rj.index], sid, _reason(rj, "", lines[rj.index], self._words)))
        failures.sort()
        return ChunkResult([], failures, text=done.text)

    def _words(self) -> AnnotateJob:
        """The annotate job that words the row's refusals, as for a line of this table's
        QUERIES columns, scores and passed-through columns."""
        if self._wording is None:
            self._wording = _wording("queries", self._through)
        return self._wording

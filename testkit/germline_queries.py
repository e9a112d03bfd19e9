"""A QUERIES table named after germline alleles annotated in plain Python, as the
native reads job is held to: each scaffold rebuilt from its name (the name's parts
read here, the scaffold by testkit.scaffolds), the row annotated by the line annotate
job, then completed by testkit.complete.
"""

from __future__ import annotations

import re
from collections.abc import Sequence
from typing import Any, NamedTuple

from testkit.complete import RowCompleter
from velm_markup import _rows
from velm_markup.annotate import D_MIN_SCORE, QUERY_COLUMNS, AnnotateJob, Reference
from velm_markup.germline import Germline, Group
from velm_markup.inputs import Chunk
from velm_markup.reads import EXTRA_COLUMNS, READS_COLUMNS, SCORE_COLUMNS

_MAX_SCAFFOLDS = 4096  # scaffolds kept built; past this the cache starts afresh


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


def _number(text: str) -> int:
    """A name's position: an optional sign, then ASCII digits, within 64 bits."""
    if re.fullmatch(r"[+-]?[0-9]+", text) is None or not -(2**63) <= int(text) < 2**63:
        raise ValueError(text)
    return int(text)


def name_parts(name: str) -> NameParts | None:
    """What a scaffold's name says (`V:v_end+np`, then `+J:j_start`, then `+C`, or
    `+C:2` for a C whose first base is the J's last); None for a name of too few or too
    many parts, or positions that are not decimal numbers of 64 bits."""
    parts = name.split("+")
    try:
        v_call, v_end_text = parts[0].rsplit(":", 1)
        v_end, np = _number(v_end_text), _number(parts[1])
        j_call, j_start = "", 1
        c_call = parts[3] if len(parts) == 4 else ""
        c_start = 1
        if ":" in c_call:
            c_call, c_start_text = c_call.rsplit(":", 1)
            c_start = _number(c_start_text)
        if len(parts) in (3, 4):
            j_call, j_start_text = parts[2].rsplit(":", 1)
            j_start = _number(j_start_text)
        elif len(parts) != 2:
            return None
    except (ValueError, IndexError):
        return None
    return NameParts(v_call, v_end, np, j_call, j_start, c_call, c_start)


class Scaffolds:
    """Scaffolds by name, built from the germline set on first use by _build."""

    def __init__(self, germline: Germline) -> None:
        self.germline = germline
        self.cache: dict[str, Built | None] = {}
        self._groups: dict[tuple[str, str], Group | None] = {}

    def get(self, name: str) -> Built | None:
        built = self.cache.get(name, False)
        if built is False:
            if len(self.cache) >= _MAX_SCAFFOLDS:
                self.cache.clear()
            built = self.cache[name] = self._build(name)
        return built  # type: ignore[return-value]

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
        raise NotImplementedError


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


def _padded(tstart: str, pad: int) -> str:
    """A query's tstart moved onto the scaffold's positions (pad N bases before the V); a
    field that is not a position is handed on as it is, for the annotate job to refuse."""
    try:
        position = int(tstart)
    except ValueError:
        return tstart
    return str(position + pad) if position >= 1 else tstart


class Completer:
    """QUERIES rows annotated against the reference's scaffolds by the line annotate job,
    and completed by the reference's completion."""

    def __init__(self, germline: Germline, d_min_score: int = D_MIN_SCORE) -> None:
        self.germline = germline
        self.d_min_score = d_min_score
        from testkit.scaffolds import Scaffolds as ReferenceScaffolds

        self.scaffolds: Scaffolds = ReferenceScaffolds(germline)
        self.d_genes: dict[str, tuple[tuple[str, str], ...]] = {}
        for g in germline.by_segment["D"]:
            self.d_genes[g.locus] = self.d_genes.get(g.locus, ()) + ((g.call, g.sequence),)
        self._jobs: dict[tuple[str, tuple[str, ...]], AnnotateJob] = {}
        self.d_alleles = {n: g.sequence for g in germline.by_segment["D"] for n in g.names}
        self.native: Any = RowCompleter(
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
                failures.append((line, f[0], f"unexpected row: {failure.message}"))
        return done, failures

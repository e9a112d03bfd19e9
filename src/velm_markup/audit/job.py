"""The audit job: a table's header bound, its records audited chunk by chunk."""

from __future__ import annotations

import logging
from typing import Any, BinaryIO

from ..germline import Germline
from ..inputs import Chunk, InputError, TableReader
from ..records import ChunkResult, airr_type, each_record, passthrough_checks
from .cigar import in_style_of
from .fields import (
    COLUMN_MISSING,
    DERIVED,
    EXAMPLE_KEY,
    FIELDS,
    FILE_KEY,
    KEYS,
    NEEDS,
    NOTHING_TO_DERIVE,
    PADDED_KEY,
    REQUIRED,
    ROWS_KEY,
    ROWS_UNUSABLE,
    SEGMENTS,
    UNUSABLE_KEY,
    unquote,
)
from .leader import GERMLINE_FROM_LEADER
from .readings import ZERO_BASED
from .realigned import (
    COMPARISONS,
    DIFFERS,
    GENE_AGREES,
    REALIGNED_EXTRA,
    REALIGNED_FIELDS,
    Realigner,
    needs_realignment,
)
from .row import RowAudit

log = logging.getLogger(__name__)

# A re-aligned field's tally keys, and the report kind of each difference, made once.
_REALIGNED_KEYS = {
    (f, how): f"{f}\trealigned:{how}" for f in REALIGNED_FIELDS for how in COMPARISONS
}
_EXTRA_KEYS = {f: f"{f}\trealigned" for f in REALIGNED_EXTRA}
_REPORTED = {how: f"realigned_{how.replace(' ', '_')}" for how in (DIFFERS, GENE_AGREES)}

BOM = "\ufeff"


def _example(tally: dict[str, int], finding: str) -> str:
    prefix = f"{EXAMPLE_KEY}{finding}\t"
    found = [k[len(prefix) :].split("\t", 1) for k in tally if k.startswith(prefix)]
    return min(found, key=lambda f: int(f[0]))[1] if found else ""


IDENTITIES = frozenset(f"{s}_identity" for s in SEGMENTS)


def _in_row_scale(fields: list[str], at: list[int], value: Any) -> Any:
    """A derived identity (a fraction) written in percent where the row writes its
    identities in percent (one above 1; `at` indexes the file's identity columns), so that
    a column keeps one unit."""
    if value is None:
        return value
    for i in at:
        try:
            if fields[i] and float(fields[i]) > 1.0 + 1e-9:
                return round(value * 100, 4)
        except ValueError:
            continue
    return value


def _add(counts: dict[str, int], key: str, n: int = 1) -> None:
    counts[key] = counts.get(key, 0) + n


class AuditJob:
    """Audits an AIRR rearrangement table chunk by chunk; picklable, for worker processes.

    `partial` audits a file that lacks required AIRR columns instead of refusing it; the
    output then gains those columns, so that it validates. `germline`, a loaded germline
    set, re-aligns the rows whose own alignment cannot settle them (see `realigned`).
    """

    name = "audit"
    stream: BinaryIO | None = None  # a table job reads the input it is given

    def __init__(
        self, overwrite: bool = False, partial: bool = False, germline: Germline | None = None
    ) -> None:
        self.overwrite = overwrite
        self.partial = partial
        # With a germline set, rows the file's alignment cannot settle are re-aligned.
        self._realigner = Realigner(germline) if germline is not None else None
        self.columns: list[str] = []
        self.missing: list[str] = []  # required AIRR columns the file lacks
        self._nfields = 0
        self._index: dict[str, int] = {}
        self._added: list[str] = []
        self._checks: list[tuple[int, str, str]] = []
        self._quoted = False
        self._file_fields: list[str] = []
        self._lacking: frozenset[str] = frozenset()  # fields whose needed columns are absent
        self._identity_at: list[int] = []  # the file's identity columns
        self._example_given: set[str] = set()  # file findings this chunk gave an example of

    def reader(self, source: str) -> TableReader:
        return TableReader(source)

    def bind(self, source: str, header: list[str]) -> None:
        """Read the header: the file's columns (unquoted) and the derived ones it lacks.

        A file without the required AIRR columns is refused (InputError) unless `partial`.
        """
        if header and header[0].startswith(BOM):
            header = [header[0][len(BOM) :], *header[1:]]
        names = [unquote(h) for h in header]
        self._quoted = names != header
        self._nfields = len(header)
        self._index = {}
        for i, c in enumerate(names):
            self._index.setdefault(c, i)
        self.missing = [c for c in REQUIRED if c not in self._index]
        if self.missing and not self.partial:
            raise InputError(
                source,
                1,
                "not an AIRR rearrangement file: no required column "
                + ", ".join(self.missing)
                + " (--partial audits it anyway)",
            )
        added = [c for c in DERIVED if c not in self._index]
        self._added = added + [c for c in self.missing if c not in added]
        self._file_fields = [c for c in FIELDS if c in self._index]
        self._identity_at = [self._index[c] for c in sorted(IDENTITIES) if c in self._index]
        self.columns = names + self._added
        self._checks = passthrough_checks(enumerate(names))
        index = self._index
        pairs = {
            s
            for s in SEGMENTS
            if {f"{s}_sequence_alignment", f"{s}_germline_alignment"} <= index.keys()
        }
        self._lacking = frozenset(
            f
            for f, needs in NEEDS.items()
            if f[0] not in pairs and any(c not in index for c in needs)
        )
        if "sequence_id" not in self._index:
            log.warning("%s: no sequence_id column", source)

    def types(self) -> dict[str, str]:
        return {c: airr_type(c) for c in self.columns}

    def process(self, chunk: Chunk) -> ChunkResult:
        rows: list[list[Any]] = []
        report: list[tuple[Any, ...]] = []
        tally: dict[str, int] = {}
        self._example_given = set()
        nfields = self._nfields

        def split(line: str) -> list[str]:
            fields = line.split("\t")
            if self._quoted or '"' in line:
                # unquote, inline: every field of a quoted file passes here
                fields = [
                    f[1:-1].replace('""', '"') if len(f) >= 2 and f[0] == '"' == f[-1] else f
                    for f in fields
                ]
            if len(fields) < nfields:
                # Writers leave out trailing empty fields; the airr library reads them
                # as empty, and so does the audit (counted).
                fields += [""] * (nfields - len(fields))
                _add(tally, PADDED_KEY)
            return fields

        pending: list[tuple[int, list[str], str, RowAudit]] = []

        def handle(lineno: int, fields: list[str], sid: str) -> None:
            audit = self._row_audit(fields, lineno, sid, tally)
            if self._realigner is not None:  # the chunk's rows to re-align go in one call
                pending.append((lineno, fields, sid, audit))
                return
            row, lines = self._outcomes(fields, lineno, sid, audit, tally)
            rows.append(row)
            report.extend(lines)

        failures = each_record(
            chunk.first,
            chunk.lines,
            handle,
            nfields=nfields,
            sid_at=self._index.get("sequence_id", -1),
            checks=self._checks,
            split=split,
        )
        if pending:
            failures = sorted(failures + self._realigned(pending, rows, report, tally))
        _add(tally, ROWS_KEY, len(rows))
        if self.missing:
            _add(tally, FILE_KEY + "missing_columns", len(rows))
            _add(tally, f"{EXAMPLE_KEY}missing_columns\t1\t{', '.join(self.missing)}")
        if chunk.first == 2:
            # A file's first chunk: the causes found for most of its rows head the report.
            top = [
                (1, "", "(file)", what[len(FILE_KEY) :], _example(tally, what[len(FILE_KEY) :]), n)
                for what, n in sorted(tally.items())
                if what.startswith(FILE_KEY) and 2 * n > len(rows)
            ]
            report[:0] = top
        return ChunkResult(rows, failures, report, tally)

    def _realigned(
        self,
        pending: list[tuple[int, list[str], str, RowAudit]],
        rows: list[list[Any]],
        report: list[tuple[Any, ...]],
        counts: dict[str, int],
    ) -> list[tuple[int, str, str]]:
        """The chunk's audited rows, those the file's rows cannot settle re-aligned in one
        call; the records that fail on the way."""
        assert self._realigner is not None
        picked = [i for i, p in enumerate(pending) if needs_realignment(p[3].get, p[3].unusable)]
        aligned = self._realigner.align([pending[i][3].get("sequence") for i in picked])
        found = dict(zip(picked, aligned, strict=True))
        failures = []
        for i, (lineno, fields, sid, audit) in enumerate(pending):
            try:
                row, lines = self._outcomes(fields, lineno, sid, audit, counts, found.get(i))
            except Exception as exc:  # never lose a record to a fault of ours: report it
                log.exception("line %d: unexpected error", lineno)
                failures.append((lineno, sid, f"unexpected {type(exc).__name__}: {exc}"))
                continue
            rows.append(row)
            report.extend(lines)
        return failures

    def _row_audit(
        self, fields: list[str], lineno: int, sid: str, counts: dict[str, int]
    ) -> RowAudit:
        """The row's checks run; the file-level findings it shows added to `counts`."""
        index = self._index

        def get(name: str) -> str:
            i = index.get(name)
            return fields[i] if i is not None else ""

        audit = RowAudit(get)
        audit.run()
        if audit.zero_based:
            _add(counts, FILE_KEY + ZERO_BASED)
            if ZERO_BASED not in self._example_given:  # one a chunk; the summary keeps the first
                self._example_given.add(ZERO_BASED)
                starts = [f"{s}_sequence_start {get(f'{s}_sequence_start')}" for s in SEGMENTS]
                text = f"{sid}: " + ", ".join(x for x in starts if not x.endswith(" "))
                _add(counts, f"{EXAMPLE_KEY}{ZERO_BASED}\t{lineno}\t{text}")
        if audit.leader:
            _add(counts, FILE_KEY + GERMLINE_FROM_LEADER)
            if GERMLINE_FROM_LEADER not in self._example_given:
                self._example_given.add(GERMLINE_FROM_LEADER)
                text = (
                    f"{sid}: germline_alignment of {len(get('germline_alignment'))} letters "
                    f"from the V's start codon, sequence_alignment of "
                    f"{len(get('sequence_alignment'))}"
                )
                _add(counts, f"{EXAMPLE_KEY}{GERMLINE_FROM_LEADER}\t{lineno}\t{text}")
        return audit

    def _outcomes(
        self,
        fields: list[str],
        lineno: int,
        sid: str,
        audit: RowAudit,
        counts: dict[str, int],
        realigned: dict[str, str] | None = None,
    ) -> tuple[list[Any], list[tuple[Any, ...]]]:
        """The row to write and its report lines; its outcomes are added to `counts`."""
        index = self._index
        derived = audit.derived
        checked, conventions = audit.checked, audit.conventions
        contradictions = audit.contradictions
        row: list[Any] = [f if f != "" else None for f in fields]
        lines: list[tuple[Any, ...]] = []
        for field, kind in audit.unusable:
            lines.append((lineno, sid, field, kind, "", ""))
            _add(counts, UNUSABLE_KEY + kind)
        # The fields the file has, then those only the row gives.
        for field in self._file_fields + [f for f in derived if f not in index]:
            at = index.get(field)
            have = fields[at] if at is not None else ""
            value = derived.get(field)
            if field in contradictions:
                outcome = "contradict"
                for kind, d in contradictions[field]:
                    lines.append((lineno, sid, field, kind, have, d if d is not None else value))
                    _add(counts, f"{field}\tcontradict:{kind}")
                if self.overwrite and value is not None and at is not None:
                    row[at] = self._written(audit, fields, field, value)
            elif audit.unusable and field.endswith("_cigar") and value is None:
                # Only the coordinates were checked; the rows, which would settle it, cannot
                # be used: no agreement.
                outcome = "not_derivable"
                _add(counts, f"{field}\tnot_derivable:{ROWS_UNUSABLE}")
            elif field in conventions:
                outcome = "convention"
                for name in dict.fromkeys(conventions[field]):
                    _add(counts, f"{field}\tconvention:{name}")
            elif field in checked or (not have and value == "" and at is not None):
                outcome = "agree"  # an empty list: the file's empty field says the same
            elif not have and value is not None and field not in audit.unsettled:
                outcome = "filled"
                if field in IDENTITIES:
                    value = _in_row_scale(fields, self._identity_at, value)
                if at is not None:
                    row[at] = value
            elif realigned is not None and field in REALIGNED_FIELDS:
                outcome = "realigned"
                self._realigned_field(field, have, realigned, lineno, sid, counts, lines)
            else:
                outcome = "not_derivable"
                _add(counts, f"{field}\tnot_derivable:{self._reason(field, audit)}")
            key = KEYS[field][outcome]
            counts[key] = counts.get(key, 0) + 1  # _add, inline: once a field and row
        if realigned is not None:
            lines.extend(self._realigned_extra(audit, realigned, lineno, sid, counts))
        self._append_added(row, fields, audit)
        return row, lines

    def _realigned_extra(
        self,
        audit: RowAudit,
        realigned: dict[str, str],
        lineno: int,
        sid: str,
        counts: dict[str, int],
    ) -> list[tuple[Any, ...]]:
        """The report lines of the realigned fields outside the row's own."""
        lines: list[tuple[Any, ...]] = []
        for field in REALIGNED_EXTRA:
            self._realigned_field(field, audit.get(field), realigned, lineno, sid, counts, lines)
            key = _EXTRA_KEYS[field]
            counts[key] = counts.get(key, 0) + 1
        return lines

    def _append_added(self, row: list[Any], fields: list[str], audit: RowAudit) -> None:
        """The derived fields the file lacks, as columns after its own."""
        for field in self._added:
            value = None if field in audit.unsettled else audit.derived.get(field)
            if field in IDENTITIES:
                value = _in_row_scale(fields, self._identity_at, value)
            row.append(value)

    def _realigned_field(
        self,
        field: str,
        have: str,
        realigned: dict[str, str],
        lineno: int,
        sid: str,
        counts: dict[str, int],
        lines: list[tuple[Any, ...]],
    ) -> None:
        """A field of a re-aligned row counted by how it compares; a difference reported."""
        assert self._realigner is not None
        ours = realigned.get(field, "")
        how = self._realigner.compare(field, have, ours)
        key = _REALIGNED_KEYS[field, how]
        counts[key] = counts.get(key, 0) + 1
        kind = _REPORTED.get(how)
        if kind is not None:
            lines.append((lineno, sid, field, kind, have, ours))

    def _written(self, audit: RowAudit, fields: list[str], field: str, value: Any) -> Any:
        """What --overwrite writes over a contradicted value: the derived value in the file's
        style, or the file's own when the rows do not settle the derived one."""
        if field in audit.unsettled:
            return audit.get(field)
        styled = audit.rewrite.get(field)
        if styled is not None:
            return in_style_of(*styled)
        if field in IDENTITIES:
            return _in_row_scale(fields, self._identity_at, value)
        return value

    def _reason(self, field: str, audit: RowAudit) -> str:
        """Why a field is not derivable: what the check said, else the first of a segment the
        row does not have, a needed column missing or empty, an unusable alignment."""
        if field in audit.reasons:
            return audit.reasons[field]
        s = field[0]
        if field[1] == "_" and not audit.get(f"{s}_call") and not audit.get(f"{s}_sequence_start"):
            return NOTHING_TO_DERIVE
        if field in self._lacking or not all(audit.get(c) for c in NEEDS.get(field, ())):
            return COLUMN_MISSING
        if audit.unusable:
            return ROWS_UNUSABLE
        return NOTHING_TO_DERIVE

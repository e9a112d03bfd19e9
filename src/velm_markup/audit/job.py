"""The audit job: a table's header bound, its records audited chunk by chunk."""

from __future__ import annotations

import logging
from typing import Any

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
from .readings import ZERO_BASED
from .row import RowAudit

log = logging.getLogger(__name__)

BOM = "\ufeff"


def _example(tally: dict[str, int], finding: str) -> str:
    prefix = f"{EXAMPLE_KEY}{finding}\t"
    found = [k[len(prefix) :].split("\t", 1) for k in tally if k.startswith(prefix)]
    return min(found, key=lambda f: int(f[0]))[1] if found else ""


def _add(counts: dict[str, int], key: str, n: int = 1) -> None:
    counts[key] = counts.get(key, 0) + n


class AuditJob:
    """Audits an AIRR rearrangement table chunk by chunk; picklable, for worker processes.

    `partial` audits a file that lacks required AIRR columns instead of refusing it; the
    output then gains those columns, so that it validates.
    """

    name = "audit"
    source: str | None = None  # a table job reads the input it is given

    def __init__(self, overwrite: bool = False, partial: bool = False) -> None:
        self.overwrite = overwrite
        self.partial = partial
        self.columns: list[str] = []
        self.missing: list[str] = []  # required AIRR columns the file lacks
        self._nfields = 0
        self._index: dict[str, int] = {}
        self._added: list[str] = []
        self._checks: list[tuple[int, str, str]] = []
        self._quoted = False
        self._file_fields: list[str] = []
        self._lacking: frozenset[str] = frozenset()  # fields whose needed columns are absent
        self._example_given = False  # this chunk has given its example of a file finding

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
        self._example_given = False
        nfields = self._nfields

        def split(line: str) -> list[str]:
            fields = line.split("\t")
            if self._quoted or '"' in line:
                fields = [unquote(f) for f in fields]
            if len(fields) < nfields:
                # Writers leave out trailing empty fields; the airr library reads them
                # as empty, and so does the audit (counted).
                fields += [""] * (nfields - len(fields))
                _add(tally, PADDED_KEY)
            return fields

        def handle(lineno: int, fields: list[str], sid: str) -> None:
            row, lines = self._audit(fields, lineno, sid, tally)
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
        if audit.zero_based:
            _add(counts, FILE_KEY + ZERO_BASED)
            if not self._example_given:  # one example a chunk; the summary keeps the first
                self._example_given = True
                starts = [f"{s}_sequence_start {get(f'{s}_sequence_start')}" for s in SEGMENTS]
                text = f"{sid}: " + ", ".join(x for x in starts if not x.endswith(" "))
                _add(counts, f"{EXAMPLE_KEY}{ZERO_BASED}\t{lineno}\t{text}")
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
                    styled = audit.rewrite.get(field)
                    row[at] = in_style_of(*styled) if styled is not None else value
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
            elif not have and value is not None:
                outcome = "filled"
                if at is not None:
                    row[at] = value
            else:
                outcome = "not_derivable"
                _add(counts, f"{field}\tnot_derivable:{self._reason(field, audit)}")
            _add(counts, KEYS[field][outcome])
        for field in self._added:
            row.append(derived.get(field))
        return row, lines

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

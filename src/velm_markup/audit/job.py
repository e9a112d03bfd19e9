"""The audit job: a table's header bound, its records audited chunk by chunk."""

from __future__ import annotations

import logging
from typing import Any

from ..inputs import Chunk
from ..records import ChunkResult, RecordError, airr_type, check_passthrough, passthrough_checks
from .fields import DERIVED, FIELDS, KEYS, unquote
from .row import RowAudit

log = logging.getLogger(__name__)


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
            key = KEYS[field][outcome]
            counts[key] = counts.get(key, 0) + 1
        for field in self._added:
            row.append(derived.get(field))
        return row, lines

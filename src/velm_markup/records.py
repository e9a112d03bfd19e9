"""What every job hands on: rows, rejected records, and the AIRR type of each column."""

from __future__ import annotations

import logging
import re
from collections.abc import Callable, Iterable, Sequence
from dataclasses import dataclass, field
from typing import Any

from .airr_fields import BOOLEAN_FIELDS, INTEGER_FIELDS, NUMBER_FIELDS
from .columns import BY_NAME

log = logging.getLogger(__name__)

# The range of a 64-bit integer column (Parquet's int64): a longer integer is refused
# for every output format alike, rather than written to TSV and stopping a Parquet run.
INT64_MIN, INT64_MAX = -(2**63), 2**63 - 1


class RecordError(ValueError):
    """One record cannot be processed; the message is the one-line reason."""


@dataclass
class ChunkResult:
    """A chunk's output rows (in input order), its rejected records and any job extras.

    `failures` holds (line number, sequence_id, reason). `report` holds the job's
    own report lines, `tally` counts that are added up over the run.
    """

    rows: list[list[Any]]
    failures: list[tuple[int, str, str]]
    report: list[tuple[Any, ...]] = field(default_factory=list)
    tally: dict[str, int] = field(default_factory=dict)
    text: str | None = None  # the rows already rendered as TSV, when the job renders them itself
    source: str | None = None  # the input the chunk is of, when a run reads several
    stats: Any = None  # the chunk's run statistics (report.RunStats), when the job counts them


def airr_type(column: str) -> str:
    """'boolean', 'integer', 'number' or 'string' (every field outside the schema): the
    column table's for an output column, the AIRR schema's for a passed-through one."""
    declared = BY_NAME.get(column)
    if declared is not None:
        return declared.type
    if column in BOOLEAN_FIELDS:
        return "boolean"
    if column in INTEGER_FIELDS:
        return "integer"
    if column in NUMBER_FIELDS:
        return "number"
    return "string"


TRUE_TEXT = frozenset(("T", "TRUE", "True", "true"))
FALSE_TEXT = frozenset(("F", "FALSE", "False", "false"))


def is_integer_text(text: str) -> bool:
    """An optional sign and ASCII digits, within the 64-bit range."""
    digits = text[1:] if text[:1] in ("-", "+") else text
    if not (digits.isascii() and digits.isdigit()):
        return False
    return len(digits) < 19 or INT64_MIN <= int(text) <= INT64_MAX


# Decimal or exponent notation only: what every reader of the output parses the same way
# (no "inf", "nan", "1_000" or surrounding blanks).
_NUMBER = re.compile(r"[+-]?(?:\d+\.?\d*|\.\d+)(?:[eE][+-]?\d+)?")


def is_number_text(text: str) -> bool:
    return text.isascii() and _NUMBER.fullmatch(text) is not None


def passthrough_checks(columns: Iterable[tuple[int, str]]) -> list[tuple[int, str, str]]:
    """(input index, column, type) of the passed-through columns whose AIRR type is not text."""
    return [(i, c, t) for i, c in columns if (t := airr_type(c)) != "string"]


def check_passthrough(fields: Sequence[str], checks: Sequence[tuple[int, str, str]]) -> None:
    """Refuse a record whose typed AIRR field would not read back as its type."""
    for i, column, kind in checks:
        text = fields[i]
        if not text:
            continue
        if kind == "integer":
            ok = is_integer_text(text)
        elif kind == "number":
            ok = is_number_text(text)
        else:
            ok = text in TRUE_TEXT or text in FALSE_TEXT
        if not ok:
            raise RecordError(
                f"{column} is not {'an' if kind == 'integer' else 'a'} {kind}: {text!r}"
            )


Failure = tuple[int, str, str]


def each_record(
    first: int,
    lines: Sequence[str],
    handle: Callable[[int, list[str], str], None],
    *,
    nfields: int | None,
    sid_at: int,
    checks: Sequence[tuple[int, str, str]] = (),
    split: Callable[[str], list[str]] | None = None,
) -> list[Failure]:
    """The one record loop of every job: each non-blank line split into fields, checked,
    and handed to `handle(line number, fields, sequence_id)`; returns the rejected records.

    A record is rejected (never lost, never a stopped run) when its field count differs
    from `nfields` (None: the job reads rows of any width), a field holds a carriage
    return, a typed field does not read as its type, or `handle` raises.
    """
    failures: list[Failure] = []
    for lineno, line in enumerate(lines, first):
        if not line or line.isspace():
            continue
        fields = split(line) if split is not None else line.split("\t")
        sid = fields[sid_at] if 0 <= sid_at < len(fields) else ""
        try:
            if nfields is not None and len(fields) != nfields:
                raise RecordError(f"{len(fields)} fields, the header has {nfields}")
            if "\r" in line:
                raise RecordError("a field holds a carriage return")
            if checks:
                check_passthrough(fields, checks)
            handle(lineno, fields, sid)
        except RecordError as exc:
            failures.append((lineno, sid, str(exc)))
        except Exception as exc:  # never lose a record to a fault of ours: report it
            log.exception("line %d: unexpected error", lineno)
            failures.append((lineno, sid, f"unexpected {type(exc).__name__}: {exc}"))
    return failures

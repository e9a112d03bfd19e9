"""What every job hands on: rows, rejected records, and the AIRR type of each column."""

from __future__ import annotations

import re
from collections.abc import Iterable, Sequence
from dataclasses import dataclass, field
from typing import Any

from .airr_fields import BOOLEAN_FIELDS, INTEGER_FIELDS, NUMBER_FIELDS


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


def airr_type(column: str) -> str:
    """'boolean', 'integer', 'number' or 'string' (every field outside the schema)."""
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
    digits = text[1:] if text[:1] in ("-", "+") else text
    return digits.isascii() and digits.isdigit()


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

"""The per-field counts of a run, as a table and as JSON: file-level findings first, then
rows read padded and unusable alignments, then each field's outcomes with their kinds."""

from __future__ import annotations

from collections.abc import Mapping
from typing import Any

from .fields import EXAMPLE_KEY, FIELDS, FILE_KEY, OUTCOMES, PADDED_KEY, ROWS_KEY, UNUSABLE_KEY

_DETAILS = {
    "convention": "conventions",
    "contradict": "contradictions",
    "not_derivable": "reasons",
    "realigned": "realigned_as",
}


def _fields_of(tally: Mapping[str, int]) -> dict[str, dict[str, Any]]:
    out: dict[str, dict[str, Any]] = {}
    for key, n in tally.items():
        if key.startswith("#"):
            continue
        field, _, what = key.partition("\t")
        entry = out.setdefault(
            field, dict.fromkeys(OUTCOMES, 0) | {d: {} for d in _DETAILS.values()}
        )
        outcome, _, name = what.partition(":")
        if name:
            details = entry[_DETAILS[outcome]]
            details[name] = details.get(name, 0) + n
        else:
            entry[outcome] += n
    for entry in out.values():  # runs without a germline set keep their shape
        if not entry["realigned"]:
            del entry["realigned"], entry["realigned_as"]
    order = {f: i for i, f in enumerate(FIELDS)}
    return dict(sorted(out.items(), key=lambda kv: order.get(kv[0], len(order))))


def file_findings(tally: Mapping[str, int]) -> list[dict[str, Any]]:
    """Causes found for a whole file: the finding, the rows it explains, an example."""
    found = []
    for key, rows in sorted(tally.items()):
        if key.startswith(FILE_KEY):
            finding = key[len(FILE_KEY) :]
            prefix = f"{EXAMPLE_KEY}{finding}\t"
            examples = [k[len(prefix) :].split("\t", 1) for k in tally if k.startswith(prefix)]
            example = min(examples, key=lambda e: int(e[0]))[1] if examples else ""
            found.append({"finding": finding, "rows": rows, "example": example})
    return found


def unusable(tally: Mapping[str, int]) -> dict[str, int]:
    return {
        k[len(UNUSABLE_KEY) :]: n for k, n in sorted(tally.items()) if k.startswith(UNUSABLE_KEY)
    }


def summary_json(tally: Mapping[str, int]) -> dict[str, Any]:
    """File-level findings, padded rows, unusable alignments by kind, and per field the count of
    each outcome, convention, contradiction kind and reason a value is not derivable."""
    return {
        "file_findings": file_findings(tally),
        "rows": tally.get(ROWS_KEY, 0),
        "padded_rows": tally.get(PADDED_KEY, 0),
        "unusable": unusable(tally),
        "fields": _fields_of(tally),
    }


def summary_table(tally: Mapping[str, int]) -> str:
    """The findings, then a line per field: agree / convention / contradict / not derivable /
    filled, and the kinds."""
    lines = [
        f"file finding: {f['finding']} ({f['rows']:,} of {tally.get(ROWS_KEY, 0):,} rows), "
        f"e.g. {f['example']}"
        for f in file_findings(tally)
    ]
    if tally.get(PADDED_KEY):
        lines.append(f"rows with fewer fields than the header, read padded: {tally[PADDED_KEY]:,}")
    bad = unusable(tally)
    if bad:
        lines.append("unusable alignments: " + "; ".join(f"{k} {n:,}" for k, n in bad.items()))
    fields = _fields_of(tally)
    width = max([len("field")] + [len(f) for f in fields])
    names = ("agree", "convention", "contradict", "not derivable", "filled", "re-aligned")
    # The re-aligned column only in runs with a germline set that re-aligned rows.
    shown = len(names) if any("realigned" in e for e in fields.values()) else len(names) - 1
    columns = list(zip(OUTCOMES, names, strict=True))[:shown]
    lines.append(f"{'field':<{width}}  " + " ".join(n for _, n in columns) + "  details")
    for field, e in fields.items():
        counts = " ".join(f"{e.get(o, 0):>{len(n)}}" for o, n in columns)
        details = [f"{k} {n}" for d in _DETAILS.values() for k, n in sorted(e.get(d, {}).items())]
        lines.append(f"{field:<{width}}  {counts}  {'; '.join(details)}".rstrip())
    return "\n".join(lines)


def failing_findings(tally: Mapping[str, int], what: str) -> int:
    """How many contradictions ("contradict") or unusable alignments ("unusable") a run found."""
    if what == "unusable":
        return sum(unusable(tally).values())
    return sum(n for k, n in tally.items() if k.endswith("\tcontradict"))
